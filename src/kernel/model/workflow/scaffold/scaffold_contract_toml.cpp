// Strict TOML reading of the scaffold contract: declared keys only, required keys present, exact types.
#include "kernel/model/workflow/scaffold/scaffold_contract.hpp"

#include "kernel/error/error.hpp"
#include "kernel/text/strict_toml.hpp"
#include "kernel/text/toml_reader.hpp"

#include <toml++/toml.h>

#include <array>

namespace mirvak::kernel::model::scaffold {

using kernel::error::Error;

namespace {

// Turns TOML text into a `ScaffoldContract` or a configuration error. `from_toml` parses the text,
// `read_contract` reads the root table, and each nested value comes back through `ContractReads`
// to the `read` overload for its type. A `Result` is empty on success and holds the failure
// otherwise, and the first failure ends the reading. Only a fully read contract goes on to
// `validate_shape`, so these readers judge keys and types and leave limits, repeats and patterns
// to it.
const std::array<std::string_view, 3> kPurposes{scaffold_operation_purpose_name(ScaffoldOperationPurpose::Prepare),
                                                scaffold_operation_purpose_name(ScaffoldOperationPurpose::Check),
                                                scaffold_operation_purpose_name(ScaffoldOperationPurpose::Serve)};
// The order must follow the enumerators of `ScaffoldAssetRole`, since reading and naming both
// convert between position and value: "configuration" at index 2 is `Configuration`. A new role
// needs its name at the matching place.
constexpr std::array<std::string_view, 4> kRoles{"instruction", "source", "configuration", "acceptance"};
constexpr std::array<std::string_view, 2> kMutabilities{"mutable", "immutable"};

namespace st = kernel::text::strict_toml;
using st::fail;
using st::Failure;
using st::invalid_type;
using st::listed;
using st::read;
using st::Result;
using st::ticked;

// An enumeration written as one of `names`, stored as the name's index.
template <class E, std::size_t N>
Result read_enum(const toml::node& n, E& out, const std::array<std::string_view, N>& names, const std::string& path) {
  // Must come before the next line, which dereferences the optional from `value_exact` without a
  // test.
  if (!n.is_string()) return invalid_type(n, "a string", path);
  const std::string text = *n.value_exact<std::string>();
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) {
      // The position becomes the enumerator, so `names` must be in declaration order with values
      // counting from 0. `out` is left untouched when no name matches.
      out = static_cast<E>(i);
      return std::nullopt;
    }
  }
  return fail(n, "unknown variant " + ticked(text) + ", expected " + listed(names), path);
}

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

// Hands the whole set of `read` overloads to the table and sequence templates as one type, because
// an overloaded function name cannot itself be a type argument.
struct ContractReads {
  template <class T>
  static Result read(const toml::node& n, T& out, const std::string& path) {
    // The qualified name is needed: a plain `read` would find this member and call itself.
    // Qualified lookup sees only what is declared above this point, so an overload for a new type
    // must be declared before the struct.
    return scaffold::read(n, out, path);
  }
};
using Table = st::Table<ContractReads>;

Result read(const toml::node& n, ScaffoldOperation& out, const std::string& path) {
  static constexpr std::array<std::string_view, 4> kKeys{"id", "purpose", "argv", "working_directory"};
  auto t = st::as_record(n, "ScaffoldOperation", path);
  if (!t) return t.error();
  Table table(**t, kKeys, path);
  // Comes before the required fields, so a misspelt key is reported as unknown and not as the
  // absence of the right one. A new field needs both an entry in `kKeys` and a line that reads it.
  MIRVAK_TOML_TRY(table.check_keys());
  MIRVAK_TOML_TRY(table.required("id", out.id));
  MIRVAK_TOML_TRY(table.required("purpose", out.purpose));
  MIRVAK_TOML_TRY(table.required("argv", out.argv));
  return table.required("working_directory", out.working_directory);
}

Result read(const toml::node& n, ScaffoldAsset& out, const std::string& path) {
  static constexpr std::array<std::string_view, 4> kKeys{"path", "role", "mutability", "sha256"};
  auto t = st::as_record(n, "ScaffoldAsset", path);
  if (!t) return t.error();
  Table table(**t, kKeys, path);
  MIRVAK_TOML_TRY(table.check_keys());
  MIRVAK_TOML_TRY(table.required("path", out.path));
  MIRVAK_TOML_TRY(table.required("role", out.role));
  MIRVAK_TOML_TRY(table.required("mutability", out.mutability));
  // May be absent here whatever the mutability; `validate_shape` then demands it for immutable
  // assets.
  return table.optional("sha256", out.sha256);
}

Result read(const toml::node& n, ScaffoldWorkset& out, const std::string& path) {
  static constexpr std::array<std::string_view, 3> kKeys{"id", "read", "write"};
  auto t = st::as_record(n, "ScaffoldWorkset", path);
  if (!t) return t.error();
  Table table(**t, kKeys, path);
  MIRVAK_TOML_TRY(table.check_keys());
  MIRVAK_TOML_TRY(table.required("id", out.id));
  // Both lists must be written out, even when one is empty, as in a read-only workset with "write
  // = []".
  MIRVAK_TOML_TRY(table.required("read", out.read));
  return table.required("write", out.write);
}

// One definition serves lists of strings and lists of tables, as the elements are read through
// `ContractReads` again.
template <class T>
Result read(const toml::node& n, std::vector<T>& out, const std::string& path) {
  return st::read_sequence<ContractReads>(n, out, path);
}

Result read_contract(const toml::table& root, ScaffoldContract& out) {
  static constexpr std::array<std::string_view, 6> kKeys{"schema_version", "contract_id", "instruction_paths",
                                                         "operations",     "assets",      "worksets"};
  // The root has an empty path, the starting point for the paths that the nested readers receive.
  Table table(root, kKeys, "");
  MIRVAK_TOML_TRY(table.check_keys());
  MIRVAK_TOML_TRY(table.required("schema_version", out.schema_version));
  MIRVAK_TOML_TRY(table.required("contract_id", out.contract_id));
  MIRVAK_TOML_TRY(table.required("instruction_paths", out.instruction_paths));
  MIRVAK_TOML_TRY(table.required("operations", out.operations));
  MIRVAK_TOML_TRY(table.required("assets", out.assets));
  // The one key of the root table that is not read as required.
  return table.defaulted("worksets", out.worksets);
}

}  // namespace

// The reverse of `read_enum` over the same table. The index is not checked, so `role` must be a
// declared enumerator. The view refers to a string literal and stays valid for the whole run.
std::string_view scaffold_asset_role_name(ScaffoldAssetRole role) { return kRoles[static_cast<std::size_t>(role)]; }

std::string_view scaffold_asset_mutability_name(ScaffoldAssetMutability mutability) {
  return kMutabilities[static_cast<std::size_t>(mutability)];
}

std::expected<ScaffoldContract, Error> ScaffoldContract::from_toml(std::string_view text) {
  auto root = kernel::text::parse_toml(text);
  if (!root) return std::unexpected(Error::config("scaffold contract parse: " + root.error()));
  ScaffoldContract contract;
  // A value here means failure, the opposite of the `std::expected` tests around it. The
  // half-filled contract is dropped.
  if (auto f = read_contract(*root, contract)) {
    return std::unexpected(Error::config("scaffold contract parse: " + st::render(*f)));
  }
  // Shape errors are passed on unchanged, without the "scaffold contract parse: " prefix of the
  // reading errors.
  if (auto shape = contract.validate_shape(); !shape) return std::unexpected(std::move(shape.error()));
  return contract;
}

}  // namespace mirvak::kernel::model::scaffold
