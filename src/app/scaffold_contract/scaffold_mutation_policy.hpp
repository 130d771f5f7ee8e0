// The action policy of workflow-stage sessions: protects the scaffold's immutable files from writes
// and, for a stage with a workset, keeps the file tools inside it.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "kernel/engine/tool_runtime/ctx.hpp"
#include "kernel/model/workflow/scaffold/scaffold_contract.hpp"

namespace mirvak::app::scaffold_contract {

/// Immutable after construction; `decide_action` reads only its own data and the file system, so
/// one policy may serve several sessions on any thread.
class ScaffoldMutationPolicy final : public kernel::engine::tool_runtime::ActionPolicyPort {
 public:
  /// `workspace` is the canonical workspace root; `immutable` holds absolute paths; the workset's
  /// patterns have their placeholders replaced already.
  ScaffoldMutationPolicy(std::filesystem::path workspace, std::set<std::filesystem::path> immutable,
                         std::optional<kernel::model::scaffold::ScaffoldWorkset> workset);

  [[nodiscard]] kernel::engine::tool_runtime::PolicyDecision decide_action(
      const std::string& tool_name, const nlohmann::json& arguments) const override;

  [[nodiscard]] const std::filesystem::path& workspace() const { return workspace_; }
  [[nodiscard]] const std::optional<kernel::model::scaffold::ScaffoldWorkset>& workset() const { return workset_; }
  [[nodiscard]] const std::set<std::filesystem::path>& immutable_paths() const { return immutable_; }

 private:
  /// For write_file and edit: the denial text when the target is an immutable scaffold file (as
  /// resolved, or as written with "." and ".." folded) or leaves the workspace; nothing otherwise.
  [[nodiscard]] std::optional<std::string_view> write_guard_denial(const nlohmann::json& arguments) const;
  [[nodiscard]] std::optional<std::string> normalised_target(const std::string& raw) const;

  std::filesystem::path workspace_;
  std::set<std::filesystem::path> immutable_;
  std::optional<kernel::model::scaffold::ScaffoldWorkset> workset_;
};

}  // namespace mirvak::app::scaffold_contract
