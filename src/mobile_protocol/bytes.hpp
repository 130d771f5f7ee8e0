// Byte strings of the MLS core: plain bytes, secrets that wipe themselves, constant-time comparison.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace mirvak::mobile_protocol {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

/// Secret material of fixed size, zeroed (sodium_memzero) when destroyed or overwritten.
/// Never grows, so no stale copy is left behind by a reallocation.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(ByteView bytes);
  /// Takes the bytes and wipes the source vector.
  static SecretBytes take(Bytes& source);
  SecretBytes(const SecretBytes& other);
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  [[nodiscard]] std::uint8_t* data() { return data_.get(); }
  [[nodiscard]] const std::uint8_t* data() const { return data_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] ByteView view() const { return {data_.get(), size_}; }
  operator ByteView() const { return view(); }  // NOLINT: a secret reads as bytes
  /// Wipes and releases the bytes.
  void clear();

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

/// Constant-time equality; different lengths compare unequal (length is not secret).
[[nodiscard]] bool ct_equal(ByteView a, ByteView b);

/// Initialises libsodium once (thread-safe); every function here that draws randomness calls it.
void ensure_sodium();

/// Wipes a plain byte vector that held secret material.
void wipe(Bytes& bytes);

[[nodiscard]] inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

[[nodiscard]] inline Bytes to_bytes(ByteView view) { return Bytes(view.begin(), view.end()); }

}  // namespace mirvak::mobile_protocol
