// Finding the run of bytes a JSON string holds as they are, eight bytes at a time: reading and
// writing long logs spends most of its time in such runs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace mirvak::kernel::json {

/// Length of the leading run of bytes that are printable ASCII other than quote and backslash.
[[nodiscard]] inline std::size_t plain_string_prefix(std::string_view s) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHighBits) != 0; };
  const auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; };
  std::size_t pos = 0;
  while (pos + 8 <= s.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, s.data() + pos, 8);
    // A byte at or above 0x80 sets its high bit; one below 0x20 borrows into it.
    const bool control = ((w - kOnes * 0x20) & ~w & kHighBits) != 0;
    if ((w & kHighBits) != 0 || control || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'))) break;
    pos += 8;
  }
  while (pos < s.size() && plain(static_cast<unsigned char>(s[pos]))) ++pos;
  return pos;
}

}  // namespace mirvak::kernel::json
