// Value trees: conversion between nodes and nlohmann::json, and their canonical text.
#include "kernel/json/value_tree.hpp"

namespace mirvak::kernel::json {

// Recurses once per nesting level. Object members come out in the order nlohmann::json keeps them,
// which is sorted by key, so {"b":1,"a":2} is written with "a" first.
void write_value(Writer& w, const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    // Discarded and binary values have no JSON form, so they become null instead of failing.
    case T::null:
    case T::discarded:
    case T::binary:
      w.null();
      break;
    case T::boolean:
      w.boolean(v.get<bool>());
      break;
    case T::number_unsigned:
      w.uint(v.get<std::uint64_t>());
      break;
    case T::number_integer:
      w.sint(v.get<std::int64_t>());
      break;
    case T::number_float:
      w.f64(v.get<double>());
      break;
    case T::string:
      w.string(v.get_ref<const std::string&>());
      break;
    case T::array:
      w.begin_array();
      for (const auto& item : v) write_value(w, item);
      w.end_array();
      break;
    case T::object:
      w.begin_object();
      for (const auto& [k, item] : v.items()) {
        w.key(k);
        write_value(w, item);
      }
      w.end_object();
      break;
  }
}

std::expected<std::string, WriteError> value_text(const nlohmann::json& value) {
  Writer w;
  write_value(w, value);
  // Asked once after the whole tree is written: one bad string at any depth turns the entire
  // result into an error, and no partial text is returned.
  if (w.saw_invalid_utf8()) return std::unexpected(invalid_utf8_error());
  return w.take();
}

nlohmann::json node_to_value(const Node& n) {
  switch (n.kind) {
    case NodeKind::kNull:
      return nullptr;
    case NodeKind::kBool:
      return n.boolean;
    case NodeKind::kUnsigned:
      return n.u;
    case NodeKind::kSigned:
      return n.i;
    case NodeKind::kFloat:
      return n.f;
    case NodeKind::kString:
      return n.text;
    case NodeKind::kArray: {
      // Starting from an explicit array keeps an empty one as [], where a default-constructed
      // value would be null. The object case does the same.
      nlohmann::json out = nlohmann::json::array();
      for (const Node& item : n.items) out.push_back(node_to_value(item));
      return out;
    }
    case NodeKind::kObject: {
      nlohmann::json out = nlohmann::json::object();
      // Assigning by key lets the last duplicate win: {"a":1,"a":2} becomes {"a":2}. The order of
      // the members in the node is lost too.
      for (const Member& m : n.members) out[m.key] = node_to_value(m.value);
      return out;
    }
  }
  return nullptr;
}

Node value_to_node(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  Node n;
  switch (v.type()) {
    case T::null:
    case T::discarded:
    case T::binary:
      break;
    case T::boolean:
      n.kind = NodeKind::kBool;
      n.boolean = v.get<bool>();
      break;
    case T::number_unsigned:
      n.kind = NodeKind::kUnsigned;
      n.u = v.get<std::uint64_t>();
      break;
    case T::number_integer: {
      const auto i = v.get<std::int64_t>();
      // nlohmann::json may hold a non-negative number as signed, for example one built from an
      // int. Such a 5 becomes kUnsigned and only negatives such as -5 become kSigned, so equal
      // numbers get the same kind whichever way they were stored.
      if (i >= 0) {
        n.kind = NodeKind::kUnsigned;
        n.u = static_cast<std::uint64_t>(i);
      } else {
        n.kind = NodeKind::kSigned;
        n.i = i;
      }
      break;
    }
    case T::number_float:
      n.kind = NodeKind::kFloat;
      n.f = v.get<double>();
      break;
    case T::string:
      n.kind = NodeKind::kString;
      n.text = v.get<std::string>();
      break;
    case T::array:
      n.kind = NodeKind::kArray;
      n.items.reserve(v.size());
      for (const auto& item : v) n.items.push_back(value_to_node(item));
      break;
    case T::object:
      n.kind = NodeKind::kObject;
      n.members.reserve(v.size());
      for (const auto& [k, item] : v.items()) n.members.push_back(Member{k, 0, value_to_node(item)});
      break;
  }
  return n;
}

// Accepts every node and never reports an error. The result does not keep the kind: null and ""
// both give empty text, and the string "5" and the number 5 both give 5, as a string is stored
// without quotes.
bool read_text_or_json(Reader&, const Node& n, std::string& out) {
  if (n.is_null()) {
    out.clear();
  } else if (n.is_string()) {
    out = n.text;
  } else {
    // Parsed text is valid UTF-8, so the writer's lossy path never changes anything here.
    Writer w;
    // Going through nlohmann::json sorts the keys and drops earlier duplicates, so the stored text
    // can differ from what was read.
    write_value(w, node_to_value(n));
    out = w.take();
  }
  return true;
}

std::expected<nlohmann::json, ReadError> parse_value(std::string_view text) {
  auto doc = parse(text);
  // A parse error is handed on unchanged; the conversion after it cannot report one.
  if (!doc) return std::unexpected(std::move(doc.error()));
  return node_to_value(doc->root);
}

}  // namespace mirvak::kernel::json
