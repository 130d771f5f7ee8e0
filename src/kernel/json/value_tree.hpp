// Free-form JSON value trees (tool arguments, schemas, event args): nlohmann::json, whose objects are
// std::maps and so keep members sorted by key in byte order. Parse them with `parse_value`, never with
// nlohmann's own parser (different number classes, no position wording) and never into ordered_json.
#pragma once

#include "kernel/json/json.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

namespace mirvak::kernel::json {

/// Writes a value tree canonically: keys in byte order, numbers as integers or in the float layout of
/// writer.hpp. Strings that are not valid UTF-8 are written lossily and flagged on the writer.
void write_value(Writer& w, const nlohmann::json& value);

/// The canonical compact text of a value tree (the form its digests cover).
[[nodiscard]] std::expected<std::string, WriteError> value_text(const nlohmann::json& value);

/// A node tree as a value tree: a repeated key keeps its last value.
[[nodiscard]] nlohmann::json node_to_value(const Node& node);
/// A value tree as a node tree (no source positions).
[[nodiscard]] Node value_to_node(const nlohmann::json& value);

/// Parses JSON text into a value tree, with the same syntax rules and messages as `parse`.
[[nodiscard]] std::expected<nlohmann::json, ReadError> parse_value(std::string_view text);

/// Reads the "text or JSON" form of a text field: a string as it is, null as the empty text, any other
/// value as its canonical compact text (object keys in byte order). Use with `field_with`.
[[nodiscard]] bool read_text_or_json(Reader& r, const Node& n, std::string& out);

template <>
struct Codec<nlohmann::json> {
  static void write(Writer& w, const nlohmann::json& v) { write_value(w, v); }
  static bool read(Reader&, const Node& n, nlohmann::json& out) {
    out = node_to_value(n);
    return true;
  }
  static std::string_view expecting() { return "any valid JSON value"; }
};

/// Reads a `T` from a value tree (no position suffix).
template <class T>
[[nodiscard]] std::expected<T, ReadError> from_value(const nlohmann::json& value) {
  const Node node = value_to_node(value);
  return from_node<T>(node);
}

/// The value-tree form of `value` (its objects' keys then sort in byte order, as value trees do).
template <class T>
[[nodiscard]] std::expected<nlohmann::json, WriteError> to_value(const T& value) {
  auto text = to_json(value);
  if (!text) return std::unexpected(std::move(text.error()));
  auto tree = parse_value(*text);
  if (!tree) return std::unexpected(WriteError{tree.error().message});
  return std::move(*tree);
}

}  // namespace mirvak::kernel::json
