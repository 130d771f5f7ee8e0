/*
 * Turns toml++ nodes into C++ values without converting between types, and words the failure when
 * a node does not fit. The readers check the node's type first; a mismatch goes through
 * `invalid_type` to `fail`, which adds the key path and the node's source position. An empty
 * `Result` means success, so a caller hands the first failure up as it is, and `render` makes one
 * line of it.
 */
#include "kernel/text/strict_toml.hpp"

#include <limits>
#include <sstream>

#include "kernel/error/error.hpp"

namespace mirvak::kernel::text::strict_toml {

namespace {

template <class U>
Result read_unsigned(const toml::node& n, U& out, std::string_view type_name, const std::string& path) {
  if (!n.is_integer()) return invalid_type(n, type_name, path);
  auto v = *n.value_exact<std::int64_t>();
  // The limit is compared as unsigned 64-bit: for a u8, 255 passes and 256 fails. The sign needs
  // its own test, as a negative value cast to a 64-bit `U` would wrap and fit.
  if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max()) {
    return fail(n, "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(type_name), path);
  }
  out = static_cast<U>(v);
  return std::nullopt;
}

}  // namespace

std::string ticked(std::string_view s) { return "`" + std::string(s) + "`"; }

std::string listed(std::span<const std::string_view> names) {
  if (names.empty()) return "no fields";
  if (names.size() == 1) return ticked(names[0]);
  if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += ticked(names[i]);
  }
  return out;
}

// Each case label fixes the node's type, so `value_exact` holds a value there and is dereferenced
// untested.
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string:
      return "string " + kernel::error::debug_quote(*n.value_exact<std::string>());
    case toml::node_type::integer:
      return "integer `" + std::to_string(*n.value_exact<std::int64_t>()) + "`";
    case toml::node_type::floating_point: {
      std::ostringstream s;
      // A stream's default precision keeps six significant digits, so 3.14159265 shows as 3.14159
      // and 1.0 as 1.
      s << *n.value_exact<double>();
      return "floating point `" + s.str() + "`";
    }
    case toml::node_type::boolean:
      return std::string("boolean `") + (*n.value_exact<bool>() ? "true" : "false") + "`";
    case toml::node_type::table:
      return "map";
    case toml::node_type::array:
      return "sequence";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      return "nothing";
  }
  return "value";
}

Failure fail(const toml::node& n, std::string message, std::string path) {
  return Failure{std::move(message), std::move(path), n.source().begin};
}

Failure invalid_type(const toml::node& n, std::string_view expected, std::string path) {
  return fail(n, "invalid type: " + describe(n) + ", expected " + std::string(expected), std::move(path));
}

std::string join(const std::string& parent, std::string_view key) {
  // A top-level key has no parent and gets no leading dot; below it, "a" and "b" give "a.b".
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

std::string render(const Failure& f) {
  std::string out = f.message;
  if (!f.key_path.empty()) out += " for key `" + f.key_path + "`";
  if (f.at.line != 0) out += " at line " + std::to_string(f.at.line) + " column " + std::to_string(f.at.column);
  return out;
}

Result read(const toml::node& n, std::string& out, const std::string& path) {
  if (!n.is_string()) return invalid_type(n, "a string", path);
  out = *n.value_exact<std::string>();
  return std::nullopt;
}

Result read(const toml::node& n, std::uint8_t& out, const std::string& path) {
  return read_unsigned(n, out, "u8", path);
}

Result read(const toml::node& n, std::uint32_t& out, const std::string& path) {
  return read_unsigned(n, out, "u32", path);
}

// Appends to `out` without clearing it, and elements read before a failure stay there.
Result read(const toml::node& n, std::vector<std::string>& out, const std::string& path) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return invalid_type(n, "a sequence", path);
  for (std::size_t i = 0; i < arr->size(); ++i) {
    std::string s;
    // The index counts from 0: a bad third element of `names` is reported as `names[2]`.
    if (auto f = read(*arr->get(i), s, path + "[" + std::to_string(i) + "]")) return f;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

// The returned pointer borrows from `n` and is valid only as long as that node.
std::expected<const toml::table*, Failure> as_record(const toml::node& n, std::string_view name,
                                                     const std::string& path) {
  if (const auto* t = n.as_table()) return t;
  return std::unexpected(invalid_type(n, "struct " + std::string(name), path));
}

}  // namespace mirvak::kernel::text::strict_toml
