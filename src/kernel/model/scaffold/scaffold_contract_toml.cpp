// Strict TOML reading of the scaffold contract: declared keys only, required keys present, exact types.
#include "kernel/model/scaffold/scaffold_contract.hpp"

#include "kernel/error/error.hpp"
#include "kernel/text/toml_reader.hpp"

#include <toml++/toml.h>

#include <array>
#include <limits>
#include <span>
#include <sstream>

namespace mirvak::kernel::model::scaffold {

using kernel::error::Error;

namespace {

// `read_enum` turns a position in this array into an enumerator, so the order must follow the
// enumerator values. Taking the names from the function keeps the accepted spelling equal to the
// one used elsewhere.
const std::array<std::string_view, 3> kPurposes{
    scaffold_operation_purpose_name(ScaffoldOperationPurpose::Prepare),
    scaffold_operation_purpose_name(ScaffoldOperationPurpose::Check),
    scaffold_operation_purpose_name(ScaffoldOperationPurpose::Serve)};
// Used in both directions: `read_enum` maps a name to its index, and `scaffold_asset_role_name`
// maps a role back to its name. "source" sits at index 1, so it stands for the role with value 1;
// reordering would change both directions at once.
constexpr std::array<std::string_view, 4> kRoles{"instruction", "source", "configuration", "acceptance"};
constexpr std::array<std::string_view, 2> kMutabilities{"mutable", "immutable"};

// Where and why reading stopped.
struct Failure {
  // Holds the reason alone; `render` adds the key path and the position.
  std::string message;
  // Empty for a failure on the root table itself, in which case `render` names no key.
  std::string key_path;
  toml::source_position at{};
};
using Result = std::optional<Failure>;  // nullopt: read

std::string ticked(std::string_view s) { return "`" + std::string(s) + "`"; }

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string listed(std::span<const std::string_view> names) {
  if (names.size() == 1) return ticked(names[0]);
  if (names.size() == 2) return ticked(names[0]) + " or " + ticked(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += ticked(names[i]);
  }
  return out;
}

// Scalars are shown with their value, while tables, arrays and dates are named by kind only. Each
// dereference relies on its case label, because `value_exact` yields a value only for exactly that
// node type.
std::string describe(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string " + kernel::error::debug_quote(*n.value_exact<std::string>());
    case toml::node_type::integer: return "integer `" + std::to_string(*n.value_exact<std::int64_t>()) + "`";
    case toml::node_type::floating_point: {
      // Default stream formatting keeps six significant digits, so 3.14159265 is reported as
      // 3.14159 and 2.0 as 2.
      std::ostringstream s;
      s << *n.value_exact<double>();
      return "floating point `" + s.str() + "`";
    }
    case toml::node_type::boolean: return std::string("boolean `") + (*n.value_exact<bool>() ? "true" : "false") + "`";
    case toml::node_type::table: return "map";
    case toml::node_type::array: return "sequence";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::none: return "nothing";
  }
  return "value";
}

// The position is the start of `n`, so callers pass the offending value, or the enclosing table
// when there is no value to point at.
Failure fail(const toml::node& n, std::string message, const std::string& path) {
  return Failure{std::move(message), path, n.source().begin};
}

// For `contract_id = 7` the message is "invalid type: integer `7`, expected a string".
Failure invalid_type(const toml::node& n, std::string_view expected, const std::string& path) {
  return fail(n, "invalid type: " + describe(n) + ", expected " + std::string(expected), path);
}

// The root has an empty path, so its keys get no leading dot: "" and "assets" give "assets", while
// "assets[2]" and "role" give "assets[2].role".
std::string join(const std::string& parent, std::string_view key) {
  return parent.empty() ? std::string(key) : parent + "." + std::string(key);
}

// The `read` overloads are chosen by the type of `out`, which lets the `Table` templates handle
// any declared field type. No conversion takes place: a number is refused where a string is
// expected.
Result read(const toml::node& n, std::string& out, const std::string& path) {
  if (!n.is_string()) return invalid_type(n, "a string", path);
  out = *n.value_exact<std::string>();
  return std::nullopt;
}

Result read(const toml::node& n, std::uint8_t& out, const std::string& path) {
  if (!n.is_integer()) return invalid_type(n, "u8", path);
  auto v = *n.value_exact<std::int64_t>();
  // The range is tested on the 64-bit value before narrowing; otherwise 256 would be stored as 0
  // and -1 as 255.
  if (v < 0 || v > std::numeric_limits<std::uint8_t>::max()) {
    return fail(n, "invalid value: integer `" + std::to_string(v) + "`, expected u8", path);
  }
  out = static_cast<std::uint8_t>(v);
  return std::nullopt;
}

// Appends to `out` without clearing it, so callers pass an empty vector. After a failure the
// elements read so far remain in it.
Result read(const toml::node& n, std::vector<std::string>& out, const std::string& path) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return invalid_type(n, "a sequence", path);
  for (std::size_t i = 0; i < arr->size(); ++i) {
    std::string s;
    // Indexes in paths count from zero: a bad second argument is reported at "argv[1]".
    if (auto f = read(*arr->get(i), s, path + "[" + std::to_string(i) + "]")) return f;
    out.push_back(std::move(s));
  }
  return std::nullopt;
}

// An enumeration written as one of `names`, stored as the name's index.
template <class E, std::size_t N>
Result read_enum(const toml::node& n, E& out, const std::array<std::string_view, N>& names, const std::string& path) {
  if (!n.is_string()) return invalid_type(n, "a string", path);
  const std::string text = *n.value_exact<std::string>();
  for (std::size_t i = 0; i < N; ++i) {
    // The comparison is exact, so "Source" does not match "source".
    if (names[i] == text) {
      out = static_cast<E>(i);
      return std::nullopt;
    }
  }
  return fail(n, "unknown variant " + ticked(text) + ", expected " + listed(names), path);
}

// The enum overloads only bind a type to its name table, so that `Table::required` can read an
// enum like any other field.
Result read(const toml::node& n, ScaffoldOperationPurpose& out, const std::string& path) {
  return read_enum(n, out, kPurposes, path);
}
Result read(const toml::node& n, ScaffoldAssetRole& out, const std::string& path) {
  return read_enum(n, out, kRoles, path);
}
Result read(const toml::node& n, ScaffoldAssetMutability& out, const std::string& path) {
  return read_enum(n, out, kMutabilities, path);
}

// Declared ahead so that every table reader sees every overload.
Result read(const toml::node& n, ScaffoldOperation& out, const std::string& path);
Result read(const toml::node& n, ScaffoldAsset& out, const std::string& path);
Result read(const toml::node& n, ScaffoldWorkset& out, const std::string& path);
template <class T>
Result read(const toml::node& n, std::vector<T>& out, const std::string& path);

// One table being read: refuses undeclared keys up front, then hands out declared ones.
class Table {
 public:
  // Only the path is owned. The table and the key array are referenced, so both must outlive this
  // object; the readers pass static arrays and nodes of the parsed tree.
  Table(const toml::table& table, std::span<const std::string_view> keys, std::string path)
      : table_(table), keys_(keys), path_(std::move(path)) {}

  // The other methods do not look for undeclared keys, so each reader calls this first. That order
  // also gives the better message: a misspelt `mutabilty` is reported as an unknown field rather
  // than as a missing `mutability`.
  [[nodiscard]] Result check_keys() const {
    for (const auto& [k, v] : table_) {
      bool declared = false;
      for (auto key : keys_) declared = declared || key == k.str();
      if (!declared) return fail(v, "unknown field " + ticked(k.str()) + ", expected " + listed(keys_), join(path_, k.str()));
    }
    return std::nullopt;
  }

  template <class T>
  [[nodiscard]] Result required(std::string_view key, T& out) const {
    const toml::node* n = table_.get(key);
    // An absent key has no node, so the failure points at the enclosing table and its path, for
    // example "missing field `role` for key `assets[2]`".
    if (n == nullptr) return fail(table_, "missing field " + ticked(key), path_);
    return read(*n, out, join(path_, key));
  }

  template <class T>
  [[nodiscard]] Result optional(std::string_view key, std::optional<T>& out) const {
    const toml::node* n = table_.get(key);
    if (n == nullptr) return std::nullopt;
    // Reads into a local first, so `out` stays unset both when the key is absent and when its
    // value is refused.
    T value{};
    if (auto f = read(*n, value, join(path_, key))) return f;
    out = std::move(value);
    return std::nullopt;
  }

  template <class T>
  [[nodiscard]] Result defaulted(std::string_view key, T& out) const {
    // An absent key leaves `out` as the caller initialised it.
    const toml::node* n = table_.get(key);
    return n == nullptr ? std::nullopt : read(*n, out, join(path_, key));
  }

 private:
  const toml::table& table_;
  std::span<const std::string_view> keys_;
  std::string path_;
};

// Opens `n` as the table of record `name`.
std::expected<const toml::table*, Failure> as_record(const toml::node& n, std::string_view name,
                                                     const std::string& path) {
  // The pointer refers into the parsed tree and owns nothing, so the tree must stay alive while
  // the record is read.
  if (const auto* t = n.as_table()) return t;
  return std::unexpected(invalid_type(n, "struct " + std::string(name), path));
}

// Returns the first failure from the enclosing reader, which must return `Result`. `failure_`
// lives only within the `if`, so the macro can be repeated in one function. It expands to a bare
// `if`, so an `else` must not follow it.
#define MIRVAK_TRY(expr)                  \
  if (auto failure_ = (expr)) return failure_

// All four keys are required. Fields are read in the order written, so of several missing keys the
// first in that order is reported.
Result read(const toml::node& n, ScaffoldOperation& out, const std::string& path) {
  static constexpr std::array<std::string_view, 4> kKeys{"id", "purpose", "argv", "working_directory"};
  auto t = as_record(n, "ScaffoldOperation", path);
  if (!t) return t.error();
  Table table(**t, kKeys, path);
  MIRVAK_TRY(table.check_keys());
  MIRVAK_TRY(table.required("id", out.id));
  MIRVAK_TRY(table.required("purpose", out.purpose));
  MIRVAK_TRY(table.required("argv", out.argv));
  return table.required("working_directory", out.working_directory);
}

Result read(const toml::node& n, ScaffoldAsset& out, const std::string& path) {
  static constexpr std::array<std::string_view, 4> kKeys{"path", "role", "mutability", "sha256"};
  auto t = as_record(n, "ScaffoldAsset", path);
  if (!t) return t.error();
  Table table(**t, kKeys, path);
  MIRVAK_TRY(table.check_keys());
  MIRVAK_TRY(table.required("path", out.path));
  MIRVAK_TRY(table.required("role", out.role));
  MIRVAK_TRY(table.required("mutability", out.mutability));
  // The only key of an asset that may be left out. A present value just has to be a string at this
  // stage.
  return table.optional("sha256", out.sha256);
}

Result read(const toml::node& n, ScaffoldWorkset& out, const std::string& path) {
  static constexpr std::array<std::string_view, 3> kKeys{"id", "read", "write"};
  auto t = as_record(n, "ScaffoldWorkset", path);
  if (!t) return t.error();
  Table table(**t, kKeys, path);
  MIRVAK_TRY(table.check_keys());
  MIRVAK_TRY(table.required("id", out.id));
  MIRVAK_TRY(table.required("read", out.read));
  return table.required("write", out.write);
}

template <class T>
Result read(const toml::node& n, std::vector<T>& out, const std::string& path) {
  const auto* arr = n.as_array();
  if (arr == nullptr) return invalid_type(n, "a sequence", path);
  for (std::size_t i = 0; i < arr->size(); ++i) {
    // A fresh item for each element keeps values of one record from leaking into the next, which
    // matters for fields that may be absent.
    T item{};
    if (auto f = read(*arr->get(i), item, path + "[" + std::to_string(i) + "]")) return f;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}

// The root reader passes an empty path, so top-level keys appear in messages without a prefix.
Result read_contract(const toml::table& root, ScaffoldContract& out) {
  static constexpr std::array<std::string_view, 6> kKeys{"schema_version", "contract_id", "instruction_paths",
                                                          "operations",     "assets",      "worksets"};
  Table table(root, kKeys, "");
  MIRVAK_TRY(table.check_keys());
  MIRVAK_TRY(table.required("schema_version", out.schema_version));
  MIRVAK_TRY(table.required("contract_id", out.contract_id));
  MIRVAK_TRY(table.required("instruction_paths", out.instruction_paths));
  MIRVAK_TRY(table.required("operations", out.operations));
  MIRVAK_TRY(table.required("assets", out.assets));
  // A contract without worksets is accepted and keeps the empty default, whereas `operations` and
  // `assets` must be written even if their arrays are empty.
  return table.defaulted("worksets", out.worksets);
}

#undef MIRVAK_TRY

std::string render(const Failure& f) {
  std::string out = f.message;
  if (!f.key_path.empty()) out += " for key `" + f.key_path + "`";
  if (f.at.line != 0) out += " at line " + std::to_string(f.at.line) + " column " + std::to_string(f.at.column);
  return out;
}

}  // namespace

// The value is used as an index with no range check, so it must be a declared enumerator.
std::string_view scaffold_asset_role_name(ScaffoldAssetRole role) { return kRoles[static_cast<std::size_t>(role)]; }

std::string_view scaffold_asset_mutability_name(ScaffoldAssetMutability mutability) {
  return kMutabilities[static_cast<std::size_t>(mutability)];
}

// Works in three stages, each needing the one before: TOML syntax, then keys and types, then the
// shape of the whole contract. A partly filled contract is dropped on failure and never returned.
std::expected<ScaffoldContract, Error> ScaffoldContract::from_toml(std::string_view text) {
  auto root = kernel::text::parse_toml(text);
  if (!root) return std::unexpected(Error::config("scaffold contract parse: " + root.error()));
  ScaffoldContract contract;
  if (auto f = read_contract(*root, contract)) {
    return std::unexpected(Error::config("scaffold contract parse: " + render(*f)));
  }
  // Shape errors are passed on unchanged, without the "scaffold contract parse: " prefix that
  // marks the two earlier stages.
  if (auto shape = contract.validate_shape(); !shape) return std::unexpected(std::move(shape.error()));
  return contract;
}

}  // namespace mirvak::kernel::model::scaffold
