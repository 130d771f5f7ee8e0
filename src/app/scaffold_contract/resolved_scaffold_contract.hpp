// The scaffold contract tied to one workspace: paths resolved without following links, instruction
// files read, asset digests verified, two digests and the context text every stage child is given.
// Every operation answers a plain error text on failure.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"
#include "app/scaffold_contract/scaffold_files.hpp"
#include "app/scaffold_contract/scaffold_mutation_policy.hpp"
#include "kernel/model/workflow/scaffold/scaffold_contract.hpp"

namespace mirvak::app::scaffold_contract {

/// Where the contract lives, relative to the workspace root.
inline constexpr std::string_view kContractRelativePath = ".mirvak/scaffold.toml";
/// The asset whose digest the contract change checks may see rotate.
inline constexpr std::string_view kStarterKnowledgeLockPath = ".mirvak/starter-knowledge.lock.json";

struct InstructionEntry {
  std::string relative_path;
  std::filesystem::path canonical_path;
  std::string sha256;
  /// The file's text without trailing white space.
  std::string text;
};

struct AssetEntry {
  std::string relative_path;
  std::filesystem::path canonical_path;
  /// Only for immutable assets.
  std::optional<std::string> sha256;
  bool immutable = false;
};

struct OperationEntry {
  kernel::model::scaffold::ScaffoldOperation operation;
  std::filesystem::path working_directory;
};

/// A stage's policy with the workset it enforces (placeholders replaced).
struct StagePolicy {
  ScaffoldMutationPolicy policy;
  kernel::model::scaffold::ScaffoldWorkset workset;
};

class ResolvedScaffoldContract {
 public:
  /// No contract when ".mirvak/scaffold.toml" does not exist (a dangling link counts as absent).
  [[nodiscard]] static std::expected<std::optional<ResolvedScaffoldContract>, Error> load_optional(
      const std::filesystem::path& workspace);
  /// `contract_path` must name ".mirvak/scaffold.toml" of the workspace.
  [[nodiscard]] static std::expected<ResolvedScaffoldContract, Error> load(const std::filesystem::path& workspace,
                                                                           const std::filesystem::path& contract_path);

  /// Checks that the contract file and every immutable input are still what was loaded.
  [[nodiscard]] std::expected<void, Error> revalidate(const std::filesystem::path& workspace) const;

  [[nodiscard]] const kernel::model::scaffold::ScaffoldContract& contract() const { return contract_; }
  [[nodiscard]] const std::filesystem::path& workspace_root() const { return workspace_root_; }
  [[nodiscard]] const std::filesystem::path& contract_path() const { return contract_path_; }
  [[nodiscard]] const std::string& contract_sha256() const { return contract_sha256_; }
  [[nodiscard]] const std::string& resolved_sha256() const { return resolved_sha256_; }
  /// The validated project context given to every stage child.
  [[nodiscard]] const std::string& rendered_context() const { return rendered_context_; }
  [[nodiscard]] const std::vector<InstructionEntry>& instructions() const { return instructions_; }
  [[nodiscard]] const std::vector<AssetEntry>& assets() const { return assets_; }
  [[nodiscard]] const std::vector<OperationEntry>& operations() const { return operations_; }

  [[nodiscard]] std::vector<std::string> asset_paths() const;
  [[nodiscard]] std::vector<std::string> operation_ids() const;
  [[nodiscard]] const kernel::model::scaffold::ScaffoldWorkset* workset(std::string_view id) const;
  [[nodiscard]] const OperationEntry* operation(std::string_view id) const;

  /// Every workset write pattern with placeholders replaced and one trailing "/**" removed; sorted,
  /// without duplicates.
  [[nodiscard]] std::vector<std::string> declared_write_roots(std::string_view req_id,
                                                              std::string_view workflow_id) const;
  /// The contract file, the instruction files and the immutable assets; sorted, without duplicates.
  [[nodiscard]] std::vector<std::string> immutable_relative_paths() const;

  /// The policy of a stage without contract: immutable paths only, no workset.
  [[nodiscard]] std::expected<ScaffoldMutationPolicy, Error> mutation_policy(
      const std::filesystem::path& workspace) const;
  [[nodiscard]] std::expected<StagePolicy, Error> stage_policy_with_resolved_workset(
      const std::filesystem::path& workspace, std::string_view workset_id, std::string_view req_id,
      std::string_view workflow_id) const;
  /// As above, with each "/**" read pattern narrowed to the files that `source_text` names under it.
  [[nodiscard]] std::expected<StagePolicy, Error> stage_policy_with_source_named_file_workset(
      const std::filesystem::path& workspace, std::string_view workset_id, std::string_view req_id,
      std::string_view workflow_id, std::string_view source_text) const;

  /// Whether the current contract differs from the previous one only by a rotated digest of the
  /// starter-knowledge lock. False whenever that cannot be proven.
  [[nodiscard]] bool is_starter_knowledge_lock_rotation_from(std::string_view previous_contract_sha256,
                                                             std::string_view previous_resolved_sha256,
                                                             const std::vector<std::string>& previous_operation_ids,
                                                             std::string_view previous_lock_sha256) const;
  /// Whether the current contract only adds operation tables to the previous one (and, when a
  /// previous lock digest is given, rotates the lock's digest). False whenever that cannot be proven.
  [[nodiscard]] bool is_additive_operation_upgrade_from_with_starter_lock(
      std::string_view previous_contract_sha256, std::string_view previous_resolved_sha256,
      const std::vector<std::string>& previous_operation_ids,
      std::optional<std::string_view> previous_lock_sha256) const;

 private:
  ResolvedScaffoldContract() = default;

  kernel::model::scaffold::ScaffoldContract contract_;
  std::filesystem::path workspace_root_;
  std::filesystem::path contract_path_;
  std::string contract_sha256_;
  std::string resolved_sha256_;
  std::string rendered_context_;
  std::vector<InstructionEntry> instructions_;
  std::vector<AssetEntry> assets_;
  std::vector<OperationEntry> operations_;
};

/// The resolved digest over the contract digest and the instruction, asset and operation entries.
[[nodiscard]] std::string resolved_scaffold_digest(std::string_view contract_sha256,
                                                   const std::vector<InstructionEntry>& instructions,
                                                   const std::vector<AssetEntry>& assets,
                                                   const std::vector<OperationEntry>& operations);

}  // namespace mirvak::app::scaffold_contract
