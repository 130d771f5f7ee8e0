// Short duration text: integer part, trimmed fraction, unit.
#include "kernel/util/duration.hpp"

#include <cstdint>

namespace mirvak::kernel::util {
namespace {

constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
constexpr std::uint32_t kNanosPerMilli = 1'000'000;
constexpr std::uint32_t kNanosPerMicro = 1'000;

// `divisor` is the weight of the first fractional digit in units of `fraction`.
std::string decimal(std::uint64_t whole, std::uint32_t fraction, std::uint32_t divisor, const char* unit) {
  std::string out = std::to_string(whole);
  if (fraction > 0) {
    out.push_back('.');
    while (fraction > 0 && divisor > 0) {
      out.push_back(static_cast<char>('0' + fraction / divisor));
      fraction %= divisor;
      divisor /= 10;
    }
  }
  out.append(unit);
  return out;
}

}  // namespace

std::string duration_text(std::uint64_t seconds, std::uint32_t nanos) {
  // Carry whole seconds out of an over-full nanosecond part, saturating at the largest value.
  const std::uint64_t carry = nanos / kNanosPerSec;
  if (seconds > UINT64_MAX - carry) {
    return decimal(UINT64_MAX, kNanosPerSec - 1, kNanosPerSec / 10, "s");
  }
  seconds += carry;
  nanos %= kNanosPerSec;
  if (seconds > 0) return decimal(seconds, nanos, kNanosPerSec / 10, "s");
  if (nanos >= kNanosPerMilli) {
    return decimal(nanos / kNanosPerMilli, nanos % kNanosPerMilli, kNanosPerMilli / 10, "ms");
  }
  if (nanos >= kNanosPerMicro) {
    return decimal(nanos / kNanosPerMicro, nanos % kNanosPerMicro, kNanosPerMicro / 10, "\xC2\xB5s");
  }
  return decimal(nanos, 0, 1, "ns");
}

std::string duration_text(std::chrono::nanoseconds d) {
  auto count = d.count();
  if (count <= 0) return duration_text(0, 0);
  auto total = static_cast<std::uint64_t>(count);
  return duration_text(total / kNanosPerSec, static_cast<std::uint32_t>(total % kNanosPerSec));
}

}  // namespace mirvak::kernel::util
