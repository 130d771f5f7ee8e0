// SHA-256 digests as 64 lower-case hexadecimal characters, plain and domain-tagged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <sodium/crypto_hash_sha256.h>

namespace mirvak::kernel::util {

using Sha256Digest = std::array<std::uint8_t, 32>;

/// Incremental SHA-256. Not thread-safe; one hasher per computation.
class Sha256 {
 public:
  Sha256();
  Sha256& update(std::string_view bytes);
  /// Feeds the single zero byte that separates a domain tag or a field from what follows.
  Sha256& update_zero();
  /// Returns the digest and starts the hasher over, empty.
  [[nodiscard]] Sha256Digest finish();
  /// As `finish`, as 64 lower-case hexadecimal characters.
  [[nodiscard]] std::string finish_hex();

 private:
  crypto_hash_sha256_state state_;
};

/// SHA-256 of the bytes, raw.
[[nodiscard]] Sha256Digest sha256(std::string_view bytes);
/// SHA-256 of the bytes, as 64 lower-case hexadecimal characters.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

/// SHA-256 over the tag's bytes, one zero byte, then the payload's bytes; lower-case hex.
/// The tag is taken as given (its length, not up to an embedded zero).
[[nodiscard]] std::string tagged_digest(std::string_view tag, std::string_view payload);

/// The stored-digest shape: exactly 64 characters, each 0-9 or a-f (lower case only).
[[nodiscard]] bool is_sha256_hex(std::string_view text);
/// As `is_sha256_hex`, but A-F are accepted too.
[[nodiscard]] bool is_sha256_hex_any_case(std::string_view text);

}  // namespace mirvak::kernel::util
