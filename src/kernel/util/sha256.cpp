// SHA-256 through libsodium, or through the processor's SHA instructions where it has them: the
// event log is re-hashed whole on every open and journal replay hashes every entry, and libsodium's
// portable code was half of that time.
#include "kernel/util/sha256.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <cpuid.h>
#include <immintrin.h>
#define MIRVAK_SHA256_X86 1
#endif

#include "kernel/util/hex.hpp"

namespace mirvak::kernel::util {
namespace {

#ifdef MIRVAK_SHA256_X86

// Loaded four words at a time with an aligned load, which needs an address divisible by 16, so the
// alignas must stay.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Compresses `blocks` 64-byte blocks into the eight state words.
__attribute__((target("sha,sse4.1,ssse3"))) void compress_sha_ni(std::uint32_t state[8], const unsigned char* data,
                                                                 std::size_t blocks) {
  // SHA-256 reads its words big-endian: this mask reverses each group of four bytes, so 61 62 63
  // 80 becomes 0x61626380.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  // The round instruction wants the state as ABEF and CDGH, while `state` holds A to H in order;
  // the shuffles after the loop undo this regrouping.
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);          // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef = state0;
    const __m128i cdgh = state1;
    __m128i w[4];
#pragma GCC unroll 16
    // Sixteen passes of four rounds make the 64 rounds; passes 0 to 3 load the block, later ones
    // use computed words.
    for (int i = 0; i < 16; ++i) {
      if (i < 4) {
        w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
      }
      __m128i msg = _mm_add_epi32(w[i % 4], _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * i])));
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      // Passes 3 to 14 make 12 x 4 = 48 words: pass 3 overwrites w[0] with words 16 to 19, from
      // the words 9 to 12 that alignr picks out and the preparation done in pass 1.
      if (i >= 3 && i <= 14) {
        // The schedule's next four words.
        __m128i next = _mm_add_epi32(w[(i + 1) % 4], _mm_alignr_epi8(w[i % 4], w[(i + 3) % 4], 4));
        w[(i + 1) % 4] = _mm_sha256msg2_epu32(next, w[i % 4]);
      }
      // Each round instruction does two rounds from the low two words, so the high two move down
      // for the second one.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      // Must follow the block above, which still needs this vector's unprepared words.
      if (i >= 1 && i <= 12) w[(i + 3) % 4] = _mm_sha256msg1_epu32(w[(i + 3) % 4], w[i % 4]);
    }
    // The state from before the block is added back in, as SHA-256 chains its blocks.
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

bool has_sha_ni() {
  // CPUID straight away: not every compiler that builds this knows "sha" as a feature name.
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // A leaf the processor lacks counts as no support. All three features are tested because
    // `compress_sha_ni` uses instructions from each.
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & (1u << 9)) != 0;
    const bool sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool sha = (b & (1u << 29)) != 0;
    return ssse3 && sse41 && sha;
  }();
  return has;
}

// The same state layout and bit count as libsodium keeps, so one hasher never mixes the two paths
// (the choice is fixed for the process) yet both read the same fields.
void update_sha_ni(crypto_hash_sha256_state& st, const unsigned char* in, std::size_t len) {
  // `count` is in bits and must be read before it grows: 560 bits are 70 bytes, so 6 are waiting
  // in `buf`.
  std::size_t used = static_cast<std::size_t>((st.count >> 3) & 63);
  st.count += static_cast<std::uint64_t>(len) << 3;
  if (used > 0) {
    // With 60 bytes waiting and 10 new ones, 4 complete the block and 6 are left for below.
    const std::size_t take = std::min(len, 64 - used);
    std::memcpy(st.buf + used, in, take);
    used += take;
    in += take;
    len -= take;
    if (used < 64) return;
    compress_sha_ni(st.state, st.buf, 1);
  }
  // Whole blocks are hashed straight from the input: of 150 bytes, 128 go through here and 22 are
  // buffered.
  if (len >= 64) {
    compress_sha_ni(st.state, in, len / 64);
    in += len - len % 64;
    len %= 64;
  }
  if (len > 0) std::memcpy(st.buf, in, len);
}

void final_sha_ni(crypto_hash_sha256_state& st, unsigned char out[32]) {
  const std::uint64_t bits = st.count;
  std::size_t used = static_cast<std::size_t>((bits >> 3) & 63);
  // There is always room for this byte, since a full buffer is compressed at once and `used` is at
  // most 63.
  st.buf[used++] = 0x80;
  // The last 8 bytes hold the length. A 55-byte tail gives `used` 56 and fits; 56 gives 57 and
  // needs another block.
  if (used > 56) {
    std::memset(st.buf + used, 0, 64 - used);
    compress_sha_ni(st.state, st.buf, 1);
    used = 0;
  }
  std::memset(st.buf + used, 0, 56 - used);
  for (int i = 0; i < 8; ++i) st.buf[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  compress_sha_ni(st.state, st.buf, 1);
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<unsigned char>(st.state[i] >> 24);
    out[4 * i + 1] = static_cast<unsigned char>(st.state[i] >> 16);
    out[4 * i + 2] = static_cast<unsigned char>(st.state[i] >> 8);
    out[4 * i + 3] = static_cast<unsigned char>(st.state[i]);
  }
}

#else

// Stubs that let the callers compile without conditionals; `has_sha_ni` being false keeps the
// other two from running.
bool has_sha_ni() { return false; }
void update_sha_ni(crypto_hash_sha256_state&, const unsigned char*, std::size_t) {}
void final_sha_ni(crypto_hash_sha256_state&, unsigned char*) {}

#endif

void update_state(crypto_hash_sha256_state& st, const unsigned char* in, std::size_t len) {
  if (has_sha_ni()) {
    update_sha_ni(st, in, len);
  } else {
    crypto_hash_sha256_update(&st, in, len);
  }
}

}  // namespace

Sha256::Sha256() { crypto_hash_sha256_init(&state_); }

Sha256& Sha256::update(std::string_view bytes) {
  update_state(state_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return *this;
}

Sha256& Sha256::update_zero() {
  const unsigned char zero = 0;
  update_state(state_, &zero, 1);
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  if (has_sha_ni()) {
    final_sha_ni(state_, out.data());
  } else {
    crypto_hash_sha256_final(&state_, out.data());
  }
  // Starts afresh, so the same object can hash another message.
  crypto_hash_sha256_init(&state_);
  return out;
}

std::string Sha256::finish_hex() { return to_hex(finish()); }

Sha256Digest sha256(std::string_view bytes) { return Sha256().update(bytes).finish(); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string tagged_digest(std::string_view tag, std::string_view payload) {
  // The zero byte marks where the tag ends: "ab" with "c" and "a" with "bc" give different input,
  // provided tags hold no zero byte.
  return Sha256().update(tag).update_zero().update(payload).finish_hex();
}

// Upper case is refused, matching the lower-case digits `to_hex` writes.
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
