// The scanning steps of the direct readers.
#include "kernel/json/text_cursor.hpp"

#include "kernel/json/plain_bytes.hpp"

#include <cstring>

namespace mirvak::kernel::json {

namespace {
// The parser refuses the 128th level of nesting.
constexpr int kNestingLimit = 127;
}  // namespace

// The caller must already stand on the opening bracket, since one byte is skipped unseen. Depth
// goes up even when the answer is false: the 127th open container passes, the 128th is refused.
bool TextCursor::enter() {
  ++pos_;
  return ++depth_ <= kNestingLimit;
}

bool TextCursor::next(char close, bool& closed) {
  skip_ws();
  if (pos_ >= s_.size()) return false;
  if (s_[pos_] == close) {
    ++pos_;
    closed = true;
    return true;
  }
  if (s_[pos_] != ',') return false;
  ++pos_;
  closed = false;
  // The peek also moves past white space, so the cursor stands on the next element. "[1,]" is
  // refused here, but a text ending after the comma passes, and reading the element has to fail
  // instead.
  return peek() != close;
}

bool TextCursor::empty(char close) {
  if (peek() != close) return false;
  ++pos_;
  return true;
}

std::size_t TextCursor::plain_string_length() const {
  const std::string_view rest = s_.substr(pos_ + 1);
  const std::size_t n = plain_string_prefix(rest);
  // The cursor must be on the opening quote. For "abc" the count is 3, and callers then advance by
  // n + 2 = 5 to cover both quotes.
  return n < rest.size() && rest[n] == '"' ? n : std::string_view::npos;
}

bool TextCursor::string(std::string& out) {
  // Most strings are plain bytes, which are their own text: no decoding, no UTF-8 check.
  if (const std::size_t n = plain_string_length(); n != std::string_view::npos) {
    out.append(s_.data() + pos_ + 1, n);
    pos_ += n + 2;
    return true;
  }
  return scan_string(s_, pos_, out);
}

bool TextCursor::key(std::string_view& out) {
  if (peek() != '"') return false;
  if (const std::size_t n = plain_string_length(); n != std::string_view::npos) {
    out = s_.substr(pos_ + 1, n);
    pos_ += n + 2;
  } else {
    // Only a key that needs decoding uses this buffer; a plain key is a view into the text.
    // Clearing is needed because scan_string is given the same buffer for every such key, and it
    // ends the life of the previous decoded key.
    key_.clear();
    if (!scan_string(s_, pos_, key_)) return false;
    out = key_;
  }
  if (peek() != ':') return false;
  ++pos_;
  return true;
}

bool TextCursor::null() {
  // White space is not skipped here, so the cursor must already be on the value.
  if (s_.substr(pos_, 4) != "null") return false;
  pos_ += 4;
  return true;
}

bool TextCursor::skip_value() {
  Node discarded;
  return node(discarded);
}

bool TextCursor::peek_keys(std::span<std::string_view> room, std::size_t& count) const {
  count = 0;
  std::size_t p = pos_;
  const auto ws = [&] {
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\n' || s_[p] == '\t' || s_[p] == '\r')) ++p;
  };
  ws();
  if (p >= s_.size() || s_[p] != '{') return false;
  ++p;
  int depth = 1;
  while (p < s_.size()) {
    const char c = s_[p];
    if (c == '"') {
      const std::size_t start = p + 1;
      std::size_t close = start;
      while (true) {
        const void* q = std::memchr(s_.data() + close, '"', s_.size() - close);
        if (q == nullptr) return false;
        close = static_cast<std::size_t>(static_cast<const char*>(q) - s_.data());
        // A quote after an odd run of backslashes is escaped.
        std::size_t backslashes = 0;
        while (close - backslashes > start && s_[close - backslashes - 1] == '\\') ++backslashes;
        if (backslashes % 2 == 0) break;
        ++close;
      }
      p = close + 1;
      if (depth == 1) {
        ws();
        // At depth 1 a colon tells a key from a string value, which is followed by a comma or the
        // closing brace.
        if (p < s_.size() && s_[p] == ':') {
          const std::string_view key = s_.substr(start, close - start);
          // The room check comes before the store, so exactly room.size() keys fit and one more
          // gives up. A repeated key takes a place each time.
          if (key.find('\\') != std::string_view::npos || count == room.size()) return false;
          room[count++] = key;
        }
      }
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return true;
    }
    ++p;
  }
  return false;
}

}  // namespace mirvak::kernel::json
