// The quoted form of a path used in tool messages.
#include "kernel/tools/quoted_path.hpp"

#include <cstdio>

#include "kernel/text/utf8.hpp"

namespace mirvak::kernel::tools {

// Builds the quoted form by decoding the path one UTF-8 step at a time and choosing an escape for
// each, advancing by the step's length so that a multi-byte character is copied whole.
std::string quote_path(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < path.size()) {
    const auto step = text::decode_utf8(path, pos);
    char buf[16];
    if (!step.valid) {
      // Each undecodable byte gets its own escape. The cast keeps a byte such as 0xff from being
      // sign-extended, so it prints as \xff.
      for (std::size_t i = 0; i < step.length; ++i) {
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(path[pos + i]));
        out.append(buf);
      }
    } else {
      const char32_t cp = step.code_point;
      switch (cp) {
        case U'"':
          out.append("\\\"");
          break;
        case U'\\':
          out.append("\\\\");
          break;
        case U'\n':
          out.append("\\n");
          break;
        case U'\r':
          out.append("\\r");
          break;
        case U'\t':
          out.append("\\t");
          break;
        case U'\0':
          out.append("\\0");
          break;
        default:
          if (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f)) {
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out.append(buf);
          } else {
            out.append(path.substr(pos, step.length));
          }
      }
    }
    pos += step.length;
  }
  out.push_back('"');
  return out;
}

}  // namespace mirvak::kernel::tools
