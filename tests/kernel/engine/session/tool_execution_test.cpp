// Tool executions in the session: preparation and receipt pairing, the effect-state machine,
// reconciliation, action-boundary episodes and the bound tool inventory.
#include <gtest/gtest.h>

#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/tool.hpp"
#include "kernel/engine/session/tool_execution_fixture.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::ToolEffectState;
using model::ToolExecutionOutcome;
using testing::apply;
using testing::meta_entry;
using testing::prepared;
using testing::terminal;
using testing::txn;

// Feeds hand-built journal entries to a fresh session and checks the state it derives from them. A
// tool execution normally runs from preparation to terminal record and, when its effect is
// unknown, on to a reconciliation. Several tests break that order or alter one record, then read
// the refusal from integrity_failure(), whose exact text is part of what they check. The later
// tests cover action-boundary episodes, which share the session with tool terminals, and the
// limits on binding a tool inventory.
constexpr const char* kViolation = "tool execution terminal violates its prepared state machine";

model::JournalEntryFull terminal_entry(std::string id, model::AssistantToolCalls t) {
  return testing::entry(std::move(id), model::EntryPayload(std::move(t)));
}

// Dereferences the from_artifact result unchecked, so pass only a path it accepts.
model::ToolEffectAttestation attestation(std::string path = "src/a.txt") {
  return *model::ToolEffectAttestation::from_artifact(std::move(path), std::nullopt, std::string(64, 'e'), 12);
}

// An unknown outcome is a legal terminal, not an integrity failure. It blocks the context
// projection until a reconciliation settles it, and that reconciliation may be repeated but not
// replaced.
TEST(ToolExecutions, OutcomeUnknownKeepsTheGateClosedUntilReconciled) {
  auto s = testing::new_session();
  const auto p = prepared("exec-1", "call-1");
  apply(*s, meta_entry(txn(1), p));
  const auto t = terminal(p, ToolExecutionOutcome::TimedOut, ToolEffectState::OutcomeUnknown);
  apply(*s, terminal_entry(txn(2), t));
  EXPECT_FALSE(s->integrity_failure());
  EXPECT_TRUE(s->has_unresolved_tool_executions());
  EXPECT_EQ(s->unresolved_tool_executions(), (std::vector<UnresolvedToolExecution>{{"exec-1", "call-1", "bash"}}));
  // The check returns the reason for refusal, and nothing once the context may be projected.
  EXPECT_EQ(s->validate_context_projection(),
            "tool outcome unknown for call-1 (bash) requires explicit reconciliation");
  // The tool message is still projected into the history.
  EXPECT_EQ(s->latest_context_message_id(), txn(2) + ":tool-result");

  model::ToolExecutionReconciliation r;
  r.reconciliation_id = "rec-1";
  r.execution_id = "exec-1";
  // The digest is taken over the JSON of the terminal record alone, so t must be exactly the
  // record applied above.
  r.unknown_terminal_digest = util::sha256_hex(*json::to_json(t));
  r.resolved_effect_state = ToolEffectState::NotExecuted;
  r.host_evidence_digest = std::string(64, 'f');
  apply(*s, meta_entry(txn(3), model::meta::ToolExecutionReconciled{r, 12}));
  EXPECT_FALSE(s->integrity_failure());
  EXPECT_FALSE(s->has_unresolved_tool_executions());
  EXPECT_FALSE(s->validate_context_projection());

  // The same reconciliation again is a repeat; another one for the execution conflicts.
  apply(*s, meta_entry(txn(4), model::meta::ToolExecutionReconciled{r, 12}));
  EXPECT_FALSE(s->integrity_failure());
  // Only the reconciliation id changes; the execution and its evidence stay the same, and that is
  // enough to conflict.
  r.reconciliation_id = "rec-2";
  apply(*s, meta_entry(txn(5), model::meta::ToolExecutionReconciled{r, 12}));
  EXPECT_EQ(s->integrity_failure(), "conflicting duplicate tool execution reconciliation");
}

// A reconciliation whose digest is not that of the recorded terminal is refused, and the execution
// stays unresolved.
TEST(ToolExecutions, ReconciliationMustNameTheUnknownTerminal) {
  auto s = testing::new_session();
  const auto p = prepared("exec-1", "call-1");
  apply(*s, meta_entry(txn(1), p));
  apply(*s, terminal_entry(txn(2), terminal(p, ToolExecutionOutcome::Errored, ToolEffectState::OutcomeUnknown)));
  model::ToolExecutionReconciliation r{
      1, "rec-1", "exec-1", std::string(64, '0'), ToolEffectState::NotExecuted, std::string(64, 'f'), {}};
  apply(*s, meta_entry(txn(3), model::meta::ToolExecutionReconciled{r, 12}));
  EXPECT_EQ(s->integrity_failure(), "tool execution reconciliation terminal digest mismatch");
  EXPECT_TRUE(s->has_unresolved_tool_executions());
}

TEST(ToolExecutions, TerminalDigestIsTheRecordsOwnWhateverItsEntryCarries) {
  // The terminal's digest is taken from inside its entry's encoding: the statistics and the id
  // around it must not reach it, nor quotes and escapes inside it end it early.
  for (const bool with_stats : {false, true}) {
    SCOPED_TRACE(with_stats);
    auto s = testing::new_session();
    const auto p = prepared("exec-1", "call-1");
    apply(*s, meta_entry(txn(1), p));
    auto t = terminal(p, ToolExecutionOutcome::TimedOut, ToolEffectState::OutcomeUnknown);
    // The command holds quotes, a brace and text that looks like a payload key, so a search for
    // the record's bounds that ignored string escapes would cut it in the wrong place.
    t.args = nlohmann::json{{"command", "echo \"payload\":}"}};
    // terminal() hashed its default arguments, so the digest must follow the replacement or the
    // entry would be refused before the reconciliation is reached.
    t.execution->terminal_args_sha256 = util::sha256_hex(*json::value_text(t.args));
    model::StatsDelta stats;
    stats.tool_calls = 1;
    // The entry gets a copy of t, which is hashed again below for the reconciliation.
    apply(*s, testing::entry(txn(2), model::EntryPayload(t), with_stats ? std::optional(stats) : std::nullopt));
    ASSERT_FALSE(s->integrity_failure());
    ASSERT_TRUE(s->has_unresolved_tool_executions());
    model::ToolExecutionReconciliation r{
        1, "rec-1", "exec-1", util::sha256_hex(*json::to_json(t)), ToolEffectState::NotExecuted, std::string(64, 'f'),
        {}};
    apply(*s, meta_entry(txn(3), model::meta::ToolExecutionReconciled{r, 12}));
    EXPECT_FALSE(s->integrity_failure());
    EXPECT_FALSE(s->has_unresolved_tool_executions());
  }
}

// Applies one preparation and one terminal per row, each in its own session, to pin which
// outcomes, evidence and progress go with each effect state. For example, Verified needs a
// Completed outcome and evidence, while Unreported allows neither evidence nor progress.
TEST(ToolExecutions, EffectStateMachine) {
  struct Case {
    ToolEffectState effect;
    ToolExecutionOutcome outcome;
    bool evidence;
    bool progress;
    // Whether the session takes the terminal without an integrity failure.
    bool accepted;
    // Whether the execution is settled afterwards. This differs from accepted in the Cancelled row
    // with OutcomeUnknown, which is taken but still awaits reconciliation.
    bool resolved;
  } cases[] = {
      {ToolEffectState::Verified, ToolExecutionOutcome::Completed, true, true, true, true},
      {ToolEffectState::Verified, ToolExecutionOutcome::Completed, false, false, false, false},
      {ToolEffectState::Verified, ToolExecutionOutcome::Errored, true, false, false, false},
      {ToolEffectState::Unreported, ToolExecutionOutcome::Completed, false, false, true, true},
      {ToolEffectState::Unreported, ToolExecutionOutcome::Rerouted, false, false, true, true},
      {ToolEffectState::Unreported, ToolExecutionOutcome::Completed, true, false, false, false},
      {ToolEffectState::Unreported, ToolExecutionOutcome::Completed, false, true, false, false},
      {ToolEffectState::OutcomeUnknown, ToolExecutionOutcome::Cancelled, false, false, true, false},
      {ToolEffectState::OutcomeUnknown, ToolExecutionOutcome::Completed, false, false, false, false},
      {ToolEffectState::NotExecuted, ToolExecutionOutcome::Denied, false, false, true, true},
      {ToolEffectState::NotExecuted, ToolExecutionOutcome::Errored, false, false, true, true},
      {ToolEffectState::NotExecuted, ToolExecutionOutcome::TimedOut, false, false, false, false},
  };
  // Row index, printed on failure to tell which case broke.
  int i = 0;
  for (const auto& c : cases) {
    auto s = testing::new_session();
    const auto p = prepared("exec-1", "call-1");
    apply(*s, meta_entry(txn(1), p));
    auto t = terminal(p, c.outcome, c.effect);
    if (c.evidence) t.execution->accepted_evidence.push_back(attestation());
    t.action_progress = c.progress;
    apply(*s, terminal_entry(txn(2), t));
    if (c.accepted) {
      // The streamed dereference runs only when the expectation fails, that is, when there is a
      // message to read.
      EXPECT_FALSE(s->integrity_failure()) << i << ": " << *s->integrity_failure();
      EXPECT_EQ(s->latest_context_message_id(), txn(2) + ":tool-result") << i;
    } else {
      // A refused terminal marks the history incomplete and projects no tool message.
      EXPECT_EQ(s->integrity_failure(), kViolation) << i;
      EXPECT_TRUE(s->history_incomplete()) << i;
      EXPECT_FALSE(s->latest_context_message_id()) << i;
    }
    // A refused terminal does not settle its preparation, so these rows stay unresolved too.
    EXPECT_EQ(!s->has_unresolved_tool_executions(), c.resolved) << i;
    ++i;
  }
}

// Evidence accepted with a Verified terminal appears as one semantic memory event and one changed
// path.
TEST(ToolExecutions, VerifiedEvidenceBecomesAnArtifactEvent) {
  auto s = testing::new_session();
  const auto p = prepared("exec-7", "call-7", "write_file");
  apply(*s, meta_entry(txn(1), p));
  auto t = terminal(p, ToolExecutionOutcome::Completed, ToolEffectState::Verified);
  const auto a = attestation();
  t.execution->accepted_evidence.push_back(a);
  apply(*s, terminal_entry(txn(2), t));
  ASSERT_FALSE(s->integrity_failure()) << *s->integrity_failure();
  const auto events = s->semantic_memory_events();
  ASSERT_EQ(events.size(), 1u);
  // The event id joins the execution id and the evidence digest, so it depends on the evidence and
  // not on the transaction that carried it.
  EXPECT_EQ(events[0].event_id, "tool-effect:exec-7:" + a.data().evidence_digest);
  EXPECT_EQ(s->semantic_memory_projection().changed_paths.size(), 1u);
}

// Each block uses a new session and breaks one pairing rule, working on copies of the shared
// preparation and terminal. The last block shows the case that is allowed.
TEST(ToolExecutions, PairingFailures) {
  const auto p = prepared("exec-1", "call-1");
  const auto done = terminal(p, ToolExecutionOutcome::Completed, ToolEffectState::Unreported);
  {
    auto s = testing::new_session();
    apply(*s, meta_entry(txn(1), p));
    auto bare = done;
    // The call was prepared, so its terminal must carry a receipt; the last block drops the
    // receipt without a preparation and passes.
    bare.execution.reset();
    apply(*s, terminal_entry(txn(2), bare));
    EXPECT_EQ(s->integrity_failure(), "tool execution terminal receipt is absent for a prepared call");
  }
  {
    auto s = testing::new_session();
    apply(*s, meta_entry(txn(1), p));
    apply(*s, terminal_entry(txn(2), done));
    // Even an identical preparation is refused once its terminal has been recorded.
    apply(*s, meta_entry(txn(3), p));
    EXPECT_EQ(s->integrity_failure(), "tool execution preparation follows its terminal receipt");
  }
  {
    auto s = testing::new_session();
    apply(*s, terminal_entry(txn(2), done));
    EXPECT_EQ(s->integrity_failure(), "tool execution terminal has no matching preparation");
  }
  {
    auto s = testing::new_session();
    apply(*s, meta_entry(txn(1), p));
    auto other = p;
    // The execution id is unchanged but the turn moves from 3 to 4, so the second preparation
    // contradicts the first.
    other.turn = 4;
    apply(*s, meta_entry(txn(2), other));
    EXPECT_EQ(s->integrity_failure(), "conflicting tool execution preparation identity");
  }
  {
    auto s = testing::new_session();
    apply(*s, meta_entry(txn(1), p));
    auto tampered = done;
    // The receipt keeps the digest of the original arguments, so the changed command no longer
    // agrees with it.
    tampered.args = nlohmann::json{{"command", "rm -rf /"}};
    apply(*s, terminal_entry(txn(2), tampered));
    EXPECT_EQ(s->integrity_failure(), kViolation);
  }
  {
    // A terminal without a receipt for an unprepared call is plain history.
    auto s = testing::new_session();
    auto bare = done;
    bare.execution.reset();
    apply(*s, terminal_entry(txn(2), bare));
    EXPECT_FALSE(s->integrity_failure());
    EXPECT_EQ(s->latest_context_message_id(), txn(2) + ":tool-result");
  }
}

// A terminal repeated under a new transaction id must have no second effect, and one that differs
// in content must be refused.
TEST(ToolExecutions, SameTerminalUnderAnotherTxnIsAppliedOnce) {
  auto s = testing::new_session();
  const auto p = prepared("exec-1", "call-1");
  apply(*s, testing::message_entry(txn(0), model::Message::assistant("", {testing::call("call-1", "bash")})));
  apply(*s, meta_entry(txn(1), p));
  auto t = terminal(p, ToolExecutionOutcome::Completed, ToolEffectState::Verified);
  t.execution->accepted_evidence.push_back(attestation());
  // Progress matters here: applying this terminal a second time could close the boundary opened
  // after it.
  t.action_progress = true;
  apply(*s, terminal_entry(txn(2), t));
  // Opened between the two copies of the terminal, so that it reveals whether the second copy acts
  // on the session.
  apply(*s, meta_entry(txn(3), model::meta::ActionBoundaryEpisode{3, "ep", "sig", "call-1", {}, "other", "scope", 0}));
  ASSERT_TRUE(s->has_open_action_boundary());
  apply(*s, terminal_entry(txn(4), t));
  EXPECT_FALSE(s->integrity_failure());
  EXPECT_TRUE(s->has_open_action_boundary());
  // The assistant message and one tool result; a second projection would make three.
  EXPECT_EQ(s->snapshot_messages().size(), 2u);
  auto changed = t;
  // Only the timestamp differs, 99 instead of 11, which shows that the comparison covers the whole
  // record and not just its ids.
  changed.ts = 99;
  apply(*s, terminal_entry(txn(5), changed));
  EXPECT_EQ(s->integrity_failure(), "conflicting duplicate tool execution terminal");
}

TEST(SessionActionBoundary, EpisodesCountRepeatsAndProgressClosesThem) {
  auto s = testing::new_session();
  // Adds an episode in turn 2 whose transaction and episode ids both come from n, so each call
  // needs a new n.
  auto episode = [&](int n, std::string sig, std::string boundary = "repeated_call") {
    apply(*s, meta_entry(txn(n), model::meta::ActionBoundaryEpisode{
                                     2, "ep-" + std::to_string(n), sig, "c", {}, boundary, "scope", 0}));
  };
  episode(1, "sig-a");
  episode(2, "sig-a");
  // Two episodes with the same signature count as a repeat although their ids differ.
  EXPECT_EQ(s->action_boundary().repeat_count, 2u);
  episode(3, "sig-b");
  // A new signature replaces the open episode and starts again at one.
  EXPECT_EQ(s->action_boundary().repeat_count, 1u);
  EXPECT_EQ(s->action_boundary().episode_id, "ep-3");

  apply(*s,
        meta_entry(
            txn(4),
            model::meta::ActionBoundaryEpisode{
                5, "observation-batch-core1", "sig-o", "c", {}, "observation_batch_without_action_progress", "s", 0}));
  // The core is what follows the "observation-batch-" prefix of the episode id, here "core1".
  EXPECT_EQ(s->action_boundary().repeated_core, "core1");
  EXPECT_TRUE(s->action_boundary().observation);
  // Another boundary in the same turn leaves the observation episode alone.
  apply(*s,
        meta_entry(txn(5), model::meta::ActionBoundaryEpisode{5, "ep-x", "sig-x", "c", {}, "repeated_call", "s", 0}));
  EXPECT_EQ(s->action_boundary().episode_id, "observation-batch-core1");

  apply(*s, meta_entry(txn(6), model::meta::RecoveryToolProjectionActivated{5, "ep-r", {}, 0}));
  // This clear names episode "other" while the active projection belongs to "ep-r", so it has no
  // effect.
  apply(*s, meta_entry(txn(7), model::meta::RecoveryToolProjectionCleared{5, "other", "x", 0}));
  EXPECT_TRUE(s->active_recovery_tool_projection());
  // Closing the boundary also drops the recovery projection, which the mismatched clear left in
  // place.
  s->close_action_boundary();
  EXPECT_FALSE(s->has_open_action_boundary());
  EXPECT_FALSE(s->active_recovery_tool_projection());
}

// A tool of which only the name matters; the inventory test registers it but does not run it.
struct NamedTool final : model::Tool {
  explicit NamedTool(std::string n) : n(std::move(n)) {}
  std::string name() const override { return n; }
  std::string description() const override { return "d"; }
  nlohmann::json parameters_schema() const override { return nlohmann::json::object(); }
  model::EffectClass effect_class() const override { return model::EffectClass::observation; }
  boost::asio::awaitable<model::ToolResult> dispatch_json(nlohmann::json, model::ToolContext) const override {
    co_return std::string();
  }
  std::string n;
};

// An inventory may hold at most 256 tools with names of at most 128 characters. Both limits are
// tested at the edge and one past it.
TEST(ToolInventory, BindingLimits) {
  auto registry = [](std::size_t count, std::size_t length) {
    model::ToolRegistry r;
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = std::to_string(i);
      // Pads the number with x, so index 7 at length 10 gives "7xxxxxxxxx". The length must exceed
      // the digits of the largest index, or names could be cut short and collide.
      name.resize(length, 'x');
      r.register_tool(std::make_shared<NamedTool>(name));
    }
    return r;
  };
  auto s = testing::new_session();
  EXPECT_EQ(s->bind_effective_tool_inventory(registry(257, 10)).error(), "effective Tool inventory is invalid");
  EXPECT_EQ(s->bind_effective_tool_inventory(registry(1, 129)).error(), "effective Tool inventory is invalid");
  // A refused binding leaves the session with no inventory and no registry.
  EXPECT_TRUE(s->effective_tool_inventory().empty());
  EXPECT_FALSE(s->effective_tool_registry());
  ASSERT_TRUE(s->bind_effective_tool_inventory(registry(256, 128)));
  const auto names = s->effective_tool_inventory();
  EXPECT_EQ(names.size(), 256u);
  // Registration order is not sorted order: "10x..." is registered after "1x..." but sorts before
  // it, because '0' comes before 'x'.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(s->effective_tool_registry()->size(), 256u);
}

}  // namespace
}  // namespace mirvak::kernel::engine
