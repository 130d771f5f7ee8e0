// SHA-256 through libsodium.
#include "kernel/util/sha256.hpp"

#include "kernel/util/hex.hpp"

namespace mirvak::kernel::util {

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

Sha256& Sha256::update(std::string_view bytes) {
  crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(bytes.data()),
                            bytes.size());
  return *this;
}

Sha256& Sha256::update_zero() {
  const unsigned char zero = 0;
  crypto_hash_sha256_update(&state_, &zero, 1);
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  crypto_hash_sha256_final(&state_, out.data());
  crypto_hash_sha256_init(&state_);
  return out;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

Sha256Digest sha256(std::string_view bytes) { return Sha256().update(bytes).finish(); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string tagged_digest(std::string_view tag, std::string_view payload) {
  return Sha256().update(tag).update_zero().update(payload).finish_hex();
}

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_sha256_hex_any_case(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace mirvak::kernel::util
