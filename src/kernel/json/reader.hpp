// Reading context: collects the first error in the stored formats' reader wording, with the position
// suffix when the input was text.
#pragma once

#include "kernel/json/document.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirvak::kernel::json {

/// How a value that did not fit is named in error texts: "integer `5`", "floating point `1.5`",
/// "string \"x\"", "boolean `true`", "null", "sequence", "map".
[[nodiscard]] std::string describe(const Node& node);

/// The debug form of a string in error texts: quotes, and escapes for quote, backslash and controls
/// ("\u{7f}" for the others).
[[nodiscard]] std::string debug_string(std::string_view s);

/// A list of names in the wording of the original reader: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string one_of(std::span<const std::string_view> names);

/// Collects the first error of a read. Every failing helper returns false, so readers can write
/// `return r.invalid_type(node, "a string");`. When the nodes come from a parsed text the messages end
/// with " at line L column C", placed as the original reader placed it: at the last byte of the
/// offending scalar or key, just before an offending array or object, and at the closing bracket for
/// errors about a whole object or array (missing field, invalid length).
class Reader {
 public:
  explicit Reader(const Document* doc = nullptr) : doc_(doc) {}

  bool fail(std::string message, std::uint32_t consumed);
  bool custom(std::string message, const Node& at) { return fail(std::move(message), at.end); }
  bool invalid_type(const Node& node, std::string_view expected);
  bool invalid_value(const Node& node, std::string_view expected);
  bool invalid_length(std::size_t length, std::string_view expected, const Node& container);
  bool missing_field(std::string_view key, const Node& object);
  bool duplicate_field(std::string_view key, const Member& member);
  bool unknown_field(std::string_view key, std::span<const std::string_view> expected, const Member& member);
  bool unknown_variant(std::string_view name, std::span<const std::string_view> expected, const Node& node) {
    return unknown_variant(name, expected, node.end);
  }
  bool unknown_variant(std::string_view name, std::span<const std::string_view> expected, std::uint32_t consumed);

  [[nodiscard]] bool failed() const { return error_.has_value(); }
  [[nodiscard]] const ReadError& error() const { return *error_; }
  [[nodiscard]] ReadError take_error() { return std::move(*error_); }
  [[nodiscard]] const Document* document() const { return doc_; }

 private:
  const Document* doc_;
  std::optional<ReadError> error_;
};

}  // namespace mirvak::kernel::json
