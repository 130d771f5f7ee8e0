// Self-wiping secret storage and constant-time comparison on libsodium.
#include "mobile_protocol/bytes.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

namespace mirvak::mobile_protocol {

SecretBytes::SecretBytes(std::size_t size)
    : data_(size ? std::make_unique<std::uint8_t[]>(size) : nullptr), size_(size) {}

SecretBytes::SecretBytes(ByteView bytes) : SecretBytes(bytes.size()) {
  if (size_) std::copy(bytes.begin(), bytes.end(), data_.get());
}

SecretBytes SecretBytes::take(Bytes& source) {
  SecretBytes out{ByteView(source)};
  wipe(source);
  return out;
}

SecretBytes::SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    SecretBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)), size_(other.size_) {
  other.size_ = 0;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    clear();
    data_ = std::move(other.data_);
    size_ = other.size_;
    other.size_ = 0;
  }
  return *this;
}

SecretBytes::~SecretBytes() { clear(); }

void SecretBytes::clear() {
  if (data_) sodium_memzero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

bool ct_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe. It fails only when no random source can be opened;
  // going on would mean keys from a broken generator, so that stops the process.
  static const int ready = sodium_init();
  if (ready < 0) std::abort();
}

void wipe(Bytes& bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
  bytes.clear();
}

}  // namespace mirvak::mobile_protocol
