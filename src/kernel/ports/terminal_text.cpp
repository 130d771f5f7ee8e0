// Escaping of terminal control characters in outside text.
#include "kernel/ports/terminal_text.hpp"

#include <cstdint>
#include <cstdio>

namespace mirvak::kernel::ports {
namespace {

// Copies text one UTF-8 sequence at a time, turning control characters into visible escapes and
// each undecodable byte into a replacement character. `sanitize_terminal_text` asks `decode` for
// the length and code point at each position; a length of 0 marks a bad byte, and refused controls
// go to `append_escaped`. `write_stderr_notice` sends the result to standard error.
void append_escaped(std::string& out, std::uint32_t code_point) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(code_point));
  out += buffer;
}

// Length of the valid UTF-8 sequence at `pos` and its code point, or 0 when invalid.
std::size_t decode(std::string_view text, std::size_t pos, std::uint32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length;
  std::uint32_t min;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
  // is never read past it.
  if (pos + length > text.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (byte(pos + i) & 0x3F);
  }
  // Refuses overlong forms: E0 80 9B decodes to 0x1B, below the three-byte minimum of 0x800.
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return 0;
  }
  return length;
}

}  // namespace

std::string sanitize_terminal_text(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::uint32_t code_point = 0;
    const std::size_t length = decode(text, pos, code_point);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Steps over one byte only, so E2 41 gives U+FFFD and then "A".
      ++pos;
      continue;
    }
    const bool control = code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
    const bool allowed = code_point == '\t' || (keep_line_feeds && code_point == '\n');
    if (control && !allowed) {
      append_escaped(out, code_point);
    } else {
      out.append(text, pos, length);
    }
    pos += length;
  }
  return out;
}

void write_stderr_notice(std::string_view text) {
  const std::string shown = sanitize_terminal_text(text, /*keep_line_feeds=*/true);
  std::fwrite(shown.data(), 1, shown.size(), stderr);
  std::fflush(stderr);
}

}  // namespace mirvak::kernel::ports
