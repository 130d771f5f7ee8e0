// UTF-8 checks and conversions for text that comes from outside (files, processes, peers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirvak::kernel::text {

/// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or code points above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

/// Byte offset of the first ill-formed sequence, or `bytes.size()` when the whole text is valid.
[[nodiscard]] std::size_t first_invalid_utf8(std::string_view bytes) noexcept;

/// Converts bytes to valid UTF-8, replacing each maximal ill-formed subsequence with one U+FFFD
/// (the WHATWG / Unicode "substitution of maximal subparts" rule). Valid input comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

/// Number of Unicode scalar values in `text`; an ill-formed subsequence counts as one, as it would
/// after `utf8_lossy`.
[[nodiscard]] std::size_t scalar_count(std::string_view text) noexcept;

/// The first `max_scalars` scalar values of `text` (all of it when it is shorter).
[[nodiscard]] std::string_view truncate_scalars(std::string_view text, std::size_t max_scalars) noexcept;

/// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
[[nodiscard]] std::string_view truncate_bytes(std::string_view text, std::size_t max_bytes) noexcept;

/// Appends the UTF-8 encoding of `code_point` to `out`. A value that is no scalar value (a surrogate, or
/// past U+10FFFF: four bytes from its low 21 bits) is encoded by the same rule, as ill-formed bytes.
void append_utf8(std::string& out, char32_t code_point);

/// One step of decoding: the scalar at `bytes[pos]` and the number of bytes it takes. An ill-formed
/// subsequence decodes as U+FFFD with the length of the maximal subpart (at least 1).
struct DecodedScalar {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
[[nodiscard]] DecodedScalar decode_utf8(std::string_view bytes, std::size_t pos) noexcept;

}  // namespace mirvak::kernel::text
