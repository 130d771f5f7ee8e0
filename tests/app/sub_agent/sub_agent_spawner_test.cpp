// The spawner end to end with a real parent journal and session, real child sessions on disk and the
// test model server answering the child's model calls.
#include "app/sub_agent/sub_agent_spawner.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "adapters/fs_event_store.hpp"
#include "sub_agent_fixture.hpp"
#include "support/process_state.hpp"

namespace mirvak::app::sub_agent {
namespace {

namespace meta = kernel::model::meta;
using kernel::model::SubAgentTerminalStatus;
using test_support::Reply;
using testing::first_fact;
using testing::meta_kinds;
using testing::ParentRig;
using testing::read_file;

// What one complete spawn adds to the parent's journal, in this order. A journal that stops after
// the first has an open branch, which keeps the parent's gate closed; the commit settles it.
const std::vector<std::string> kFourFacts = {"sub_agent_fork_prepared", "sub_agent_terminal_observed",
                                             "sub_agent_merge_prepared", "sub_agent_merge_committed"};

// The gate of a session rebuilt from the journal file, as a resumed session would see it.
std::optional<std::string> replayed_gate(const std::vector<kernel::model::JournalEntryFull>& entries) {
  // Built with the resumed flag and the limit for resumed sessions, but under the same session id
  // as the live parent, since the facts name it.
  auto replayed = std::make_shared<kernel::engine::Session>(
      kernel::engine::Session::new_with_max("parent-1", "/ws", kernel::engine::TaskStore::empty("parent-1"), true,
                                            kernel::engine::kResumedSessionMaxMessages));
  kernel::engine::SessionSubscriber applier(replayed);
  // The entries go through the same kind of subscriber that feeds the live session, in file order,
  // so the live state and the replayed state come from the same code.
  for (const auto& e : entries) applier.on_entry(e);
  // An integrity failure is reported ahead of the gate's own answer. An empty result means that
  // both are clear.
  if (auto failure = replayed->integrity_failure()) return failure;
  return replayed->validate_context_projection();
}

// Recomputes the digest from the child's "output.json" and its last journal id, so a match ties
// the parent's fact to the child's own records. A final response goes in as a digest of its own
// under a separate domain; when there is none the value is null, not the digest of an empty text.
std::string expected_result_digest(const nlohmann::json& output, const std::optional<std::string>& terminal_head) {
  nlohmann::json doc = {
      {"aborted_by_orchestrator", output["aborted_by_orchestrator"]},
      {"child_terminal_event_id", terminal_head ? nlohmann::json(*terminal_head) : nlohmann::json(nullptr)},
      {"final_response_sha256", output["final_response"].is_null()
                                    ? nlohmann::json(nullptr)
                                    : nlohmann::json(domain_digest("mirvak/sub-agent-final-response/v1",
                                                                   output["final_response"].get<std::string>()))},
      {"incomplete", output["incomplete"]},
      {"llm_errors", output["llm_errors"]},
      {"sub_session_id", output["sub_session_id"]},
      {"termination", output["termination"]},
      {"tool_calls", output["tool_calls"]},
      {"tool_errors", output["tool_errors"]},
      {"turns", output["turns"]}};
  // The library keeps object keys sorted and dump() adds no whitespace, so the text does not
  // depend on the order in which the keys are written above. Indentation would change the digest.
  return domain_digest("mirvak/sub-agent-result/v1", doc.dump());
}

// Follows one child through all its traces: the four facts in the parent's journal, the parent's
// live and replayed state, the spawn result, the child's folder and its "output.json". These must
// agree with one another, so most values are compared between two sources instead of with
// constants.
TEST(SubAgentSpawner, ACompletedChildIsForkedThenMergedAndLeavesItsOwnRecords) {
  ParentRig rig;
  // Runs before request(), which takes the session's latest event id. The fork is checked against
  // this id further down.
  const std::string head = rig.parent_message();
  rig.server.push(test_support::streamed_text_answer("The spec is written."));
  auto spawned = rig.spawn(rig.request());
  ASSERT_TRUE(spawned) << spawned.error().error.to_string();

  const auto journal = rig.parent_journal();
  auto kinds = meta_kinds(journal);
  EXPECT_EQ(kinds, kFourFacts);
  // The commit is the last thing written to the parent's journal, and its id is what the caller
  // receives.
  EXPECT_EQ(journal.back().txn_id, spawned->merge_committed_event_id);
  EXPECT_EQ(rig.session->validate_context_projection(), std::nullopt) << "the live parent's gate is clean";
  EXPECT_EQ(rig.session->integrity_failure(), std::nullopt);
  EXPECT_EQ(rig.session->latest_journal_event_id(), spawned->merge_committed_event_id)
      << "the parent applied the facts";
  // The live session could be right while the file is not. Replaying the file shows that a resumed
  // parent would find its gate open too.
  EXPECT_EQ(replayed_gate(journal), std::nullopt);

  const auto fork = first_fact<meta::SubAgentForkPrepared>(journal);
  ASSERT_TRUE(fork);
  EXPECT_EQ(fork->parent_session_id, "parent-1");
  EXPECT_EQ(fork->parent_event_id, head);
  EXPECT_EQ(fork->child_session_id, spawned->sub_session_id);
  EXPECT_EQ(fork->branch_id, spawned->branch_id);
  EXPECT_EQ(fork->authority_grant_digest, spawned->authority_grant_digest);
  EXPECT_EQ(fork->authority_grant.tool_names, rig.registry.names()) << "no names asked: the parent's whole inventory";
  EXPECT_EQ(fork->authority_grant.capabilities, kernel::ports::Capabilities{});
  EXPECT_GT(fork->ts, 1'600'000'000'000u) << "milliseconds";

  EXPECT_EQ(spawned->final_response, "The spec is written.");
  EXPECT_EQ(spawned->turns, 1u);
  EXPECT_FALSE(spawned->aborted_by_orchestrator);

  const auto folder = rig.home / "sessions" / spawned->sub_session_id;
  EXPECT_EQ(spawned->session_dir, folder);
  EXPECT_EQ(read_file(folder / "session_kind"), "sub-agent");
  EXPECT_EQ(read_file(folder / "parent_session"), "parent-1");
  EXPECT_EQ(read_file(folder / "model"), "test-model");
  EXPECT_FALSE(std::filesystem::exists(folder / "contract.log"));
  EXPECT_TRUE(adapters::FsEventStore::open(folder)) << "the child's event log verifies";
  auto child_journal = adapters::FsWal::load_entries(folder);
  ASSERT_TRUE(child_journal);
  ASSERT_FALSE(child_journal->empty());
  // The child's terminal event is the last entry of its own journal, which the result digest also
  // covers.
  EXPECT_EQ(spawned->child_terminal_event_id, child_journal->back().txn_id);

  const auto output = rig.output_of(spawned->sub_session_id);
  EXPECT_EQ(output["schema_version"], 1);
  EXPECT_EQ(output["req_id"], "REQ-7");
  EXPECT_EQ(output["sub_skill"], "notes-author");
  EXPECT_EQ(output["stage_id"], nullptr);
  EXPECT_EQ(output["parent_session_id"], "parent-1");
  EXPECT_EQ(output["depth"], 1);
  EXPECT_EQ(output["termination"], "completed");
  EXPECT_EQ(output["abort_reason"], nullptr);
  EXPECT_EQ(output["incomplete"], false);
  EXPECT_EQ(output["error"], nullptr);
  EXPECT_EQ(output["final_response"], "The spec is written.");
  EXPECT_EQ(output["stats"]["tokens_out"], 0);
  EXPECT_EQ(output["stats"]["tokens_in"], 15);
  // A counter of zero is left out of the statistics, so the key must be absent and not 0.
  EXPECT_FALSE(output["stats"].contains("action_rejections"));

  const auto terminal = first_fact<meta::SubAgentTerminalObserved>(journal);
  ASSERT_TRUE(terminal);
  EXPECT_EQ(terminal->status, SubAgentTerminalStatus::Completed);
  EXPECT_EQ(terminal->result_digest, expected_result_digest(output, spawned->child_terminal_event_id));
}

// The cap includes 16, and 0 passes too. 17 is refused before the fork, so there is no fact, no
// child folder and no model call.
TEST(SubAgentSpawner, MaxConcurrencyUpToSixteenPassesAndAboveIsRefusedBeforeTheFork) {
  struct Case {
    std::uint32_t value;
    bool passes;
  };
  for (const Case& c : {Case{0, true}, Case{16, true}, Case{17, false}}) {
    ParentRig rig;
    // A reply is queued for the refused case as well. If the check came too late, the child would
    // run normally and the empty request list below would catch it.
    rig.server.push(test_support::streamed_text_answer("ok"));
    auto request = rig.request();
    request.max_concurrency = c.value;
    auto spawned = rig.spawn(std::move(request));
    const auto kinds = meta_kinds(rig.parent_journal());
    if (c.passes) {
      EXPECT_TRUE(spawned) << c.value;
      EXPECT_EQ(kinds, kFourFacts) << c.value;
      // The rest of the loop body applies to the refused value alone.
      continue;
    }
    ASSERT_FALSE(spawned);
    EXPECT_EQ(spawned.error().error.to_string(), "config: max_concurrency=17 exceeds hard cap 16");
    // Tells the caller that the parent's journal holds no branch from this attempt, unlike a
    // failure after the fork.
    EXPECT_FALSE(spawned.error().fork_recorded);
    EXPECT_TRUE(kinds.empty());
    EXPECT_TRUE(rig.child_folders().empty());
    EXPECT_TRUE(rig.server.chat_requests().empty());
    // No branch was opened, so the parent may still ask the model.
    EXPECT_EQ(rig.session->validate_context_projection(), std::nullopt);
  }
}

// Each case spoils one field of a valid request and expects its own message. The checks after it
// are the same for all: no fork, no journal and no child folder.
TEST(SubAgentSpawner, RefusalsBeforeTheForkWriteNoFact) {
  struct Case {
    const char* name;
    std::function<void(kernel::ports::SubAgentRequest&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"registry holds one tool more than the inventory",
       [](kernel::ports::SubAgentRequest& r) { r.parent_tool_inventory.pop_back(); },
       "config: sub-agent parent Tool inventory names and registry disagree"},
      {"a requested tool the parent lacks",
       [](kernel::ports::SubAgentRequest& r) { r.requested_tool_names = {"mcp_call"}; },
       "config: sub-agent requested Tool 'mcp_call' is outside parent authority"},
      {"no parent session id", [](kernel::ports::SubAgentRequest& r) { r.parent_session_id.reset(); },
       "session: sub-agent parent session identity is unavailable"},
  };
  for (const auto& c : cases) {
    // A new rig for each case, so that a journal or folder left by one refusal cannot hide or
    // cause a failure in the next.
    ParentRig rig;
    auto request = rig.request();
    c.change(request);
    auto spawned = rig.spawn(std::move(request));
    ASSERT_FALSE(spawned) << c.name;
    EXPECT_EQ(spawned.error().error.to_string(), c.error) << c.name;
    EXPECT_FALSE(spawned.error().fork_recorded) << c.name;
    // The whole journal is empty, not just free of facts, because this test publishes no parent
    // message.
    EXPECT_TRUE(rig.parent_journal().empty()) << c.name;
    EXPECT_TRUE(rig.child_folders().empty()) << c.name;
  }
}

TEST(SubAgentSpawner, AChildCancelledBeforeItsFirstTurnHasNoJournalHeadSoNothingIsMerged) {
  ParentRig rig;
  // Cancelled before the spawn, so the child meets a cancelled token at its start and makes no
  // model call.
  rig.cancel.cancel();
  auto spawned = rig.spawn(rig.request());
  EXPECT_TRUE(rig.server.chat_requests().empty());
  // The spawn returns a failure without the child's id, so the child is found by listing the
  // folders.
  const auto folders = rig.child_folders();
  ASSERT_EQ(folders.size(), 1u);
  const auto output = nlohmann::json::parse(read_file(folders[0] / "output.json"));
  EXPECT_EQ(output["termination"], "cancelled");
  EXPECT_EQ(output["aborted_by_orchestrator"], true);
  EXPECT_EQ(output["abort_reason"], "Cancelled");
  EXPECT_EQ(output["incomplete"], false);
  for (const char* counter : {"turns", "tool_calls", "tool_errors", "llm_errors"}) EXPECT_EQ(output[counter], 0);
  // The child ran no turn, so it wrote no journal entry and reports itself complete without a durable
  // terminal head. Such a child cannot be merged: the spawn fails after the fork and writes no further
  // fact, so the parent's journal holds the prepared fork alone and its gate keeps the branch open.
  ASSERT_FALSE(spawned);
  EXPECT_EQ(spawned.error().error.to_string(), "session: completed sub-agent has no durable terminal journal head");
  // This is what sets the case apart from the refusals above: the failure comes after the fork was
  // written.
  EXPECT_TRUE(spawned.error().fork_recorded);
  EXPECT_EQ(meta_kinds(rig.parent_journal()), std::vector<std::string>{"sub_agent_fork_prepared"});
}

// The first reply makes the child start a 300 s sleep in the background and note its process id;
// the second never ends. The parent is cancelled while the child waits for it. The child must then
// stop, its sleep must be killed, and the branch must still be merged.
TEST(SubAgentSpawner, CancellingTheParentWhileTheChildsModelCallHangsEndsTheChildAndItsProcesses) {
  ParentRig rig;
  // `$!` is the id of the background process. The redirections keep the sleep from holding the
  // shell's own output open, which could keep the bash call from ending.
  rig.server.push(test_support::streamed_tool_call(
      "bash", R"({"command":"sleep 300 >/dev/null 2>&1 & echo $! > sleeper.pid"})", "call_1"));
  rig.server.push(Reply::hang());
  // The child's two model calls may be slow to come on a loaded machine; the spawn is given longer still.
  std::thread canceller([&rig] {
    // A second request means that the child has finished its bash call and is asking the model
    // again, so the pid file is written by now. The cancel comes from this thread because the main
    // one is busy running the spawn. The 120 s here lie within the spawn's 180 s.
    if (rig.server.wait_for_chat_requests(2, std::chrono::seconds(120))) rig.cancel.cancel();
  });
  auto spawned = rig.spawn(rig.request(), std::chrono::seconds(180));
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  // Being cancelled does not by itself prevent the merge. This child has run a turn and so has a
  // journal head, unlike the child that was cancelled before its start.
  ASSERT_TRUE(spawned) << spawned.error().error.to_string();
  EXPECT_TRUE(spawned->aborted_by_orchestrator);

  const auto output = rig.output_of(spawned->sub_session_id);
  EXPECT_EQ(output["termination"], "cancelled");
  EXPECT_EQ(output["aborted_by_orchestrator"], true);
  EXPECT_EQ(output["abort_reason"], "Cancelled");
  // The bash call is counted when the loop ends within the cancel grace; a loaded machine can make the
  // loop miss it, and an abandoned loop counts nothing.
  EXPECT_LE(output["tool_calls"].get<int>(), 1);

  // The relative path in the command resolves to the rig's workspace, so this also shows where the
  // child's bash runs.
  const std::string pid_text = read_file(rig.workspace / "sleeper.pid");
  ASSERT_FALSE(pid_text.empty()) << output.dump() << "\n" << rig.server.chat_requests().at(1).body;
  // The sleep would last 300 s by itself, so if it is gone within 10 s it was ended along with the
  // child.
  EXPECT_TRUE(test_support::gone_within(static_cast<pid_t>(std::stol(pid_text)), std::chrono::seconds(10)))
      << "the child's background sleep is gone";
  EXPECT_EQ(meta_kinds(rig.parent_journal()), kFourFacts);
  EXPECT_EQ(rig.session->validate_context_projection(), std::nullopt);
}

// With a limit of 2 the child says "Looking around." in its first turn and nothing in its second,
// so the text of the first is the final response. With a limit of 1 its one turn has no text, so
// there is no final response at all, not an empty one.
TEST(SubAgentSpawner, TheFinalResponseIsTheLastAssistantTextOrNothing) {
  struct Case {
    const char* name;
    std::uint32_t max_turns;
    std::optional<std::string> final_response;
  };
  // Step 1 says something and calls a tool; step 2 only calls a tool; the turn limit ends the child.
  for (const Case& c : {Case{"earlier text", 2, "Looking around."}, Case{"no text at all", 1, std::nullopt}}) {
    ParentRig rig;
    if (c.max_turns == 2) {
      // Text and a tool call in the same reply: the call keeps the loop going, so this text is not
      // a closing answer.
      rig.server.push(Reply::stream(test_support::SseStream()
                                        .role()
                                        .text("Looking around.")
                                        .tool_call(0, "call_1", "list_dir", {"{}"})
                                        .finish("tool_calls")
                                        .usage(test_support::kDefaultUsage)
                                        .done()));
    } else {
      rig.server.push(test_support::streamed_tool_call("list_dir", "{}", "call_1"));
    }
    // With a limit of 2 this is the second turn. With a limit of 1 the child ends before it needs
    // this reply.
    rig.server.push(test_support::streamed_tool_call("list_dir", "{}", "call_2"));
    auto request = rig.request();
    request.max_turns = c.max_turns;
    auto spawned = rig.spawn(std::move(request));
    // Reaching the turn limit is not a failed spawn. The child is merged, and the shortfall shows
    // as "turn_limit" in its output and as Incomplete in the parent's fact.
    ASSERT_TRUE(spawned) << c.name << ": " << spawned.error().error.to_string();
    EXPECT_EQ(spawned->final_response, c.final_response) << c.name;
    const auto output = rig.output_of(spawned->sub_session_id);
    EXPECT_EQ(output["termination"], "turn_limit") << c.name;
    EXPECT_EQ(output["incomplete"], true) << c.name;
    const auto terminal = first_fact<meta::SubAgentTerminalObserved>(rig.parent_journal());
    ASSERT_TRUE(terminal);
    EXPECT_EQ(terminal->status, SubAgentTerminalStatus::Incomplete) << c.name;
    // The case without text takes the null branch of the digest helper, which the completed child
    // above does not reach.
    EXPECT_EQ(terminal->result_digest, expected_result_digest(output, spawned->child_terminal_event_id)) << c.name;
  }
}

}  // namespace
}  // namespace mirvak::app::sub_agent
