// A depth scan ahead of the TOML library: the library builds nested tables recursively, and a
// dotted key of some ten thousand parts was enough to exhaust its stack.
#include "kernel/text/toml_reader.hpp"

namespace mirvak::kernel::text {
namespace {

bool is_bare_key_char(unsigned char c) {
  // Bytes above ASCII count as key characters so that a reader accepting Unicode keys is never
  // ahead of this scan.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c >= 0x80;
}

// Walks the text the way a TOML reader would, but only to count depth. Recursion follows the
// nesting of values and stops at the limit, so it never goes deeper than `limit` frames.
class DepthScan {
 public:
  DepthScan(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  std::optional<TomlPlace> run() {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    std::size_t table_depth = 0;
    while (!at_end() && !found_) {
      skip_blanks();
      if (at_end()) break;
      const char c = peek();
      if (c == '\n' || c == '\r') {
        advance();
        continue;
      }
      if (c == '#') {
        skip_line();
        continue;
      }
      const std::size_t line_start = pos_;
      const TomlPlace line_place = place();
      if (c == '[') {
        advance();
        std::size_t extra = 0;
        if (peek() == '[') {  // an array of tables: its tables sit one level below the array
          advance();
          extra = 1;
        }
        const std::size_t parts = key_parts(extra);
        if (found_) break;
        skip_blanks();
        if (parts == 0 || peek() != ']') {
          table_depth = rough_line_depth(line_start, line_place, 0);
          continue;
        }
        table_depth = parts + extra;
        skip_line();
        continue;
      }
      const std::size_t parts = key_parts(table_depth);
      if (found_) break;
      skip_blanks();
      if (parts == 0 || peek() != '=') {
        rough_line_depth(line_start, line_place, table_depth);
        continue;
      }
      advance();
      if (!value(table_depth + parts)) {
        if (!found_) rough_line_depth(line_start, line_place, table_depth);
        continue;
      }
      skip_line();
    }
    return found_;
  }

 private:
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }
  [[nodiscard]] TomlPlace place() const { return {line_, column_}; }

  void advance() {
    const auto c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '\n') {
      ++line_;
      column_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++column_;
    }
    // A UTF-8 continuation byte belongs to the character already counted.
  }

  void skip_blanks() {
    while (!at_end() && (peek() == ' ' || peek() == '\t')) advance();
  }

  // Blanks, line ends and comments, as they may stand between the elements of an array.
  void skip_space() {
    for (;;) {
      skip_blanks();
      if (peek() == '\n' || peek() == '\r') {
        advance();
      } else if (peek() == '#') {
        while (!at_end() && peek() != '\n') advance();
      } else {
        return;
      }
    }
  }

  void skip_line() {
    while (!at_end() && peek() != '\n') advance();
    if (!at_end()) advance();
  }

  bool exceeds(std::size_t depth, TomlPlace at) {
    if (depth <= limit_) return false;
    found_ = at;
    return true;
  }

  // A basic or literal string, single- or multi-line; false when it does not end.
  bool skip_string() {
    const char quote = peek();
    const bool basic = quote == '"';
    if (peek(1) == quote && peek(2) == quote) {
      advance();
      advance();
      advance();
      while (!at_end()) {
        if (basic && peek() == '\\') {
          advance();
          if (!at_end()) advance();
          continue;
        }
        if (peek() == quote && peek(1) == quote && peek(2) == quote) {
          // Up to two more quotes belong to the content: the last three close.
          std::size_t run = 0;
          while (peek() == quote && run < 5) {
            advance();
            ++run;
          }
          return true;
        }
        advance();
      }
      return false;
    }
    advance();
    while (!at_end() && peek() != '\n') {
      if (basic && peek() == '\\') {
        advance();
        if (!at_end() && peek() != '\n') advance();
        continue;
      }
      if (peek() == quote) {
        advance();
        return true;
      }
      advance();
    }
    return false;
  }

  // A dotted key whose first part lies at `base` + 1; returns the number of parts (0: no key).
  std::size_t key_parts(std::size_t base) {
    std::size_t parts = 0;
    for (;;) {
      skip_blanks();
      const TomlPlace at = place();
      const char c = peek();
      if (c == '"' || c == '\'') {
        if (!skip_string()) return 0;
      } else if (!at_end() && is_bare_key_char(static_cast<unsigned char>(c))) {
        while (!at_end() && is_bare_key_char(static_cast<unsigned char>(peek()))) advance();
      } else {
        return 0;
      }
      ++parts;
      if (exceeds(base + parts, at)) return parts;
      skip_blanks();
      if (peek() != '.') return parts;
      advance();
    }
  }

  // The elements of an array or inline table, from its opening bracket to `close`; false when
  // the text stops making sense inside. Line ends are allowed in both: the scan may accept more
  // than the reader, never less.
  template <class Element>
  bool sequence(char close, Element element) {
    advance();
    for (;;) {
      skip_space();
      if (peek() == close) {
        advance();
        return true;
      }
      if (at_end() || !element()) return false;
      skip_space();
      if (peek() == ',') {
        advance();
      } else if (peek() == close) {
        advance();
        return true;
      } else {
        return false;
      }
    }
  }

  // One value whose node lies at `depth`; false when the text stops making sense here.
  bool value(std::size_t depth) {
    skip_blanks();
    const TomlPlace at = place();
    const char c = peek();
    if (c == '[') {
      if (exceeds(depth + 1, at)) return false;
      return sequence(']', [&] { return value(depth + 1); });
    }
    if (c == '{') {
      if (exceeds(depth + 1, at)) return false;
      return sequence('}', [&] {
        const std::size_t parts = key_parts(depth);
        if (found_ || parts == 0) return false;
        skip_blanks();
        if (peek() != '=') return false;
        advance();
        return value(depth + parts);
      });
    }
    if (c == '"' || c == '\'') return skip_string();
    // A number, boolean, date or time: up to the next delimiter.
    std::size_t length = 0;
    while (!at_end()) {
      const char d = peek();
      if (d == ',' || d == ']' || d == '}' || d == '#' || d == '\n' || d == '\r') break;
      advance();
      ++length;
    }
    return length > 0;
  }

  // For a line this scan could not follow: every dot and opening bracket outside a string counts
  // as one level, which can only be more than the reader will build. Continues after that line.
  std::size_t rough_line_depth(std::size_t line_start, TomlPlace line_place, std::size_t base) {
    pos_ = line_start;
    line_ = line_place.line;
    column_ = line_place.column;
    std::size_t depth = base;
    while (!at_end() && peek() != '\n' && !found_) {
      const TomlPlace at = place();
      const char c = peek();
      if (c == '"' || c == '\'') {
        if (!skip_string()) break;
        continue;
      }
      if (c == '#') break;
      if (c == '.' || c == '[' || c == '{') {
        exceeds(++depth, at);
      } else if (depth == base && is_bare_key_char(static_cast<unsigned char>(c))) {
        exceeds(++depth, at);  // the first part of a key
        while (!at_end() && is_bare_key_char(static_cast<unsigned char>(peek()))) advance();
        continue;
      }
      advance();
    }
    skip_line();
    return depth;
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  std::optional<TomlPlace> found_;
};

std::string at_place(std::size_t line, std::size_t column) {
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

std::optional<TomlPlace> find_excess_toml_depth(std::string_view text, std::size_t limit) {
  return DepthScan(text, limit).run();
}

std::expected<toml::table, std::string> parse_toml(std::string_view text) {
  if (auto deep = find_excess_toml_depth(text)) {
    return std::unexpected("key path or nesting deeper than " + std::to_string(kMaxTomlDepth) +
                           at_place(deep->line, deep->column));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string message(e.description());
    const auto& at = e.source().begin;
    if (at.line != 0) message += at_place(at.line, at.column);
    return std::unexpected(std::move(message));
  }
}

}  // namespace mirvak::kernel::text
