// A stage executor that plays back scripted gate verdicts and attempt results and logs every call.
#pragma once

#include "kernel/engine/workflow/workflow_driver.hpp"
#include "kernel/tools/workspace_gate_files.hpp"

#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <map>
#include <string>
#include <vector>

namespace mirvak::test_support {

namespace wf = kernel::model::workflow;

class ScriptedStageExecutor : public kernel::engine::StageExecutor {
 public:
  /// Verdicts handed out by judge_script in order, whatever the command; when they run out the
  /// judgement fails with "unscripted judgement" so a surplus judgement shows in the outcome.
  std::deque<wf::GateVerdict> verdicts;
  /// Exhaustion reported after each attempt, in order (false when they run out).
  std::deque<bool> exhausted;
  /// Attempt number (from 1) -> the error that attempt fails with.
  std::map<int, std::string> attempt_errors;
  std::optional<std::string> prepare_error;
  std::optional<std::string> handoff;
  std::optional<std::string> record_gate_failure_error;
  std::optional<std::string> record_completed_error;
  std::filesystem::path root = "/nonexistent-workspace";
  /// Called on every attempt, before its result is returned (to change the workspace).
  std::function<void(int attempt)> on_attempt;

  /// "prepare:s1:resuming", "run:s1", "continue:s1", "restart:s1", "script:cmd",
  /// "gate_failed:s1:retry:1:restart", "completed:s1", ...
  std::vector<std::string> calls;
  /// The prompt of every attempt, in order.
  std::vector<std::string> prompts;

  std::expected<std::optional<std::string>, std::string> prepare_stage(const wf::WorkflowStage& stage,
                                                                       const std::vector<std::string>& completed,
                                                                       bool resuming) override {
    std::string joined;
    for (const auto& id : completed) joined += (joined.empty() ? "" : ",") + id;
    calls.push_back("prepare:" + stage.id + ":[" + joined + "]" + (resuming ? ":resuming" : ""));
    if (prepare_error) return std::unexpected(*prepare_error);
    return handoff;
  }
  std::expected<void, std::string> run_stage(const wf::WorkflowStage& stage, const std::string& prompt) override {
    return attempt("run", stage, prompt);
  }
  std::expected<void, std::string> continue_stage(const wf::WorkflowStage& stage, const std::string& prompt) override {
    return attempt("continue", stage, prompt);
  }
  std::expected<void, std::string> restart_stage(const wf::WorkflowStage& stage, const std::string& prompt) override {
    return attempt("restart", stage, prompt);
  }
  bool last_attempt_exhausted() override {
    if (exhausted.empty()) return false;
    bool value = exhausted.front();
    exhausted.pop_front();
    return value;
  }
  std::filesystem::path workspace_root() override { return root; }
  const wf::GateFileReader& gate_files() override { return kernel::tools::workspace_gate_files(); }

  wf::GateVerdict judge_script(const std::string& cmd, std::int32_t expect_exit) override {
    calls.push_back("script:" + cmd + ":" + std::to_string(expect_exit));
    return next_verdict();
  }
  wf::GateVerdict judge_scaffold_operations(wf::ScaffoldOperationPurpose) override {
    calls.push_back("scaffold_operations");
    return next_verdict();
  }
  wf::GateVerdict judge_scaffold_operation(const std::string& operation, wf::ScaffoldOperationStatus) override {
    calls.push_back("scaffold_operation:" + operation);
    return next_verdict();
  }
  wf::GateVerdict judge_tool_result(const std::string& tool, const std::string& status,
                                    const std::vector<std::string>&) override {
    calls.push_back("tool_result:" + tool + ":" + status);
    return next_verdict();
  }
  /// Contracts pass unless a verdict is queued in `contract_verdicts`.
  std::deque<wf::GateVerdict> contract_verdicts;
  wf::GateVerdict judge_stage_contract(const wf::WorkflowStage& stage) override {
    calls.push_back("contract:" + stage.id);
    if (contract_verdicts.empty()) return wf::GateVerdict::pass();
    auto v = contract_verdicts.front();
    contract_verdicts.pop_front();
    return v;
  }

  std::expected<void, std::string> record_gate_failure(const wf::WorkflowStage& stage, const std::string& failure_text,
                                                       kernel::engine::GateFailureAction action) override {
    std::string entry = "gate_failed:" + stage.id + ":" + std::string(action.name());
    if (action.kind == kernel::engine::GateFailureAction::Kind::Retry)
      entry += ":" + std::to_string(action.retry_index);
    if (action.restart_session) entry += ":restart";
    entry += ":" + failure_text;
    calls.push_back(entry);
    if (record_gate_failure_error) return std::unexpected(*record_gate_failure_error);
    return {};
  }
  std::expected<void, std::string> record_stage_completed(const wf::WorkflowStage& stage) override {
    calls.push_back("completed:" + stage.id);
    if (record_completed_error) return std::unexpected(*record_completed_error);
    return {};
  }

 private:
  std::expected<void, std::string> attempt(const char* how, const wf::WorkflowStage& stage, const std::string& prompt) {
    ++attempts_;
    calls.push_back(std::string(how) + ":" + stage.id);
    prompts.push_back(prompt);
    if (on_attempt) on_attempt(attempts_);
    if (auto it = attempt_errors.find(attempts_); it != attempt_errors.end()) return std::unexpected(it->second);
    return {};
  }

  wf::GateVerdict next_verdict() {
    if (verdicts.empty()) return wf::GateVerdict::fail("unscripted judgement");
    auto v = verdicts.front();
    verdicts.pop_front();
    return v;
  }

  int attempts_ = 0;
};

}  // namespace mirvak::test_support
