// A small strict JSON parser producing Nodes with byte spans.
#include "kernel/json/document.hpp"

#include "kernel/json/plain_bytes.hpp"
#include "kernel/json/writer.hpp"
#include "kernel/text/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace mirvak::kernel::json {

// Turns JSON text into a tree of nodes that remember their byte spans, and turns such a tree back
// into compact text. A Parser walks the text once by recursive descent: value() looks at the first
// byte and hands over to a reader for that kind, and containers call value() again one level
// deeper. The readers share a cursor that stands at the next unread byte, and they report failure
// by storing an error and returning false up the chain. Container elements gather in per-thread
// lists, one per depth, before moving to their node. A full parse must record the newline offsets
// first, because error positions are looked up in them.
const Node* Node::find(std::string_view key) const {
  for (const Member& m : members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Binary search works because newlines_ is filled in ascending order. For "[1,\nx]" the only
// newline is at offset 3; an error with 5 bytes consumed finds one newline before it, so the line
// is 2, the line starts at offset 4 and the column is 1.
void Document::position(std::uint32_t consumed, std::size_t& line, std::size_t& column) const {
  // Newlines strictly before `consumed` decide the line.
  const auto it = std::lower_bound(newlines_.begin(), newlines_.end(), consumed);
  line = 1 + static_cast<std::size_t>(it - newlines_.begin());
  const std::uint32_t line_start = it == newlines_.begin() ? 0 : *(it - 1) + 1;
  column = consumed - line_start;
}

namespace {
// The original reader refused the 128th level of nesting.
constexpr int kMaxDepth = 127;

// The elements of the containers being read, one list per nesting depth, kept by the thread from one
// parse to the next: every array and object is then built in one allocation of its final size
// instead of growing (and moving its elements) as it is read.
// The per-depth lists are made once, for every depth allowed, so a list never moves while a
// shallower container's reading holds it.
struct PendingElements {
  // One extra slot makes kMaxDepth itself a valid index, since the lists are indexed directly by
  // depth.
  std::vector<std::vector<Node>> items = std::vector<std::vector<Node>>(kMaxDepth + 1);
  std::vector<std::vector<Member>> members = std::vector<std::vector<Member>>(kMaxDepth + 1);
};
// Being per thread, the lists need no lock, but every container must leave its list empty, or the
// next one at that depth would inherit its elements.
thread_local PendingElements pending_elements;

// Lists that grew past this are let go after use rather than kept for the thread's lifetime.
constexpr std::size_t kKeptPending = 1024;

// Moves the pending elements into `out` (sized once) and empties the list for the next container.
template <class T>
void settle(std::vector<T>& pending, std::vector<T>& out) {
  out.reserve(pending.size());
  for (T& element : pending) out.push_back(std::move(element));
  // clear() keeps the capacity for the next container at this depth; the swap below is what really
  // frees an oversized list.
  pending.clear();
  if (pending.capacity() > kKeptPending) std::vector<T>().swap(pending);
}
}  // namespace

// Every reading method returns false only after a fail_ call has filled error_, so callers just
// pass the false on. A Parser serves one parse, as run() moves its document or error out.
class Parser {
 public:
  explicit Parser(std::string_view text, std::size_t pos = 0) : s_(text), pos_(pos) {}

  std::expected<Document, ReadError> run() {
    // Spans, newline offsets and consumed counts are stored in 32 bits, so larger texts are
    // refused before any cast could cut an offset short. No position is worked out, hence line and
    // column 0.
    if (s_.size() > std::numeric_limits<std::uint32_t>::max() - 1) {
      return std::unexpected(ReadError{"input too large", 0, 0});
    }
    doc_.has_text_ = true;
    // An empty view may carry no pointer at all, which memchr must not be given.
    for (const char* at = s_.data();
         !s_.empty() && (at = static_cast<const char*>(std::memchr(at, '\n', s_.data() + s_.size() - at))); ++at) {
      doc_.newlines_.push_back(static_cast<std::uint32_t>(at - s_.data()));
    }
    skip_ws();
    // The root value is at depth 0, so an outermost array or object is read at depth 1.
    if (!value(doc_.root, 0)) return std::unexpected(std::move(error_));
    skip_ws();
    // Only white space may follow the root value. For "1 x" the cursor stops at offset 2 and the
    // error names column 3, the stray byte itself.
    if (pos_ < s_.size()) {
      fail_peek("trailing characters");
      return std::unexpected(std::move(error_));
    }
    return std::move(doc_);
  }

  // One piece at a time, for the readers that scan the text themselves (text_cursor.hpp).
  bool scan_value(Node& out, int depth, std::size_t& end) {
    // The stopping offset is handed back on failure too. The newline offsets are not collected on
    // this path and the error stays inside the Parser, so a caller that needs a positioned message
    // has to run parse() instead.
    const bool ok = value(out, depth);
    end = pos_;
    return ok;
  }
  bool scan_string(std::string& out, std::size_t& end) {
    const bool ok = string(out);
    end = pos_;
    return ok;
  }

 private:
  // Error at the last consumed byte.
  bool fail_here(const char* msg) { return fail_at(pos_, msg); }
  // Error at the next (unconsumed) byte.
  bool fail_peek(const char* msg) { return fail_at(std::min(pos_ + 1, s_.size()), msg); }
  // Takes a count of bytes rather than an offset: blaming the byte at offset k means passing k +
  // 1. It returns false so that callers can report and leave in one statement.
  bool fail_at(std::size_t consumed, const char* msg) {
    std::size_t line = 0, column = 0;
    doc_.position(static_cast<std::uint32_t>(consumed), line, column);
    error_ = ReadError{std::string(msg) + " at line " + std::to_string(line) + " column " + std::to_string(column),
                       line, column};
    return false;
  }

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }

  bool value(Node& out, int depth) {
    if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
    // The span starts at the value's first byte, so callers skip white space before coming here.
    out.begin = static_cast<std::uint32_t>(pos_);
    const char c = s_[pos_];
    bool ok = true;
    switch (c) {
      case 'n':
        ok = ident("null");
        out.kind = NodeKind::kNull;
        break;
      case 't':
        ok = ident("true");
        out.kind = NodeKind::kBool;
        out.boolean = true;
        break;
      case 'f':
        ok = ident("false");
        out.kind = NodeKind::kBool;
        out.boolean = false;
        break;
      case '"':
        out.kind = NodeKind::kString;
        ok = string(out.text);
        break;
      case '[':
        // Only containers raise the depth; scalars inside one keep its depth.
        ok = array(out, depth + 1);
        break;
      case '{':
        ok = object(out, depth + 1);
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          ok = number(out);
        } else {
          return fail_peek("expected value");
        }
    }
    out.end = static_cast<std::uint32_t>(pos_);
    return ok;
  }

  // The switch in value() has already matched the first letter, so comparison starts at the
  // second. What follows the word is not looked at: "nullx" passes here and is refused by whoever
  // reads next.
  bool ident(std::string_view word) {
    ++pos_;
    for (std::size_t k = 1; k < word.size(); ++k) {
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
      if (s_[pos_] != word[k]) return fail_peek("expected ident");
      ++pos_;
    }
    return true;
  }

  // Checks the grammar by hand first and converts afterwards, because from_chars would accept
  // forms JSON forbids, such as leading zeros.
  bool number(Node& out) {
    const std::size_t start = pos_;
    const bool negative = s_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
    if (s_[pos_] == '0') {
      ++pos_;
      // A leading zero must stand alone: "01" fails at column 2, while "0", "0.5" and "0e1" go on.
      if (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') return fail_peek("invalid number");
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return fail_peek("invalid number");
    }
    bool is_float = false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      is_float = true;
      ++pos_;
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail_peek("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      is_float = true;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a value");
      if (!(s_[pos_] >= '0' && s_[pos_] <= '9')) return fail_peek("invalid number");
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // Integers are tried exactly first. One that does not fit falls through to the double
    // conversion below, so 18446744073709551615 stays kUnsigned and 18446744073709551616 becomes
    // kFloat.
    if (!is_float) {
      if (!negative) {
        std::uint64_t u = 0;
        if (std::from_chars(first, last, u).ec == std::errc{}) {
          out.kind = NodeKind::kUnsigned;
          out.u = u;
          return true;
        }
      } else if (last - first != 2 || first[1] != '0') {  // "-0" is a float, as it was for the original reader
        std::int64_t i = 0;
        if (std::from_chars(first, last, i).ec == std::errc{}) {
          out.kind = NodeKind::kSigned;
          out.i = i;
          return true;
        }
      }
    }
    // Reached by fractions, exponents, integers too wide for 64 bits, and "-0", whose sign an
    // integer could not keep.
    double d = 0;
    const auto res = std::from_chars(first, last, d);
    // from_chars gives the same error for overflow and underflow and leaves d untouched, so the
    // literal's own magnitude decides. "1e400" has magnitude 401 and fails; "-1e-400" has -399 and
    // becomes -0.0.
    if (res.ec == std::errc::result_out_of_range) {
      // Tiny magnitudes round to zero; huge ones cannot be held.
      if (decimal_magnitude(std::string_view(first, static_cast<std::size_t>(last - first))) > 0) {
        return fail_here("number out of range");
      }
      d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc{}) {
      return fail_here("invalid number");
    }
    out.kind = NodeKind::kFloat;
    out.f = d;
    return true;
  }

  // Rough decimal exponent of a number literal: positive for magnitudes of 1 and more.
  static long decimal_magnitude(std::string_view lit) {
    std::size_t k = lit[0] == '-' ? 1 : 0;
    long mag = 0;
    if (lit[k] != '0') {
      while (k < lit.size() && lit[k] >= '0' && lit[k] <= '9') ++k, ++mag;
    } else {
      ++k;
    }
    if (k < lit.size() && lit[k] == '.') {
      ++k;
      if (mag == 0) {
        while (k < lit.size() && lit[k] == '0') ++k, --mag;
      }
      while (k < lit.size() && lit[k] >= '0' && lit[k] <= '9') ++k;
    }
    if (k < lit.size() && (lit[k] == 'e' || lit[k] == 'E')) {
      ++k;
      const bool neg = lit[k] == '-';
      if (lit[k] == '+' || lit[k] == '-') ++k;
      // Stopping once e reaches 100000 keeps it at 999999 or less, so an endless run of exponent
      // digits cannot overflow it.
      long e = 0;
      while (k < lit.size() && e < 100000) e = e * 10 + (lit[k++] - '0');
      mag += neg ? -e : e;
    }
    return mag;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits, the highest first, with the cursor just past the "u": "00e9" gives
  // 0xE9. A bad digit is left unread, so the error points at it.
  bool hex4(unsigned& v) {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
      const int h = hex_value(s_[pos_]);
      if (h < 0) return fail_peek("invalid escape");
      v = (v << 4) | static_cast<unsigned>(h);
      ++pos_;
    }
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    // Start of the raw bytes not yet copied to out. They are copied in one piece when a quote or a
    // backslash ends the run.
    std::size_t run = pos_;
    while (true) {
      pos_ += plain_string_prefix(s_.substr(pos_));
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        if (!append_checked(out, run, pos_)) return false;
        ++pos_;
        return true;
      }
      // Raw control bytes must be escaped in JSON. The byte is consumed first so that the error
      // falls on its column.
      if (c < 0x20) {
        ++pos_;
        return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      }
      // Any other byte the fast skip stopped at is ordinary content. It stays in the run and has
      // its UTF-8 checked with the rest.
      if (c != '\\') {
        ++pos_;
        continue;
      }
      // The raw bytes before the escape must go out first, or the decoded character would land
      // ahead of them.
      if (!append_checked(out, run, pos_)) return false;
      ++pos_;
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
      const char e = s_[pos_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          // A low surrogate is valid only as the second half of a pair, which is consumed together
          // with its first half below.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              if (pos_ >= s_.size()) return fail_here("EOF while parsing a string");
              return fail_here("unexpected end of hex escape");
            }
            pos_ += 2;
            unsigned low = 0;
            if (!hex4(low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return fail_here("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          text::append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          return fail_here("invalid escape");
      }
      // The next raw run starts after the escape, so the escape's own bytes are never copied.
      run = pos_;
    }
  }

  // Appends s_[from, to) after checking it is valid UTF-8.
  bool append_checked(std::string& out, std::size_t from, std::size_t to) {
    const std::string_view piece = s_.substr(from, to - from);
    const std::size_t bad = text::first_invalid_utf8(piece);
    if (bad != piece.size()) return fail_at(from + bad + 1, "invalid unicode code point");
    out.append(piece);
    return true;
  }

  bool array(Node& out, int depth) {
    // Checked before the bracket is consumed, so the error points at the bracket that goes one
    // level too deep. It also keeps the list index below in range.
    if (depth > kMaxDepth) return fail_peek("recursion limit exceeded");
    out.kind = NodeKind::kArray;
    // Deeper containers use deeper lists, so this one stays in place while the elements are read.
    std::vector<Node>& items = pending_elements.items[static_cast<std::size_t>(depth)];
    const bool ok = array_items(items, depth);
    // Runs on failure as well, so that a broken text leaves no elements behind for the thread's
    // next parse.
    settle(items, out.items);
    return ok;
  }

  bool array_items(std::vector<Node>& items, int depth) {
    ++pos_;
    skip_ws();
    // The empty array is settled here, because the loop below insists on a value first.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      // The element is read in place. The reference stays good during the nested read because
      // inner containers append to the lists of deeper levels.
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail_here("EOF while parsing a list");
      if (s_[pos_] == ']') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail_peek("expected `,` or `]`");
      ++pos_;
      skip_ws();
      // Looked for here so that "[1,]" is reported as a trailing comma and not as "expected value"
      // from the next round.
      if (pos_ < s_.size() && s_[pos_] == ']') return fail_peek("trailing comma");
    }
  }

  bool object(Node& out, int depth) {
    if (depth > kMaxDepth) return fail_peek("recursion limit exceeded");
    out.kind = NodeKind::kObject;
    // Arrays and objects have separate lists, but both follow the same depth rule and the same
    // settling on success or failure.
    std::vector<Member>& members = pending_elements.members[static_cast<std::size_t>(depth)];
    const bool ok = object_members(members, depth);
    settle(members, out.members);
    return ok;
  }

  bool object_members(std::vector<Member>& members, int depth) {
    ++pos_;
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (pos_ >= s_.size()) return fail_here("EOF while parsing an object");
      if (s_[pos_] != '"') return fail_peek("key must be a string");
      // Added without looking for an equal key, so duplicates stay in input order and Node::find
      // returns the earliest.
      members.emplace_back();
      Member& m = members.back();
      if (!string(m.key)) return false;
      // In {"ab":1} the closing quote is at offset 4, so key_end is 5.
      m.key_end = static_cast<std::uint32_t>(pos_);
      skip_ws();
      if (pos_ >= s_.size()) return fail_here("EOF while parsing an object");
      if (s_[pos_] != ':') return fail_peek("expected `:`");
      ++pos_;
      skip_ws();
      if (!value(m.value, depth)) return false;
      skip_ws();
      if (pos_ >= s_.size()) return fail_here("EOF while parsing an object");
      if (s_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (s_[pos_] != ',') return fail_peek("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') return fail_peek("trailing comma");
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  Document doc_;
  ReadError error_;
};

// Strings are copied into the nodes and the document keeps offsets only, so the text need not
// outlive the call.
std::expected<Document, ReadError> parse(std::string_view text) { return Parser(text).run(); }

// The Parser takes its own copy of pos, and pos is then overwritten with the stopping offset, on
// failure too. The size limit is checked only in run(), so the caller must keep offsets within 32
// bits; depth is the level of the enclosing container, 0 for none.
bool scan_value(std::string_view text, std::size_t& pos, int depth, Node& out) {
  return Parser(text, pos).scan_value(out, depth, pos);
}

// pos must be at the opening quote, which is stepped over without being looked at. Text is
// appended to out, and on failure out may keep the part decoded so far.
bool scan_string(std::string_view text, std::size_t& pos, std::string& out) {
  return Parser(text, pos).scan_string(out, pos);
}

namespace {
// Only the field that belongs to the node's kind is read. Recursion goes as deep as the tree,
// which parse() limits to kMaxDepth containers.
void write_node(Writer& w, const Node& n) {
  switch (n.kind) {
    case NodeKind::kNull:
      w.null();
      break;
    case NodeKind::kBool:
      w.boolean(n.boolean);
      break;
    case NodeKind::kUnsigned:
      w.uint(n.u);
      break;
    case NodeKind::kSigned:
      w.sint(n.i);
      break;
    case NodeKind::kFloat:
      w.f64(n.f);
      break;
    case NodeKind::kString:
      w.string(n.text);
      break;
    case NodeKind::kArray:
      w.begin_array();
      for (const Node& item : n.items) write_node(w, item);
      w.end_array();
      break;
    case NodeKind::kObject:
      w.begin_object();
      // Each key is written just before its value, in stored order, with repeated keys written
      // again.
      for (const Member& m : n.members) {
        w.key(m.key);
        write_node(w, m.value);
      }
      w.end_object();
      break;
  }
}
}  // namespace

// Builds the text from the stored values and not from the source span, so it works for any subtree
// and for nodes that never came from text. White space in the input is not reproduced.
std::string node_text(const Node& node) {
  Writer w;
  write_node(w, node);
  return w.take();
}

}  // namespace mirvak::kernel::json
