// Fixed-precision number texts.
#include "kernel/text/number_format.hpp"

#include <charconv>
#include <cmath>

namespace mirvak::kernel::text {

std::string format_one_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // to_chars with a precision rounds the exact binary value, ties to even, independent of locale.
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
  return std::string(buf, res.ptr);
}

}  // namespace mirvak::kernel::text
