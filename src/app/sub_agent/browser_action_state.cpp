// The browser action state machine and the request narrowing that pushes the model to one write.
#include "app/sub_agent/browser_action_state.hpp"

#include <algorithm>

#include "app/sub_agent/project_tool_scope.hpp"
#include "app/sub_agent/scoped_target.hpp"
#include "kernel/model/message.hpp"

namespace mirvak::app::sub_agent {
namespace {

bool browser_is_write_tool(std::string_view tool) { return tool == "edit" || tool == "write_file"; }

kernel::model::ToolActionBoundary browser_refusal(const ProjectToolScope& scope, std::string_view tool,
                                                  std::string_view code, const std::optional<std::string>& detail,
                                                  std::vector<kernel::model::ToolActionAllowance> allowances) {
  kernel::model::ToolActionBoundary boundary;
  boundary.kind = "workflow_browser_action";
  boundary.code = std::string(code);
  boundary.scope_id = scope.workset_id();
  // Fixed, even when the refused tool only reads: the access names what the state is waiting for,
  // not what the call wanted.
  boundary.access = "write";
  boundary.tool = std::string(tool);
  if (detail) boundary.target = truncate_detail(*detail);
  boundary.allowances = std::move(allowances);
  return boundary;
}

}  // namespace

bool is_dsl_target(std::string_view target) { return target.ends_with(".dsl.ts"); }

// Admitting a recorded write also reserves it: tool and target stay stored until
// `record_write_outcome` or `record_test_status` releases them. For example, an edit of "a.dsl.ts"
// from idle is admitted, and a read that arrives before its outcome is refused with "a.dsl.ts" as
// the allowance.
std::optional<kernel::model::ToolActionBoundary> BrowserActionState::check_action(
    const ProjectToolScope& scope, std::string_view tool, const std::optional<std::string>& target) {
  std::lock_guard lock(mutex_);
  switch (phase_) {
    case BrowserActionPhase::Idle:
      // Only a DSL write leaves idle. Other calls, plain writes included, are admitted without a
      // record, so they may overlap.
      if (browser_is_write_tool(tool) && target && is_dsl_target(*target)) {
        phase_ = BrowserActionPhase::DslWriteInProgress;
        tool_ = std::string(tool);
        target_ = *target;
      }
      return std::nullopt;
    case BrowserActionPhase::RepairWriteRequired: {
      // A write without a target is refused too, since its outcome could not be matched to a
      // record later.
      if (browser_is_write_tool(tool) && target) {
        phase_ = BrowserActionPhase::RepairWriteInProgress;
        tool_ = std::string(tool);
        target_ = *target;
        return std::nullopt;
      }
      std::vector<kernel::model::ToolActionAllowance> allowances;
      if (!scope.workset().write.empty()) allowances.push_back({"write", scope.workset().write});
      return browser_refusal(scope, tool, "browser_repair_write_required", target, std::move(allowances));
    }
    case BrowserActionPhase::RepairWriteInProgress:
      return browser_refusal(scope, tool, "browser_repair_write_in_progress", target, {{"write", {target_}}});
    case BrowserActionPhase::DslWriteInProgress:
      return browser_refusal(scope, tool, "browser_dsl_write_in_progress", target, {{"write", {target_}}});
    case BrowserActionPhase::DslWriteRequiresYield:
      // `target_` still holds the written DSL file here, so a call without a target of its own
      // reports that file. The allowances are empty because no call is admitted in this phase.
      return browser_refusal(scope, tool, "browser_dsl_write_requires_yield", target ? target : target_, {});
  }
  return std::nullopt;
}

void BrowserActionState::record_write_outcome(std::string_view tool, std::string_view target, bool succeeded) {
  std::lock_guard lock(mutex_);
  // The caller must pass the same texts as at admission. Outcomes of unrecorded writes are dropped
  // here, as is a late one whose record a test status has already cleared.
  if (tool != tool_ || target != target_) return;
  switch (phase_) {
    case BrowserActionPhase::DslWriteInProgress:
      if (succeeded) {
        phase_ = BrowserActionPhase::DslWriteRequiresYield;
        // `target_` is kept on purpose, for the refusals that follow; clearing the tool makes a
        // repeated report of this write miss the match above.
        tool_.clear();
      } else {
        phase_ = BrowserActionPhase::Idle;
        tool_.clear();
        target_.clear();
      }
      return;
    case BrowserActionPhase::RepairWriteInProgress:
      if (succeeded && is_dsl_target(target_)) {
        phase_ = BrowserActionPhase::DslWriteRequiresYield;
        tool_.clear();
      } else {
        // A failed repair asks for a repair again, so the next write is admitted as a retry. A
        // successful one on "src/a.ts" gives idle, while one on "a.dsl.ts" took the branch above.
        phase_ = succeeded ? BrowserActionPhase::Idle : BrowserActionPhase::RepairWriteRequired;
        tool_.clear();
        target_.clear();
      }
      return;
    case BrowserActionPhase::Idle:
    case BrowserActionPhase::RepairWriteRequired:
    case BrowserActionPhase::DslWriteRequiresYield:
      return;
  }
}

void BrowserActionState::record_test_status(const std::optional<std::string>& status) {
  std::lock_guard lock(mutex_);
  // Overrides whatever phase was current, a write in progress or a required yield included. An
  // empty optional never equals "passed", so a run without a status requires a repair.
  phase_ = status == "passed" ? BrowserActionPhase::Idle : BrowserActionPhase::RepairWriteRequired;
  tool_.clear();
  target_.clear();
}

bool BrowserActionState::repair_write_required() const {
  std::lock_guard lock(mutex_);
  return phase_ == BrowserActionPhase::RepairWriteRequired;
}

BrowserActionPhase BrowserActionState::phase() const {
  std::lock_guard lock(mutex_);
  return phase_;
}

bool apply_browser_constraint(const BrowserActionState& state, kernel::model::ChatRequest& request) {
  // The phase is read once and the lock released, so it may change before the model answers;
  // `check_action` still decides on the call itself.
  if (!state.repair_write_required()) return false;
  std::erase_if(request.tools,
                [](const kernel::model::ToolDef& def) { return !browser_is_write_tool(def.function.name); });
  request.tool_choice = "required";
  // Only lowers the limit: unset or 4096 becomes 1024, while 500 stays.
  if (!request.max_tokens || *request.max_tokens >= kBrowserRepairMaxTokens) {
    request.max_tokens = kBrowserRepairMaxTokens;
  }
  // Appended on each call, so applying the constraint twice to one request would repeat the
  // message.
  request.messages.push_back(kernel::model::Message::user(std::string(kBrowserBoundaryMessage)));
  return true;
}

}  // namespace mirvak::app::sub_agent
