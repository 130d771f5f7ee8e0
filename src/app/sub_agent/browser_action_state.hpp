// The shared state of a browser-policy child run: after a failed test run only one repair write is
// admitted, and after a DSL file was written nothing more is admitted until the run ends.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/model/feedback.hpp"

namespace mirvak::kernel::model {
struct ChatRequest;
}  // namespace mirvak::kernel::model

namespace mirvak::app::sub_agent {

class ProjectToolScope;

/// The message appended to a constrained request.
inline constexpr std::string_view kBrowserBoundaryMessage =
    "Runtime action boundary: respond now with exactly one edit or write_file Tool call on one declared write "
    "target. Emit no analysis, explanation, plan, Markdown, or other text. Use only already-read project sources "
    "and confirmed Playwright facts. When cause is undetermined, repair the smallest already-read source "
    "supported by those facts and do not weaken acceptance.";
/// The largest max_tokens of a constrained request.
inline constexpr std::uint32_t kBrowserRepairMaxTokens = 1024;

enum class BrowserActionPhase {
  Idle,
  RepairWriteRequired,
  RepairWriteInProgress,
  DslWriteInProgress,
  DslWriteRequiresYield,
};

/// Thread safety: every read and change happens under one mutex, held only while the state is read
/// or changed (never across a tool run or a model call). Admission and the change it causes happen
/// under one hold, so two concurrent writes can never both be admitted as the recorded write.
class BrowserActionState {
 public:
  /// Admits the call (possibly moving the state) or returns the "workflow_browser_action" refusal,
  /// naming `scope`'s workset and, for a required repair write, its write patterns.
  [[nodiscard]] std::optional<kernel::model::ToolActionBoundary> check_action(const ProjectToolScope& scope,
                                                                              std::string_view tool,
                                                                              const std::optional<std::string>& target);
  /// A finished edit or write_file; acts only when it is the recorded write.
  void record_write_outcome(std::string_view tool, std::string_view target, bool succeeded);
  /// A finished test run: "passed" gives idle, anything else (none included) a required repair write.
  void record_test_status(const std::optional<std::string>& status);
  [[nodiscard]] bool repair_write_required() const;
  [[nodiscard]] BrowserActionPhase phase() const;

 private:
  mutable std::mutex mutex_;
  BrowserActionPhase phase_ = BrowserActionPhase::Idle;
  std::string tool_;
  std::string target_;
};

/// While a repair write is required: only edit and write_file offered, tool_choice "required",
/// max_tokens at most 1024, and the boundary message appended. Otherwise the request is unchanged.
/// Returns whether it changed the request.
bool apply_browser_constraint(const BrowserActionState& state, kernel::model::ChatRequest& request);

/// True for a path ending in ".dsl.ts".
[[nodiscard]] bool is_dsl_target(std::string_view target);

}  // namespace mirvak::app::sub_agent
