// Unicode White_Space trimming over UTF-8 text.
#include "kernel/text/whitespace.hpp"

#include "kernel/text/utf8.hpp"

namespace mirvak::kernel::text {

// Trims by decoding whole characters, forwards from the front and backwards from the end, and
// stops at the first that is ill-formed or not white space. The results are views into the
// caller's text.
std::string_view trim_start(std::string_view text) noexcept {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const DecodedScalar d = decode_utf8(text, pos);
    if (!d.valid || !is_unicode_whitespace(d.code_point)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) noexcept {
  std::size_t end = text.size();
  while (end > 0) {
    // Find the start of the last character: at most 3 continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const DecodedScalar d = decode_utf8(text, start);
    // The length check catches stray continuation bytes: for 20 80 the scan goes back to the
    // space, whose length 1 does not reach end, so both bytes stay.
    if (!d.valid || start + d.length != end || !is_unicode_whitespace(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) noexcept { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) noexcept { return trim_start(text).empty(); }

}  // namespace mirvak::kernel::text
