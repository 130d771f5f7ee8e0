// Previews of JSON values: the quoted form of texts and the shortening to a width.
#include "kernel/model/value_preview.hpp"

#include <cstdint>
#include <cstdio>

#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::kernel::model {
namespace {

struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// Characters a debug rendering escapes although they are not ASCII controls: C1 controls, format
// characters (bidirectional overrides, zero-width characters), line and paragraph separators,
// private use, non-characters and the common combining marks. Unassigned code points are not
// tracked; this is a close approximation of a full printable table.
constexpr Range kEscaped[] = {
    {0x007F, 0x009F},   {0x00AD, 0x00AD},    {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},
    {0x05BF, 0x05BF},   {0x05C1, 0x05C2},    {0x05C4, 0x05C5},   {0x05C7, 0x05C7},   {0x0600, 0x0605},
    {0x0610, 0x061A},   {0x061C, 0x061C},    {0x064B, 0x065F},   {0x0670, 0x0670},   {0x06D6, 0x06DD},
    {0x06DF, 0x06E4},   {0x06E7, 0x06E8},    {0x06EA, 0x06ED},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180B, 0x180F},    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x200B, 0x200F},
    {0x2028, 0x202E},   {0x2060, 0x206F},    {0x20D0, 0x20F0},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},  {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
};

bool escaped(std::uint32_t cp) {
  if (cp < 0x20) return true;
  if ((cp & 0xFFFE) == 0xFFFE) return true;  // the last two code points of every plane
  for (const auto& r : kEscaped) {
    if (cp >= r.first && cp <= r.last) return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at `pos`; an invalid byte reads as U+FFFD of length 1.
std::size_t decode(std::string_view s, std::size_t pos, std::uint32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(pos);
  std::size_t len;
  std::uint32_t min;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, min = 0x80, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, min = 0x800, cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, min = 0x10000, cp = lead & 0x07;
  } else {
    cp = 0xFFFD;
    return 1;
  }
  if (pos + len > s.size()) {
    cp = 0xFFFD;
    return 1;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (b(pos + i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    cp = 0xFFFD;
    return 1;
  }
  return len;
}

}  // namespace

std::string quote_preview_text(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = decode(text, pos, cp);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (escaped(cp)) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
          out += buffer;
        } else if (cp == 0xFFFD && len == 1) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text, pos, len);
        }
    }
    pos += len;
  }
  out += '"';
  return out;
}

std::string shorten_preview(std::string rendering, std::size_t width) {
  if (text::scalar_count(rendering) <= width) return rendering;
  std::string out(text::truncate_scalars(rendering, width >= 3 ? width - 3 : 0));
  out += "...";
  return out;
}

std::string value_preview(const nlohmann::json& value, std::size_t width) {
  if (value.is_string()) return shorten_preview(quote_preview_text(value.get_ref<const std::string&>()), width);
  json::Writer writer;
  json::write_value(writer, value);  // a text that is not UTF-8 comes out with U+FFFD
  return shorten_preview(writer.take(), width);
}

}  // namespace mirvak::kernel::model
