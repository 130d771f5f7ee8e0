// The short text form of a duration used in error texts ("30s", "1.5s", "250ms", "1µs").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace mirvak::kernel::util {

/// The largest unit that fits (s when at least one second, else ms, µs with U+00B5, ns), the
/// whole count of that unit and, when the rest is not zero, a point and the rest's decimal
/// digits with trailing zeros dropped: 30s, 1.5s, 1.000000001s, 250ms, 1.5ms, 1µs, 100ns, 0ns.
/// The value is exact; nothing is rounded.
[[nodiscard]] std::string duration_text(std::uint64_t seconds, std::uint32_t nanos);

/// As above; a negative duration reads as 0ns.
[[nodiscard]] std::string duration_text(std::chrono::nanoseconds d);

}  // namespace mirvak::kernel::util
