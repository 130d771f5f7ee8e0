// HKDF-SHA-256 built on libsodium's incremental HMAC-SHA-256; every intermediate block is wiped.
#include "mobile_protocol/hkdf.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <string>

namespace mirvak::mobile_protocol {
namespace {

// libsodium declares the HMAC key pointer non-null even for an empty key (an empty HKDF salt).
const std::uint8_t* key_pointer(ByteView key) {
  static constexpr std::uint8_t kNoKey = 0;
  return key.empty() ? &kNoKey : key.data();
}

}  // namespace

// Returns plain Bytes, whereas the HMAC and HKDF results are SecretBytes, because a digest is
// treated here as public.
Bytes sha256(ByteView data) {
  Bytes out(crypto_hash_sha256_BYTES);
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

SecretBytes hmac_sha256(ByteView key, ByteView data) {
  crypto_auth_hmacsha256_state state;
  SecretBytes out(crypto_auth_hmacsha256_BYTES);
  crypto_auth_hmacsha256_init(&state, key_pointer(key), key.size());
  crypto_auth_hmacsha256_update(&state, data.data(), data.size());
  crypto_auth_hmacsha256_final(&state, out.data());
  // The state holds data derived from the key, so it is cleared before the stack frame is reused.
  sodium_memzero(&state, sizeof state);
  return out;
}

SecretBytes hkdf_extract(ByteView salt, ByteView ikm) { return hmac_sha256(salt, ikm); }

Result<SecretBytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  // The block counter is a single byte that starts at 1, which allows at most 255 blocks of 32
  // bytes, or 8160 in all.
  if (length > 255 * kSha256Size) {
    return fail(ErrorCode::kInvalidArgument, "hkdf expand length " + std::to_string(length) + " too large");
  }
  SecretBytes out(length);
  std::array<std::uint8_t, kSha256Size> block{};
  std::size_t done = 0;
  // For 44 bytes, counter 1 yields 32 and counter 2 the last 12. At 8160 bytes the counter wraps
  // only after the final block, when done already equals length.
  for (std::uint8_t counter = 1; done < length; ++counter) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key_pointer(prk), prk.size());
    // Each block is chained to the one before; the first has no predecessor, so it hashes only
    // info and the counter.
    if (counter > 1) crypto_auth_hmacsha256_update(&state, block.data(), block.size());
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, block.data());
    sodium_memzero(&state, sizeof state);
    std::size_t take = std::min(block.size(), length - done);
    std::copy_n(block.begin(), take, out.data() + done);
    done += take;
  }
  sodium_memzero(block.data(), block.size());
  return out;
}

}  // namespace mirvak::mobile_protocol
