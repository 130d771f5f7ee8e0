// How each C++ type is written and read: built-in codecs plus the hook to declared schemas.
#pragma once

#include "kernel/json/fwd.hpp"
#include "kernel/json/reader.hpp"
#include "kernel/json/text_cursor.hpp"
#include "kernel/json/writer.hpp"

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace mirvak::kernel::json {

/// The runtime description of a record, union or enumeration (see record.hpp). Reads always target a
/// value that the caller has just default-constructed.
class Schema {
 public:
  virtual ~Schema() = default;
  virtual void write(Writer& w, const void* value) const = 0;
  virtual bool read(Reader& r, const Node& node, void* value) const = 0;
  /// Reads straight from the text (text_cursor.hpp); by default through a node and `read`.
  virtual DirectRead read_direct(TextCursor& c, void* value) const;
  /// The expectation text of type errors: "struct Message", "internally tagged enum CoreEvent", ...
  [[nodiscard]] virtual std::string_view expecting() const = 0;
  /// True only when `read` would surely fail on `node`, decided without reading it (an untagged
  /// union skips such alternatives). False means nothing.
  [[nodiscard]] virtual bool cannot_read(const Node& node) const {
    (void)node;
    return false;
  }
  /// As `cannot_read`, for an object with these keys (as written, without escapes).
  [[nodiscard]] virtual bool cannot_read_keys(std::span<const std::string_view> keys) const {
    (void)keys;
    return false;
  }
};

/// Types with a `json_schema(Tag<T>)` found by argument-dependent lookup (MIRVAK_JSON_DECLARE).
template <class T>
concept Declared = requires {
  { json_schema(Tag<T>{}) } -> std::convertible_to<const Schema&>;
};

/// Types that bring their own `json_write(Writer&, const T&)`, `json_read(Reader&, const Node&, T&)`
/// and `json_expecting(Tag<T>)` (for example an identifier type with its own text form).
template <class T>
concept Custom = requires(Writer& w, Reader& r, const Node& n, const T& c, T& m) {
  json_write(w, c);
  { json_read(r, n, m) } -> std::same_as<bool>;
  { json_expecting(Tag<T>{}) } -> std::convertible_to<std::string_view>;
};

template <class T, class = void>
struct Codec;  // Specialised below; a missing codec is a compile error naming T.

/// Reads a `T` straight from the text at the cursor: through its codec's `read_direct` when it has
/// one, else through a node and its `read`.
template <class T>
DirectRead read_direct(TextCursor& c, T& out);

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool read(Reader& r, const Node& n, std::string& out) {
    if (n.kind != NodeKind::kString) return r.invalid_type(n, "a string");
    out = n.text;
    return true;
  }
  static DirectRead read_direct(TextCursor& c, std::string& out) {
    if (c.peek() != '"') return DirectRead::kNoMatch;
    out.clear();
    return c.string(out) ? DirectRead::kRead : DirectRead::kGiveUp;
  }
  static std::string_view expecting() { return "a string"; }
  static bool is_empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool read(Reader& r, const Node& n, bool& out) {
    if (n.kind != NodeKind::kBool) return r.invalid_type(n, "a boolean");
    out = n.boolean;
    return true;
  }
  static std::string_view expecting() { return "a boolean"; }
  static bool is_empty(bool v) { return !v; }
};

namespace detail {
template <class I>
constexpr std::string_view int_name() {
  constexpr bool u = std::is_unsigned_v<I>;
  switch (sizeof(I)) {
    case 1:
      return u ? "u8" : "i8";
    case 2:
      return u ? "u16" : "i16";
    case 4:
      return u ? "u32" : "i32";
    default:
      return u ? "u64" : "i64";
  }
}
}  // namespace detail

/// Checked integers: a fraction (1.0) is a type error; a negative or too large whole number is an
/// invalid value ("invalid value: integer `4294967296`, expected u32").
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) struct Codec<I> {
  static void write(Writer& w, I v) {
    if constexpr (std::is_unsigned_v<I>)
      w.uint(v);
    else
      w.sint(v);
  }
  static bool read(Reader& r, const Node& n, I& out) {
    constexpr std::string_view name = detail::int_name<I>();
    if (n.kind == NodeKind::kUnsigned) {
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return r.invalid_value(n, name);
      out = static_cast<I>(n.u);
      return true;
    }
    if (n.kind == NodeKind::kSigned) {
      if constexpr (std::is_unsigned_v<I>) {
        return r.invalid_value(n, name);
      } else {
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) return r.invalid_value(n, name);
        out = static_cast<I>(n.i);
        return true;
      }
    }
    return r.invalid_type(n, name);
  }
  static std::string_view expecting() { return detail::int_name<I>(); }
  static bool is_empty(I v) { return v == 0; }
};

template <>
struct Codec<double> {
  static void write(Writer& w, double v) { w.f64(v); }
  static bool read(Reader& r, const Node& n, double& out) {
    if (n.kind == NodeKind::kFloat)
      out = n.f;
    else if (n.kind == NodeKind::kUnsigned)
      out = static_cast<double>(n.u);
    else if (n.kind == NodeKind::kSigned)
      out = static_cast<double>(n.i);
    else
      return r.invalid_type(n, "f64");
    return true;
  }
  static std::string_view expecting() { return "f64"; }
  static bool is_empty(double v) { return v == 0; }
};

/// f32 is written from its own shortest form (0.7f as 0.7), never widened first.
template <>
struct Codec<float> {
  static void write(Writer& w, float v) { w.f32(v); }
  static bool read(Reader& r, const Node& n, float& out) {
    double d = 0;
    if (n.kind != NodeKind::kFloat && n.kind != NodeKind::kUnsigned && n.kind != NodeKind::kSigned) {
      return r.invalid_type(n, "f32");
    }
    if (!Codec<double>::read(r, n, d)) return false;
    // Beyond the f32 range the conversion gives an infinity (a plain cast would be undefined).
    if (d > std::numeric_limits<float>::max())
      out = std::numeric_limits<float>::infinity();
    else if (d < -std::numeric_limits<float>::max())
      out = -std::numeric_limits<float>::infinity();
    else
      out = static_cast<float>(d);
    return true;
  }
  static std::string_view expecting() { return "f32"; }
  static bool is_empty(float v) { return v == 0; }
};

template <class V>
struct Codec<std::vector<V>> {
  static void write(Writer& w, const std::vector<V>& v) {
    w.begin_array();
    for (const V& item : v) Codec<V>::write(w, item);
    w.end_array();
  }
  static bool read(Reader& r, const Node& n, std::vector<V>& out) {
    if (n.kind != NodeKind::kArray) return r.invalid_type(n, "a sequence");
    out.clear();
    out.reserve(n.items.size());
    for (const Node& item : n.items) {
      out.emplace_back();
      if (!Codec<V>::read(r, item, out.back())) return false;
    }
    return true;
  }
  static DirectRead read_direct(TextCursor& c, std::vector<V>& out) {
    if (c.peek() != '[') return DirectRead::kNoMatch;
    if (!c.enter()) return DirectRead::kGiveUp;
    out.clear();
    for (bool closed = c.empty(']'); !closed;) {
      out.emplace_back();
      if (const DirectRead got = json::read_direct<V>(c, out.back()); got != DirectRead::kRead) return got;
      if (!c.next(']', closed)) return DirectRead::kGiveUp;
    }
    c.leave();
    return DirectRead::kRead;
  }
  static std::string_view expecting() { return "a sequence"; }
  static bool is_empty(const std::vector<V>& v) { return v.empty(); }
};

/// A map with text keys: written in key byte order; a repeated key keeps its last value.
template <class V>
struct Codec<std::map<std::string, V>> {
  static void write(Writer& w, const std::map<std::string, V>& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      Codec<V>::write(w, item);
    }
    w.end_object();
  }
  static bool read(Reader& r, const Node& n, std::map<std::string, V>& out) {
    if (n.kind != NodeKind::kObject) return r.invalid_type(n, "a map");
    out.clear();
    for (const Member& m : n.members) {
      V item{};
      if (!Codec<V>::read(r, m.value, item)) return false;
      out.insert_or_assign(m.key, std::move(item));
    }
    return true;
  }
  static DirectRead read_direct(TextCursor& c, std::map<std::string, V>& out) {
    if (c.peek() != '{') return DirectRead::kNoMatch;
    if (!c.enter()) return DirectRead::kGiveUp;
    out.clear();
    for (bool closed = c.empty('}'); !closed;) {
      std::string_view key;
      if (!c.key(key)) return DirectRead::kGiveUp;
      std::string name(key);
      V item{};
      if (const DirectRead got = json::read_direct<V>(c, item); got != DirectRead::kRead) return got;
      out.insert_or_assign(std::move(name), std::move(item));
      if (!c.next('}', closed)) return DirectRead::kGiveUp;
    }
    c.leave();
    return DirectRead::kRead;
  }
  static std::string_view expecting() { return "a map"; }
  static bool is_empty(const std::map<std::string, V>& v) { return v.empty(); }
};

/// An optional value inside a container: null <-> absent. (Optional record fields are handled by the
/// field declaration, which also decides whether an absent value is left out or written as null.)
template <class V>
struct Codec<std::optional<V>> {
  static void write(Writer& w, const std::optional<V>& v) {
    if (v)
      Codec<V>::write(w, *v);
    else
      w.null();
  }
  static bool read(Reader& r, const Node& n, std::optional<V>& out) {
    if (n.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return Codec<V>::read(r, n, *out);
  }
  static DirectRead read_direct(TextCursor& c, std::optional<V>& out) {
    if (c.peek() == 'n') {
      if (!c.null()) return DirectRead::kGiveUp;
      out.reset();
      return DirectRead::kRead;
    }
    out.emplace();
    return json::read_direct<V>(c, *out);
  }
  static std::string_view expecting() { return "option"; }
  static bool is_empty(const std::optional<V>& v) { return !v.has_value(); }
};

template <Declared T>
struct Codec<T> {
  static const Schema& schema() { return json_schema(Tag<T>{}); }
  static void write(Writer& w, const T& v) { schema().write(w, &v); }
  static bool read(Reader& r, const Node& n, T& out) { return schema().read(r, n, &out); }
  static DirectRead read_direct(TextCursor& c, T& out) { return schema().read_direct(c, &out); }
  static std::string_view expecting() { return schema().expecting(); }
};

template <Custom T>
requires(!Declared<T>) struct Codec<T> {
  static void write(Writer& w, const T& v) { json_write(w, v); }
  static bool read(Reader& r, const Node& n, T& out) { return json_read(r, n, out); }
  static std::string_view expecting() { return json_expecting(Tag<T>{}); }
};

template <class T>
DirectRead read_direct(TextCursor& c, T& out) {
  if constexpr (requires { Codec<T>::read_direct(c, out); }) {
    return Codec<T>::read_direct(c, out);
  } else {
    return read_via_node(c, [&](Reader& r, const Node& n) { return Codec<T>::read(r, n, out); });
  }
}

}  // namespace mirvak::kernel::json
