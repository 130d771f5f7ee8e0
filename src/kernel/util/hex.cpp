// Lower-case hexadecimal encoding.
#include "kernel/util/hex.hpp"

namespace mirvak::kernel::util {
namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high half comes first: 0xaf gives digits 10 and 15, written "af".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  // Viewed as unsigned bytes, since a negative `char` would give a negative index into the digits.
  return to_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Outside the range 0 to 15, so callers can tell a non-digit from '0'; 'c' and 'C' both give 12.
  return -1;
}

}  // namespace mirvak::kernel::util
