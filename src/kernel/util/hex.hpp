// Lower-case hexadecimal encoding of bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mirvak::kernel::util {

/// Two lower-case hexadecimal digits per byte.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string to_hex(std::string_view bytes);

/// The value of one hexadecimal digit of either case, or -1.
[[nodiscard]] int hex_digit_value(char c);

}  // namespace mirvak::kernel::util
