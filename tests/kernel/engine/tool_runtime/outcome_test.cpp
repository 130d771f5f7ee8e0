// Observation texts, effect states and statistics of tool outcomes.
#include "kernel/engine/tool_runtime/outcome.hpp"

#include <gtest/gtest.h>

namespace mirvak::kernel::engine::tool_runtime {
namespace {

using model::ToolEffectState;
using model::ToolExecutionOutcome;

model::ToolEffectAttestation attestation() {
  return *model::ToolEffectAttestation::from_artifact("a.txt", std::nullopt, std::string(64, 'a'), 1);
}

TEST(ToolOutcome, TableOfTextsStatesAndOutcomes) {
  struct Case {
    ToolOutcome outcome;
    std::string text;
    ToolEffectState state;
    ToolExecutionOutcome receipt;
  };
  const Case cases[] = {
      {outcome::Completed{"out", {}, std::nullopt, false}, "out", ToolEffectState::Unreported,
       ToolExecutionOutcome::Completed},
      {outcome::Completed{"out", {{attestation()}, {}}, std::nullopt, false}, "out", ToolEffectState::Verified,
       ToolExecutionOutcome::Completed},
      {outcome::Rerouted{"{\"status\":\"blocked\"}"}, "{\"status\":\"blocked\"}", ToolEffectState::Unreported,
       ToolExecutionOutcome::Rerouted},
      {outcome::Denied{"no", model::DenialSource::Policy}, "tool bash denied by policy: no",
       ToolEffectState::NotExecuted, ToolExecutionOutcome::Denied},
      {outcome::Denied{"later", model::DenialSource::Approval}, "tool bash denied by approval: later",
       ToolEffectState::NotExecuted, ToolExecutionOutcome::Denied},
      {outcome::Cancelled{true}, "tool bash cancelled", ToolEffectState::OutcomeUnknown,
       ToolExecutionOutcome::Cancelled},
      // Cancelled while waiting for approval: the tool never ran, so nothing is unknown. The
      // receipt says denied (the approval never came), a pair the session's state machine admits.
      {outcome::Cancelled{false}, "tool bash cancelled", ToolEffectState::NotExecuted, ToolExecutionOutcome::Denied},
      {outcome::TimedOut{1500}, "tool bash timed out after 1500ms", ToolEffectState::OutcomeUnknown,
       ToolExecutionOutcome::TimedOut},
      {outcome::Rejected{"bad", std::nullopt}, "tool bash error: bad", ToolEffectState::NotExecuted,
       ToolExecutionOutcome::Errored},
      {outcome::Rejected{"bad", "fix it"}, "tool bash error: bad\nHINT: fix it", ToolEffectState::NotExecuted,
       ToolExecutionOutcome::Errored},
      {outcome::Errored{"boom", std::nullopt}, "tool bash error: boom", ToolEffectState::OutcomeUnknown,
       ToolExecutionOutcome::Errored},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.outcome.to_observation_text("bash"), c.text);
    EXPECT_EQ(tool_effect_state(c.outcome, model::EffectClass::non_observation), c.state) << c.text;
    EXPECT_EQ(execution_outcome(c.outcome, model::EffectClass::non_observation), c.receipt) << c.text;
    const auto delta = tool_outcome_stats_delta(c.outcome);
    EXPECT_EQ(delta.tool_calls, 1u);
    EXPECT_EQ(delta.tool_errors, c.outcome.is<outcome::Completed>() ? 0u : 1u) << c.text;
    EXPECT_EQ(delta.action_rejections + delta.turns + delta.llm_errors, 0u);
  }
}

// An observation tool that failed, timed out or was cancelled while it ran changed nothing: its
// receipt is not_executed with outcome errored (the only pair the state machine admits for it), and
// the text the model reads is unchanged. Every other outcome keeps the pair of any other tool.
TEST(ToolOutcome, ObservationToolsNeverLeaveAnUnknownEffect) {
  struct Case {
    ToolOutcome outcome;
    ToolEffectState state;
    ToolExecutionOutcome receipt;
  };
  const Case cases[] = {
      {outcome::Errored{"no such file", std::nullopt}, ToolEffectState::NotExecuted, ToolExecutionOutcome::Errored},
      {outcome::TimedOut{1000}, ToolEffectState::NotExecuted, ToolExecutionOutcome::Errored},
      {outcome::Cancelled{true}, ToolEffectState::NotExecuted, ToolExecutionOutcome::Errored},
      {outcome::Cancelled{false}, ToolEffectState::NotExecuted, ToolExecutionOutcome::Denied},
      {outcome::Rejected{"bad", std::nullopt}, ToolEffectState::NotExecuted, ToolExecutionOutcome::Errored},
      {outcome::Denied{"no", model::DenialSource::Policy}, ToolEffectState::NotExecuted, ToolExecutionOutcome::Denied},
      {outcome::Completed{"out", {}, std::nullopt, false}, ToolEffectState::Unreported,
       ToolExecutionOutcome::Completed},
      {outcome::Rerouted{"{}"}, ToolEffectState::Unreported, ToolExecutionOutcome::Rerouted},
  };
  for (const auto& c : cases) {
    const std::string text = c.outcome.to_observation_text("read_file");
    EXPECT_EQ(tool_effect_state(c.outcome, model::EffectClass::observation), c.state) << text;
    EXPECT_EQ(execution_outcome(c.outcome, model::EffectClass::observation), c.receipt) << text;
  }
  EXPECT_EQ(ToolOutcome(outcome::TimedOut{1000}).to_observation_text("read_file"),
            "tool read_file timed out after 1000ms");
}

}  // namespace
}  // namespace mirvak::kernel::engine::tool_runtime
