// Strict reading of TOML records: declared keys only, required keys present, exact types. A failure
// names the key path and the place, in the wording of the usual derive-style readers.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kernel::text::strict_toml {

/// Where and why reading stopped.
struct Failure {
  std::string message;
  std::string key_path;
  toml::source_position at{};
};
using Result = std::optional<Failure>;  ///< none: read

[[nodiscard]] std::string ticked(std::string_view s);
/// "`a`", "`a` or `b`", "one of `a`, `b`, `c`" ("no fields" when there is none).
[[nodiscard]] std::string listed(std::span<const std::string_view> names);
/// The value as a type error shows it: "string \"x\"", "integer `7`", "map", ...
[[nodiscard]] std::string describe(const toml::node& n);
[[nodiscard]] Failure fail(const toml::node& n, std::string message, std::string path);
[[nodiscard]] Failure invalid_type(const toml::node& n, std::string_view expected, std::string path);
[[nodiscard]] std::string join(const std::string& parent, std::string_view key);
/// "{message} for key `{path}` at line {} column {}", each tail only when known.
[[nodiscard]] std::string render(const Failure& f);

[[nodiscard]] Result read(const toml::node& n, std::string& out, const std::string& path);
[[nodiscard]] Result read(const toml::node& n, std::uint8_t& out, const std::string& path);
[[nodiscard]] Result read(const toml::node& n, std::uint32_t& out, const std::string& path);
[[nodiscard]] Result read(const toml::node& n, std::vector<std::string>& out, const std::string& path);

/// `n` as the table of record `name`.
[[nodiscard]] std::expected<const toml::table*, Failure> as_record(const toml::node& n, std::string_view name,
                                                                   const std::string& path);

/// Each element through `Reads::read`.
template <class Reads, class T>
[[nodiscard]] Result read_sequence(const toml::node& n, std::vector<T>& out, const std::string& path) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return invalid_type(n, "a sequence", path);
  for (std::size_t i = 0; i < arr->size(); ++i) {
    T item{};
    if (auto f = Reads::read(*arr->get(i), item, path + "[" + std::to_string(i) + "]")) return f;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

/// One table being read: refuses undeclared keys up front, then hands out declared ones. Values go
/// through `Reads::read`, so a file's own record readers are found without exporting them.
template <class Reads>
class Table {
 public:
  Table(const toml::table& table, std::span<const std::string_view> keys, std::string path)
      : table_(table), keys_(keys), path_(std::move(path)) {}

  [[nodiscard]] Result check_keys() const {
    for (const auto& [k, v] : table_) {
      bool declared = false;
      for (auto key : keys_) declared = declared || key == k.str();
      if (!declared) {
        return fail(v, "unknown field " + ticked(k.str()) + ", expected " + listed(keys_), join(path_, k.str()));
      }
    }
    return std::nullopt;
  }

  template <class T>
  [[nodiscard]] Result required(std::string_view key, T& out) const {
    const toml::node* n = table_.get(key);
    if (n == nullptr) return fail(table_, "missing field " + ticked(key), path_);
    return Reads::read(*n, out, join(path_, key));
  }

  template <class T>
  [[nodiscard]] Result optional(std::string_view key, std::optional<T>& out) const {
    const toml::node* n = table_.get(key);
    if (n == nullptr) return std::nullopt;
    T value{};
    if (auto f = Reads::read(*n, value, join(path_, key))) return f;
    out = std::move(value);
    return std::nullopt;
  }

  template <class T>
  [[nodiscard]] Result defaulted(std::string_view key, T& out) const {
    const toml::node* n = table_.get(key);
    return n == nullptr ? std::nullopt : Reads::read(*n, out, join(path_, key));
  }

 private:
  const toml::table& table_;
  std::span<const std::string_view> keys_;
  std::string path_;
};

}  // namespace mirvak::kernel::text::strict_toml

/// Returns the failure of `expr`, if any.
#define MIRVAK_TOML_TRY(expr) \
  if (auto failure_ = (expr)) return failure_
