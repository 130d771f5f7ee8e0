// Counters that stop at their largest value instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace mirvak::kernel::util {

[[nodiscard]] constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // `max - b` cannot wrap, while `a + b` could: with a = max - 1 and b = 3, a exceeds max - 3 and
  // the result is max.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

[[nodiscard]] constexpr std::uint32_t saturating_add_u32(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}

[[nodiscard]] constexpr std::uint32_t saturating_u32(std::uint64_t value) {
  // The test comes before the narrowing cast, which would turn 4294967296 into 0.
  return value > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(value);
}

}  // namespace mirvak::kernel::util
