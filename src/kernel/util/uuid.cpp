// UUID parsing, formatting and generators.
#include "kernel/util/uuid.hpp"

#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "kernel/util/hex.hpp"
#include "kernel/util/random.hpp"

namespace mirvak::kernel::util {
namespace {

// Reads, makes and prints UUIDs. Parsing picks a layout by text length, strips it down to 32 hex
// digits and packs them into 16 bytes, while an error position always refers to the caller's full
// input. The generators either fill the bytes from the random source and then stamp version and
// variant bits over them, or, in `uuid_v4_from`, format clock and process bits straight into text.
std::expected<Uuid, std::string> invalid_char(std::string_view text, std::size_t at, std::size_t offset) {
  return std::unexpected("invalid character `" + std::string(1, text[at]) + "` at " + std::to_string(at + offset));
}

// `digits` holds exactly 32 hex digits; `offset` places error positions in the full input.
std::expected<Uuid, std::string> parse_simple(std::string_view digits, std::size_t offset) {
  Uuid::Bytes bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    int v = hex_digit_value(digits[i]);
    if (v < 0) return invalid_char(digits, i, offset);
    // The even digit of each pair lands in the high nibble, the odd one in the low: "a7" gives
    // 0xa0, then 0xa0 | 0x07 = 0xa7. This relies on `bytes` starting zeroed.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] | (v << (i % 2 == 0 ? 4 : 0)));
  }
  return Uuid(bytes);
}

std::expected<Uuid, std::string> parse_hyphenated(std::string_view text, std::size_t offset) {
  static constexpr std::size_t kDashes[] = {8, 13, 18, 23};
  std::string digits;
  digits.reserve(32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash_slot = i == kDashes[0] || i == kDashes[1] || i == kDashes[2] || i == kDashes[3];
    if (dash_slot) {
      if (text[i] != '-') return invalid_char(text, i, offset);
    } else {
      if (hex_digit_value(text[i]) < 0) return invalid_char(text, i, offset);
      digits.push_back(text[i]);
    }
  }
  // Each digit has been checked above, at its place in the hyphenated text. Positions in `digits`
  // no longer count the hyphens, so an error must be reported in the loop, not here.
  return parse_simple(digits, offset);
}

// The wall clock in nanoseconds since the epoch; 0 before the epoch.
Uint128 wall_clock_nanos() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // A negative count cast to the unsigned 128-bit type would become an enormous time.
  if (ts.tv_sec < 0) return 0;
  return static_cast<Uint128>(ts.tv_sec) * 1'000'000'000u + static_cast<Uint128>(ts.tv_nsec);
}

}  // namespace

std::expected<Uuid, std::string> Uuid::parse(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      return parse_simple(text, 0);
    case 36:
      return parse_hyphenated(text, 0);
    case 38:
      if (text.front() == '{' && text.back() == '}') {
        return parse_hyphenated(text.substr(1, 36), 1);
      }
      break;
    case 45:
      // The prefix is matched exactly, in lower case; its 9 characters and the 36 after it make up
      // 45.
      if (text.starts_with(kUrn)) return parse_hyphenated(text.substr(kUrn.size()), kUrn.size());
      break;
    default:
      return std::unexpected("invalid length " + std::to_string(text.size()));
  }
  return std::unexpected(std::string("invalid format"));
}

Uuid Uuid::random_v4() {
  Bytes b{};
  random_bytes(b);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

Uuid Uuid::now_v7() {
  auto millis = static_cast<std::uint64_t>(wall_clock_nanos() / 1'000'000u);
  Bytes b{};
  random_bytes(b);
  // Most significant byte first, so comparing bytes or text orders ids by millisecond. Within one
  // millisecond the random bits decide.
  for (int i = 0; i < 6; ++i) {
    b[i] = static_cast<std::uint8_t>(millis >> (8 * (5 - i)));
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x70);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  return Uuid(b);
}

std::string Uuid::to_string() const {
  std::string hex = to_hex(bytes_);
  std::string out;
  out.reserve(36);
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

bool is_canonical_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string random_uuid_v4() { return Uuid::random_v4().to_string(); }

std::string uuid_v7() { return Uuid::now_v7().to_string(); }

// For nanos 0x100000002 and pid 0x1234 the text is "00000002-0001-4234-8001-000000001234". The
// fourth group reuses the low 12 bits of the second, and the third reuses those of the last, so
// the text holds only 48 clock bits and 16 process bits.
std::string uuid_v4_from(Uint128 nanos, std::uint32_t pid) {
  auto p = pid ^ static_cast<std::uint32_t>(nanos >> 64);
  auto low = static_cast<std::uint64_t>(nanos);
  auto g1 = static_cast<unsigned>(low & 0xffffffffu);
  auto g2 = static_cast<unsigned>((low >> 32) & 0xffffu);
  auto g3 = static_cast<unsigned>(p & 0xfffu);
  auto g4 = static_cast<unsigned>(((low >> 32) & 0x0fffu) | 0x8000u);
  auto g5 = static_cast<unsigned long long>(p & 0xffffu);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", g1, g2, g3, g4, g5);
  return buf;
}

std::string uuid_v4() { return uuid_v4_from(wall_clock_nanos(), static_cast<std::uint32_t>(::getpid())); }

}  // namespace mirvak::kernel::util
