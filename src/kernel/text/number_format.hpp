// Fixed-precision number texts for display rows (libstdc++ 12 has no std::format).
#pragma once

#include <string>

namespace mirvak::kernel::text {

/// `value` with exactly one decimal, rounding the exact binary value half to even (so 1.05, which is
/// slightly below 1.05 in binary, gives "1.0", and 0.25 gives "0.2"). Non-finite values give "NaN",
/// "inf" and "-inf".
[[nodiscard]] std::string format_one_decimal(double value);

}  // namespace mirvak::kernel::text
