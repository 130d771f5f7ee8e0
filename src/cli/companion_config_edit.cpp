// A line scanner just deep enough to find TOML statements: strings, comments and bracket nesting are
// followed so that a "[" inside a value or a string is never taken for a table header.
#include "cli/companion_config_edit.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace mirvak::cli {
namespace {

// All offsets are absolute byte positions in the scanned text, so they can go straight into an
// Edit. For "a = 1\n" the line has begin 0, end 5 and next 6. `comment` is the position of the
// "#", set only when that "#" stands outside strings.
struct Line {
  std::size_t begin = 0;
  std::size_t end = 0;            // before the "\n"; a "\r" stays part of the line
  std::size_t next = 0;           // where the following line begins
  bool starts_statement = false;  // begins outside any string, array or inline table
  std::optional<std::size_t> comment;
};

// One pass over the bytes in which `state` and `depth` carry over from line to line; that
// carry-over is how a line inside an open array or multi-line string is told from a new statement.
// Empty text gives no lines.
std::vector<Line> scan_lines(std::string_view text) {
  enum class State { Normal, Basic, Literal, MlBasic, MlLiteral, Comment };
  State state = State::Normal;
  int depth = 0;
  std::vector<Line> lines;
  Line line;
  line.starts_statement = true;
  std::size_t i = 0;
  // On a match this moves `i` past the closing quotes itself, so callers must `continue`; falling
  // through to the `++i` below would skip a character. With five quotes in a row, three close the
  // string and two are content, and `i` lands on the first byte after all five.
  const auto closes = [&](std::string_view delimiter, char quote) {
    if (text.substr(i, 3) != delimiter) return false;
    i += 3;
    // Up to two more quotes belong to the string's content.
    for (int extra = 0; extra < 2 && i < text.size() && text[i] == quote; ++extra) ++i;
    return true;
  };
  while (i < text.size()) {
    const char c = text[i];
    // Line ends are handled ahead of the switch so that lines are also counted inside multi-line
    // strings and arrays.
    if (c == '\n') {
      line.end = i;
      line.next = i + 1;
      lines.push_back(line);
      // A comment ends with its line. This has to come before `starts_statement` is computed, or
      // the line after a comment would not count as a statement.
      if (state == State::Comment) state = State::Normal;
      line = Line{};
      line.begin = i + 1;
      line.starts_statement = state == State::Normal && depth == 0;
      ++i;
      continue;
    }
    switch (state) {
      case State::Normal:
        if (c == '#') {
          state = State::Comment;
          line.comment = i;
        } else if (c == '"') {
          // The triple quote is tested first, because otherwise it would read as an empty string
          // followed by the start of another. A plain "" enters Basic and leaves it at the next
          // quote.
          if (text.substr(i, 3) == "\"\"\"") {
            state = State::MlBasic;
            i += 3;
            continue;
          }
          state = State::Basic;
        } else if (c == '\'') {
          if (text.substr(i, 3) == "'''") {
            state = State::MlLiteral;
            i += 3;
            continue;
          }
          state = State::Literal;
        } else if (c == '[' || c == '{') {
          ++depth;
        } else if ((c == ']' || c == '}') && depth > 0) {
          // The brackets of a table header are counted too and balance within their line. A stray
          // closer is ignored, since a negative depth would keep later lines from being seen as
          // statements.
          --depth;
        }
        break;
      case State::Basic:
        if (c == '\\') {
          // The escaped character is stepped over with its backslash, so \" does not end the
          // string.
          i += 2;
          continue;
        }
        if (c == '"') state = State::Normal;
        break;
      case State::Literal:
        if (c == '\'') state = State::Normal;
        break;
      case State::MlBasic:
        // A backslash before a line end continues the line; the line end itself is counted above.
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n' && text[i + 1] != '\r') {
          i += 2;
          continue;
        }
        if (closes("\"\"\"", '"')) {
          state = State::Normal;
          continue;
        }
        break;
      case State::MlLiteral:
        if (closes("'''", '\'')) {
          state = State::Normal;
          continue;
        }
        break;
      case State::Comment:
        break;
    }
    ++i;
  }
  // A last line without a line end is added here, with `next` equal to `end`. Text that ends in
  // "\n" leaves `begin` at the text's size and gets no extra empty line.
  if (line.begin < text.size()) {
    line.end = text.size();
    line.next = text.size();
    lines.push_back(line);
  }
  return lines;
}

void skip_blanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

/// A dotted key at the front of `s`, which is left after the key and the blanks behind it. Quoted
/// components with escapes other than \" and \\ are not read (nothing is returned).
std::optional<std::vector<std::string>> parse_key(std::string_view& s) {
  std::vector<std::string> path;
  for (;;) {
    skip_blanks(s);
    std::string part;
    if (!s.empty() && (s.front() == '"' || s.front() == '\'')) {
      const char quote = s.front();
      s.remove_prefix(1);
      for (;;) {
        if (s.empty()) return std::nullopt;
        const char c = s.front();
        s.remove_prefix(1);
        if (c == quote) break;
        if (quote == '"' && c == '\\') {
          if (s.empty() || (s.front() != '"' && s.front() != '\\')) return std::nullopt;
          part.push_back(s.front());
          s.remove_prefix(1);
          continue;
        }
        part.push_back(c);
      }
    } else {
      while (!s.empty() && is_bare_key_char(s.front())) {
        part.push_back(s.front());
        s.remove_prefix(1);
      }
      if (part.empty()) return std::nullopt;
    }
    path.push_back(std::move(part));
    skip_blanks(s);
    // Blanks around the dots are dropped, so `a . "b"` gives the components a and b. The caller
    // decides whether what follows the key, such as "=" or "]", is acceptable.
    if (s.empty() || s.front() != '.') return path;
    s.remove_prefix(1);
  }
}

// Blank also stands for lines that hold only a comment.
enum class StatementKind { Blank, Table, ArrayTable, KeyValue };

struct Statement {
  std::size_t first = 0;  // line index
  std::size_t last = 0;   // line index of its last line
  StatementKind kind = StatementKind::Blank;
  std::vector<std::string> path;
};

// Looks at the first line of a statement only and does not check the value after "=", nor what
// follows a header's closing bracket. An unreadable line returns nothing, which makes
// set_companion_keys give up on the whole text. The line indexes are left for the caller to fill
// in.
std::optional<Statement> classify(std::string_view text, const Line& line) {
  std::string_view s = text.substr(line.begin, line.end - line.begin);
  skip_blanks(s);
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  Statement out;
  if (s.empty() || s.front() == '#') return out;
  if (s.front() == '[') {
    const bool array = s.starts_with("[[");
    s.remove_prefix(array ? 2 : 1);
    auto path = parse_key(s);
    if (!path || !s.starts_with(array ? "]]" : "]")) return std::nullopt;
    out.kind = array ? StatementKind::ArrayTable : StatementKind::Table;
    out.path = std::move(*path);
    return out;
  }
  auto path = parse_key(s);
  if (!path || !s.starts_with("=")) return std::nullopt;
  out.kind = StatementKind::KeyValue;
  out.path = std::move(*path);
  return out;
}

// Replaces the half-open byte range [begin, end) of the original text; with begin equal to end it
// is a pure insertion.
struct Edit {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string text;
};

// The key is written bare, so it must consist of bare key characters. No line end is added,
// because a replaced line keeps its own.
std::string key_line(std::string_view key, std::string_view value) {
  return std::string(key) + " = " + toml_basic_string(value);
}

}  // namespace

std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if ((c < 0x20 && ch != '\t') || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
      out += escaped;
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

std::optional<std::string> set_companion_keys(std::string_view text, std::span<const CompanionKey> keys) {
  // A single CRLF anywhere makes the added lines end in CRLF.
  const std::string nl = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const auto lines = scan_lines(text);
  std::vector<Statement> statements;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_statement) {
      if (statements.empty()) return std::nullopt;
      // A continuation line extends the statement before it, so `last` ends up on the line where
      // the value closes.
      statements.back().last = i;
      continue;
    }
    auto statement = classify(text, lines[i]);
    if (!statement) return std::nullopt;
    statement->first = statement->last = i;
    statements.push_back(std::move(*statement));
  }

  const std::vector<std::string> companion{"companion"};
  std::optional<std::size_t> header;
  std::optional<std::size_t> root_value;  // a root-level `companion = …`
  bool in_root = true;
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const auto& st = statements[i];
    if (st.kind == StatementKind::Table || st.kind == StatementKind::ArrayTable) {
      // Never set back: after the first header, a `companion = …` belongs to some other table and
      // is left alone.
      in_root = false;
      // The whole path is compared, so [companion.x] does not count as the table's header.
      if (st.kind == StatementKind::Table && st.path == companion) header = i;
      continue;
    }
    if (in_root && st.kind == StatementKind::KeyValue && st.path.front() == "companion") {
      // Dotted keys, or a value over several lines: not edited here.
      if (st.path.size() != 1 || st.last != st.first) return std::nullopt;
      root_value = i;
    }
  }
  if (header && root_value) return std::nullopt;

  std::vector<Edit> edits;
  std::string added;
  if (header) {
    // Starts just below the header and moves past each key found, so new keys land right after the
    // last one, while blank lines and comments trailing the table stay below them.
    std::size_t insert_at = lines[statements[*header].first].next;
    std::size_t end = *header + 1;
    while (end < statements.size() && statements[end].kind != StatementKind::Table &&
           statements[end].kind != StatementKind::ArrayTable) {
      if (statements[end].kind == StatementKind::KeyValue) insert_at = lines[statements[end].last].next;
      ++end;
    }
    for (const auto& [key, value] : keys) {
      std::optional<std::size_t> found;
      for (std::size_t i = *header + 1; i < end; ++i) {
        const auto& st = statements[i];
        if (st.kind != StatementKind::KeyValue || st.path.front() != key) continue;
        if (st.path.size() != 1) return std::nullopt;  // the key used as a table: not edited here
        found = i;
      }
      if (!found) {
        added += key_line(key, value) + nl;
        continue;
      }
      const auto& st = statements[*found];
      const Line& first = lines[st.first];
      const Line& last = lines[st.last];
      std::string replacement = key_line(key, value);
      // The kept comment runs to the line's end and so already includes a "\r"; only the other
      // branch has to restore it. `host_id = "a" # mine` set to b becomes `host_id = "b" # mine`.
      // A value over several lines is replaced whole, without its comments.
      if (st.first == st.last && first.comment) {
        replacement += " " + std::string(text.substr(*first.comment, first.end - *first.comment));
      } else if (last.end > last.begin && text[last.end - 1] == '\r') {
        replacement += "\r";
      }
      edits.push_back({first.begin, last.end, std::move(replacement)});
    }
    if (!added.empty()) {
      // The table's last line may end the file without a line end.
      if (insert_at == text.size() && !text.empty() && text.back() != '\n') added = nl + added;
      edits.push_back({insert_at, insert_at, std::move(added)});
    }
  } else {
    if (root_value) {
      const Line& line = lines[statements[*root_value].first];
      // Removes the line together with its line end, so no empty line is left in its place.
      edits.push_back({line.begin, line.next, std::string()});
    }
    std::string table;
    // Ends an unfinished last line, then leaves one blank line: "a = 1" is followed by
    // "\n\n[companion]\n". The table goes last because keys after a header belong to that header,
    // and root keys must stay above it.
    if (!text.empty()) table = (text.back() == '\n' ? "" : nl) + nl;
    table += "[companion]" + nl;
    for (const auto& [key, value] : keys) table += key_line(key, value) + nl;
    edits.push_back({text.size(), text.size(), std::move(table)});
  }

  // Edits are applied from the back, since every offset refers to the original text. Changing byte
  // 40 first leaves an edit at byte 10 valid, but not the other way round.
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.begin > b.begin; });
  std::string out(text);
  for (const auto& edit : edits) out.replace(edit.begin, edit.end - edit.begin, edit.text);
  return out;
}

}  // namespace mirvak::cli
