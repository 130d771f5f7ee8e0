// HMAC-SHA-256 and HKDF (RFC 5869) over libsodium, which has no HKDF of its own.
#pragma once

#include <cstddef>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/error.hpp"

namespace mirvak::mobile_protocol {

inline constexpr std::size_t kSha256Size = 32;

/// SHA-256 of the input.
[[nodiscard]] Bytes sha256(ByteView data);

/// HMAC-SHA-256 with a key of any length.
[[nodiscard]] SecretBytes hmac_sha256(ByteView key, ByteView data);

/// HKDF-Extract: an empty salt is HashLen zeros, which HMAC treats the same as no key.
[[nodiscard]] SecretBytes hkdf_extract(ByteView salt, ByteView ikm);

/// HKDF-Expand to `length` bytes; more than 255 * 32 bytes is kInvalidArgument.
[[nodiscard]] Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length);

}  // namespace mirvak::mobile_protocol
