// Reading typed values straight from JSON text, without building the node tree first. Such a reader
// only has to decide whether the value reads and what it reads as; every failure is settled again by
// the tree reader, which owns the error texts and positions.
#pragma once

#include "kernel/json/document.hpp"
#include "kernel/json/reader.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mirvak::kernel::json {

/// The parser's pieces for readers that scan the text themselves: each reads one value (or string) of
/// `text` at `pos`, moves `pos` past it and returns false on a syntax error. `depth` is the nesting of
/// the containers around the value, as the parser counts it.
[[nodiscard]] bool scan_value(std::string_view text, std::size_t& pos, int depth, Node& out);
[[nodiscard]] bool scan_string(std::string_view text, std::size_t& pos, std::string& out);

/// How a direct read ended.
enum class DirectRead : std::uint8_t {
  kRead,     // read, exactly as the tree reader reads it
  kNoMatch,  // the tree reader surely fails here too, when the text is well-formed
  kGiveUp,   // a syntax error, or a form left to the tree reader: read the whole text that way
};

/// A position in a JSON text with the scanning steps the direct readers need. A step that finds a
/// syntax error returns false and the read gives up.
class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : s_(text) {}

  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\t' || s_[pos_] == '\r')) ++pos_;
  }
  /// The next byte after white space, or 0 at the end.
  [[nodiscard]] char peek() {
    skip_ws();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  /// A place to come back to when a reading that was tried does not match.
  struct Mark {
    std::size_t pos;
    int depth;
  };
  [[nodiscard]] Mark mark() const { return {pos_, depth_}; }
  void rewind(Mark m) {
    pos_ = m.pos;
    depth_ = m.depth;
  }
  [[nodiscard]] bool at_end() {
    skip_ws();
    return pos_ == s_.size();
  }

  /// Opens the container at the cursor ('{' or '['); false past the parser's nesting limit.
  [[nodiscard]] bool enter();
  void leave() { --depth_; }
  /// After an element: true with `closed` set at the closing `close`, true at a comma followed by
  /// another element; false on anything else (a trailing comma included).
  [[nodiscard]] bool next(char close, bool& closed);
  /// True (and consumed) when the open container is closed right away.
  [[nodiscard]] bool empty(char close);
  /// An object key and its colon; the key is held until the next key is read.
  [[nodiscard]] bool key(std::string_view& out);
  /// The string at the cursor, appended to `out`.
  [[nodiscard]] bool string(std::string& out);
  /// `null` at the cursor: true and consumed. (Anything else starting with 'n' is a syntax error.)
  [[nodiscard]] bool null();
  /// Any value as a node (and so fully checked).
  [[nodiscard]] bool node(Node& out) {
    skip_ws();
    return scan_value(s_, pos_, depth_, out);
  }
  /// Checks and passes over a value.
  [[nodiscard]] bool skip_value();
  /// The keys of the object at the cursor as they are written, without checking the text or moving the
  /// cursor: exact for well-formed text. False when that is not simple to tell (an escape in a key, more
  /// keys than `room` holds, a text that is surely malformed).
  [[nodiscard]] bool peek_keys(std::span<std::string_view> room, std::size_t& count) const;

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  /// The length of the string's text from `pos_ + 1` when it holds only plain bytes (printable ASCII,
  /// no escape) and ends there; else npos.
  [[nodiscard]] std::size_t plain_string_length() const;

  std::string key_;
};

/// Reads the value at the cursor as a node and hands it to a tree reader `read(Reader&, const Node&)`:
/// the direct read of forms that have no reader of their own.
template <class Read>
DirectRead read_via_node(TextCursor& c, Read&& read) {
  Node node;
  if (!c.node(node)) return DirectRead::kGiveUp;
  Reader trial;
  return read(trial, static_cast<const Node&>(node)) ? DirectRead::kRead : DirectRead::kNoMatch;
}

}  // namespace mirvak::kernel::json
