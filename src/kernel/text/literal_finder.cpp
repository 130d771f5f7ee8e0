// Finding the first place in a text where any of a few strings begins.
#include "kernel/text/literal_finder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace mirvak::kernel::text {
namespace {

/// How often each byte turns up in source text, as the log2 of its count in a large sample of C, C++
/// and Python: the lower, the fewer false leads a byte gives.
// clang-format off
constexpr unsigned char kCommonness[256] = {
     0,  0,  0,  0,  0,  0,  0,  0,  0, 18, 22,  0,  7,  0,  0,  0,  // 0x00
     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  // 0x10
    25, 16, 18, 20, 13, 14, 19, 18, 21, 21, 21, 17, 22, 20, 20, 21,  // 0x20
    20, 21, 20, 20, 19, 19, 19, 19, 19, 19, 21, 20, 20, 19, 20, 14,  // 0x30
    16, 21, 20, 20, 20, 21, 19, 19, 18, 21, 16, 18, 20, 19, 20, 21,  // 0x40
    21, 16, 20, 21, 21, 19, 18, 17, 19, 18, 15, 17, 18, 17, 13, 23,  // 0x50
    16, 23, 20, 22, 22, 24, 21, 20, 21, 22, 17, 20, 22, 21, 23, 22,  // 0x60
    22, 17, 22, 23, 23, 21, 20, 19, 20, 21, 18, 18, 16, 18, 15,  0,  // 0x70
    10, 10, 10,  9,  9,  9,  9, 10, 10,  9,  9,  8,  9,  9,  9, 11,  // 0x80
     9, 10,  9,  9, 10,  9, 11,  9,  9, 10,  9,  9,  9,  9,  9, 12,  // 0x90
     9,  9,  9,  9,  9,  9,  9,  9,  9, 10,  9,  8,  9,  9,  9,  9,  // 0xA0
     9,  9,  9,  9,  9,  9,  9,  9, 12, 10,  9,  9, 10,  9,  9,  9,  // 0xB0
     0,  0,  9, 11,  8,  8,  4,  4,  5,  6,  5,  4,  5,  3, 11, 10,  // 0xC0
    12, 11,  5,  5,  4,  5,  9, 11,  9,  9,  4,  4,  0,  0,  0,  0,  // 0xD0
    12,  9, 12,  9,  7,  8,  8,  8,  7,  7,  7,  7,  6,  5,  0,  9,  // 0xE0
    12,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  // 0xF0
};
// clang-format on

bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

unsigned char lower_ascii(unsigned char c) { return is_ascii_letter(c) ? static_cast<unsigned char>(c | 0x20) : c; }

}  // namespace

bool LiteralFinder::suits(const std::vector<std::string>& strings) {
  return !strings.empty() && strings.size() <= kMaxStrings &&
         std::ranges::all_of(strings, [](const std::string& s) { return !s.empty() && s.size() <= kMaxLength; });
}

LiteralFinder::LiteralFinder(const std::vector<std::string>& strings, bool fold_ascii_case) : fold_(fold_ascii_case) {
  for (std::string s : strings) {
    if (fold_) {
      for (char& c : s) c = static_cast<char>(lower_ascii(static_cast<unsigned char>(c)));
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
    // A folded letter turns up as often as its two cases together: about as often as the commoner.
    const auto commonness = [&](std::size_t i) {
      const unsigned char c = bytes[i];
      return fold_ && is_ascii_letter(c) ? std::max(kCommonness[c], kCommonness[c & 0xDF]) : kCommonness[c];
    };
    // The rarest byte, then the rarest at another offset, the farther the better on a tie, as bytes
    // far apart say more together than neighbours.
    std::size_t first = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (commonness(i) < commonness(first)) first = i;
    }
    std::size_t second = first;
    const auto distance = [first](std::size_t i) { return i > first ? i - first : first - i; };
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (i == first) continue;
      if (second == first || commonness(i) < commonness(second) ||
          (commonness(i) == commonness(second) && distance(i) > distance(second))) {
        second = i;
      }
    }
    if (second < first) std::swap(first, second);
    const auto fold_of = [&](std::size_t i) -> unsigned char { return fold_ && is_ascii_letter(bytes[i]) ? 0x20 : 0; };
    Probe probe{s, first, second, {}, {}, {}, {}};
    for (std::size_t i = 0; i < 16; ++i) {
      probe.first[i] = bytes[first];
      probe.second[i] = bytes[second];
      probe.first_fold[i] = fold_of(first);
      probe.second_fold[i] = fold_of(second);
    }
    reach_ = std::max(reach_, second);
    probes_.push_back(std::move(probe));
  }
}

bool LiteralFinder::begins_at(std::string_view text, std::size_t at) const {
  for (const Probe& probe : probes_) {
    if (text.size() - at < probe.text.size()) continue;
    if (!fold_) {
      if (std::memcmp(text.data() + at, probe.text.data(), probe.text.size()) == 0) return true;
      continue;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data() + at);
    bool same = true;
    for (std::size_t i = 0; i < probe.text.size() && same; ++i) {
      same = lower_ascii(bytes[i]) == static_cast<unsigned char>(probe.text[i]);
    }
    if (same) return true;
  }
  return false;
}

std::size_t LiteralFinder::find(std::string_view text, std::size_t from) const {
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t at = from;
  if (text.size() >= reach_ + sizeof(Bytes)) {
    const std::size_t last_block = text.size() - reach_ - sizeof(Bytes);
    for (; at <= last_block; at += sizeof(Bytes)) {
      const unsigned char* block = data + at;
      Bytes leads{};
      for (const Probe& probe : probes_) {
        Bytes first;
        Bytes second;
        std::memcpy(&first, block + probe.first_at, sizeof first);
        std::memcpy(&second, block + probe.second_at, sizeof second);
        leads |= reinterpret_cast<Bytes>(((first | probe.first_fold) == probe.first) &
                                         ((second | probe.second_fold) == probe.second));
      }
      // Read as two words in the register, not through memory.
      using Halves = std::uint64_t __attribute__((vector_size(16)));
      const Halves halves = reinterpret_cast<Halves>(leads);
      if ((halves[0] | halves[1]) == 0) continue;
      for (std::size_t i = 0; i < sizeof(Bytes); ++i) {
        if (leads[i] != 0 && begins_at(text, at + i)) return at + i;
      }
    }
  }
  for (; at < text.size(); ++at) {
    if (begins_at(text, at)) return at;
  }
  return std::string_view::npos;
}

}  // namespace mirvak::kernel::text
