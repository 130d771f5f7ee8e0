// The project's scaffold contract ".mirvak/scaffold.toml": instruction files, declared operations,
// pinned assets and worksets, as read from TOML and checked for shape.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/json/fwd.hpp"
#include "kernel/model/workflow/scaffold/scaffold_operation_purpose.hpp"

namespace mirvak::kernel::model::scaffold {

/// Written "instruction", "source", "configuration", "acceptance".
enum class ScaffoldAssetRole { Instruction, Source, Configuration, Acceptance };
/// Written "mutable", "immutable". Immutable assets are pinned by digest and protected from writes.
enum class ScaffoldAssetMutability { Mutable, Immutable };

/// One declared operation: an exact argument vector, run without a shell.
struct ScaffoldOperation {
  std::string id;
  ScaffoldOperationPurpose purpose = ScaffoldOperationPurpose::Check;
  std::vector<std::string> argv;
  /// Project-relative folder; "." is the workspace root.
  std::string working_directory;
  friend bool operator==(const ScaffoldOperation&, const ScaffoldOperation&) = default;
};

struct ScaffoldAsset {
  std::string path;
  ScaffoldAssetRole role = ScaffoldAssetRole::Source;
  ScaffoldAssetMutability mutability = ScaffoldAssetMutability::Mutable;
  /// Expected SHA-256 of the file, lower-case hex; required for immutable assets.
  std::optional<std::string> sha256;
  friend bool operator==(const ScaffoldAsset&, const ScaffoldAsset&) = default;
};

/// A named set of path patterns a stage may read and write. A pattern is an exact project-relative
/// path or a folder followed by "/**"; "{req_id}" and "{workflow_id}" may appear in it.
/// Also written as JSON: {"id":...,"read":[...],"write":[...]}.
struct ScaffoldWorkset {
  std::string id;
  std::vector<std::string> read;
  std::vector<std::string> write;
  friend bool operator==(const ScaffoldWorkset&, const ScaffoldWorkset&) = default;
};

struct ScaffoldContract {
  std::uint8_t schema_version = 1;
  std::string contract_id;
  std::vector<std::string> instruction_paths;
  std::vector<ScaffoldOperation> operations;
  std::vector<ScaffoldAsset> assets;
  std::vector<ScaffoldWorkset> worksets;

  /// Reads the TOML text (every table refuses keys it does not declare) and checks its shape.
  /// Errors are of the configuration kind: "scaffold contract parse: {reader error}" when reading
  /// fails, else the `validate_shape` message.
  [[nodiscard]] static std::expected<ScaffoldContract, kernel::error::Error> from_toml(std::string_view text);

  /// The shape rules, in order; the first broken rule decides the (configuration) error.
  [[nodiscard]] std::expected<void, kernel::error::Error> validate_shape() const;

  friend bool operator==(const ScaffoldContract&, const ScaffoldContract&) = default;
};

[[nodiscard]] std::string_view scaffold_asset_role_name(ScaffoldAssetRole role);
[[nodiscard]] std::string_view scaffold_asset_mutability_name(ScaffoldAssetMutability mutability);

MIRVAK_JSON_DECLARE(ScaffoldWorkset);

}  // namespace mirvak::kernel::model::scaffold
