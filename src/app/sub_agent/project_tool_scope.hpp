// A stage workset as the scoped file tools see it: its patterns, the digest every prepared action
// carries, and one write route per declared output.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"
#include "kernel/model/feedback.hpp"
#include "kernel/model/workflow/scaffold/scaffold_contract.hpp"

namespace mirvak::app::sub_agent {

/// Bounds on what the scoped definitions and routes add to every model request.
inline constexpr std::size_t kScopePatternListMaxBytes = 512;
inline constexpr std::size_t kMaxDeclaredOutputs = 8;
inline constexpr std::size_t kRecoveryRouteMaxBytes = 8192;

/// The access a file tool has in a workset and the declared patterns it is offered.
struct ProjectToolAccess {
  std::string access;
  std::vector<std::string> patterns;
  /// Every workset pattern of that access. A scope value may name one of them even when the tool is
  /// not offered it (an exact file for grep or list_dir), so that the refusal says why it cannot run.
  std::vector<std::string> resolvable;
};

/// Read-only after construction; copies are independent.
class ProjectToolScope {
 public:
  /// `try_new_with_outputs` with no outputs.
  [[nodiscard]] static std::expected<ProjectToolScope, app::Error> try_new(
      kernel::model::scaffold::ScaffoldWorkset workset);
  /// Fails with a text telling the workflow author what to split: a pattern list over 512 bytes of
  /// JSON, more than 8 outputs, an output with no canonical write selector, or routes over 8192 bytes.
  [[nodiscard]] static std::expected<ProjectToolScope, app::Error> try_new_with_outputs(
      kernel::model::scaffold::ScaffoldWorkset workset, const std::vector<std::string>& outputs);

  /// read_file and glob: every read pattern; grep and list_dir: the read subtrees; write_file and edit:
  /// every write pattern; any other tool: none.
  [[nodiscard]] std::optional<ProjectToolAccess> access_for(std::string_view tool) const;

  [[nodiscard]] const kernel::model::scaffold::ScaffoldWorkset& workset() const { return workset_; }
  [[nodiscard]] const std::string& workset_id() const { return workset_.id; }
  [[nodiscard]] const std::string& scope_digest() const { return scope_digest_; }
  [[nodiscard]] const std::vector<kernel::model::ToolRecoveryAffordance>& recovery_affordances() const {
    return recovery_affordances_;
  }

 private:
  ProjectToolScope() = default;

  kernel::model::scaffold::ScaffoldWorkset workset_;
  std::string scope_digest_;
  std::vector<kernel::model::ToolRecoveryAffordance> recovery_affordances_;
};

}  // namespace mirvak::app::sub_agent
