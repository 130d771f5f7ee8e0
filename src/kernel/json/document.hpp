// A parsed JSON text that keeps what the strict readers need and a value tree drops: members in input
// order (duplicates included) and the byte span of every value for error positions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kernel::json {

/// A reading failure. `message` is the full text, including the " at line L column C" suffix when the
/// input was JSON text; `line` and `column` are 0 when there is no position (value-tree input).
struct ReadError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
};

enum class NodeKind : std::uint8_t { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };

struct Member;

/// One JSON value. Non-negative integers are kUnsigned, negative ones that fit i64 are kSigned, every
/// other number (fraction, exponent, or out of the integer ranges) is kFloat, as the stored formats'
/// original reader classified them.
struct Node {
  NodeKind kind = NodeKind::kNull;
  bool boolean = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string text;             // kString
  std::vector<Node> items;      // kArray
  std::vector<Member> members;  // kObject, in input order, duplicates kept
  // Byte span [begin, end) in the source text; both 0 for nodes that did not come from text.
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

  [[nodiscard]] bool is_null() const { return kind == NodeKind::kNull; }
  [[nodiscard]] bool is_string() const { return kind == NodeKind::kString; }
  [[nodiscard]] bool is_object() const { return kind == NodeKind::kObject; }
  [[nodiscard]] bool is_array() const { return kind == NodeKind::kArray; }
  [[nodiscard]] bool is_number() const {
    return kind == NodeKind::kUnsigned || kind == NodeKind::kSigned || kind == NodeKind::kFloat;
  }
  /// The first member named `key`, or nullptr.
  [[nodiscard]] const Node* find(std::string_view key) const;
};

struct Member {
  std::string key;
  std::uint32_t key_end = 0;  // offset just past the key's closing quote
  Node value;
};

/// A parsed text: the root value plus what is needed to turn offsets into line and column.
class Document {
 public:
  Node root;

  /// Position of an error found after `consumed` bytes were read: line (1-based) and column (bytes
  /// since the start of that line, so the last byte read is at that 1-based column).
  void position(std::uint32_t consumed, std::size_t& line, std::size_t& column) const;
  [[nodiscard]] bool has_text() const { return has_text_; }

 private:
  friend class Parser;
  std::vector<std::uint32_t> newlines_;  // offsets of every '\n'
  bool has_text_ = false;
};

/// Parses one JSON value (surrounding white space allowed). Syntax errors use the wording of the stored
/// formats' original reader ("expected value", "EOF while parsing an object", "trailing characters",
/// "invalid unicode code point" for ill-formed UTF-8 in a string, ...) with the position suffix.
/// Nesting deeper than 128 fails with "recursion limit exceeded". Texts above 4 GiB are refused.
[[nodiscard]] std::expected<Document, ReadError> parse(std::string_view text);

/// Canonical compact text of a node tree, in member input order (duplicates included). For records use
/// the record writer; for value trees use `write_value` (keys sorted).
[[nodiscard]] std::string node_text(const Node& node);

}  // namespace mirvak::kernel::json
