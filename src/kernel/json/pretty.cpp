// Re-indents compact JSON; strings are copied byte for byte.
#include "kernel/json/pretty.hpp"

namespace mirvak::kernel::json {

// Copies compact JSON in one pass, adding line breaks and indentation around its structural
// characters, with the nesting depth as the only layout state; nothing is validated.
std::string pretty_json(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        // A backslash moves the scan on by two bytes, so an escaped quote does not end the string:
        // in "a\"b" the scan passes the quote at index 3 and stops at index 5.
        std::size_t j = i + 1;
        while (j < in.size() && in[j] != '"') j += in[j] == '\\' ? 2 : 1;
        out.append(in.substr(i, j + 1 - i));
        i = j;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        if (i + 1 < in.size() && in[i + 1] == close) {
          out += c;
          out += close;
          ++i;
          break;
        }
        out += c;
        ++depth;
        newline();
        break;
      }
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += ',';
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace mirvak::kernel::json
