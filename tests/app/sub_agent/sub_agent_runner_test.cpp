// The child runner's parts: the race against the parent's cancellation, the loop result, the system
// prompt, "output.json", continuation, and the registries a child starts from.
#include "app/sub_agent/sub_agent_runner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/sub_agent/sub_agent_registry.hpp"
#include "kernel/json/json.hpp"
#include "sub_agent_fixture.hpp"
#include "support/expected/tool_texts.hpp"

namespace mirvak::app::sub_agent {
namespace {

using kernel::engine::AgentError;
using kernel::engine::TurnOutcome;
using LoopOutcome = std::expected<TurnOutcome, AgentError>;
using testing::ParentRig;
using testing::read_file;
using testing::run_for;

// The turn count serves as a marker: 5 comes from the stubborn loop, 2 from the obedient one, and
// 0 means that neither loop's outcome was used.
TurnOutcome outcome_with_turns(std::uint32_t turns) {
  TurnOutcome outcome;
  outcome.stats.turns = turns;
  return outcome;
}

// A loop that does not look at any token: it ends after `delay` unless it is abandoned.
boost::asio::awaitable<LoopOutcome> stubborn_loop(std::chrono::milliseconds delay) {
  // The timer runs on the coroutine's own executor, so dropping the coroutine destroys the timer
  // and takes its pending wait off the scheduler.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return outcome_with_turns(5);
}

// A loop that ends as soon as its own token is cancelled.
boost::asio::awaitable<LoopOutcome> obedient_loop(kernel::async::CancellationToken child) {
  co_await child.cancelled();
  TurnOutcome outcome = outcome_with_turns(2);
  // The loop reports the cancellation itself, as a normal outcome and not as an error, so its
  // turns are still counted.
  outcome.termination = kernel::engine::TurnTermination::cancelled;
  co_return outcome;
}

// One race and what it must yield. `aborted` follows the parent's cancellation, whereas `cleaned`
// is true only when the loop also outlasts the grace.
struct RaceCase {
  const char* name;
  bool parent_cancelled;
  bool stubborn;
  std::uint32_t turns;
  bool aborted;
  bool cleaned;
};

// Three paths through the race. Without a cancellation the loop's 5 turns pass through. With one,
// the child's token is cancelled and the obedient loop still delivers its 2 turns within the
// grace. The stubborn loop uses the grace up, is abandoned, and the result is a substitute with 0
// turns after the cleanup has run.
TEST(RaceChildLoop, TheParentsCancellationGivesTheLoopAGraceThenCleansUp) {
  const std::vector<RaceCase> cases = {
      {"loop ends first", false, true, 5, false, false},
      {"loop stops on the child's token", true, false, 2, true, false},
      {"loop ignores its token", true, true, 0, true, true},
  };
  for (const auto& c : cases) {
    kernel::async::CancellationToken parent;
    kernel::async::CancellationToken child;
    // The parent is cancelled before the race starts, so the race must also notice a token that
    // was cancelled earlier. It also spares the test a second thread.
    if (c.parent_cancelled) parent.cancel();
    auto cleaned = std::make_shared<bool>(false);
    std::function<boost::asio::awaitable<void>()> cleanup = [cleaned]() -> boost::asio::awaitable<void> {
      // The flag outlives the closure: it is shared.
      *cleaned = true;
      co_return;
    };
    // The stubborn loop ends after 10 ms when it should win. When it should lose it sleeps for 60
    // s, twice run_for's limit, so a race that waited for it would fail the test instead of
    // passing late.
    auto loop =
        c.stubborn ? stubborn_loop(std::chrono::milliseconds(c.parent_cancelled ? 60000 : 10)) : obedient_loop(child);
    const auto started = std::chrono::steady_clock::now();
    auto raced = run_for(race_child_loop(std::move(loop), parent, child, kCancelGrace, cleanup));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(raced) << c.name;
    ASSERT_TRUE(raced->result) << c.name;
    EXPECT_EQ(raced->result->stats.turns, c.turns) << c.name;
    EXPECT_EQ(raced->aborted_by_orchestrator, c.aborted) << c.name;
    EXPECT_EQ(*cleaned, c.cleaned) << c.name;
    // The child's token is cancelled exactly when the parent's is; a loop that ends by itself
    // leaves it alone.
    EXPECT_EQ(child.is_cancelled(), c.parent_cancelled) << c.name;
    if (c.cleaned) {
      // The lower bound shows that the loop was really given its whole grace before the cleanup.
      EXPECT_GE(took, kCancelGrace) << c.name;
      // An abandoned loop's timer would hold the scheduler until run_for's 30 s limit.
      EXPECT_LT(took, std::chrono::seconds(20)) << c.name;
    }
  }
}

// A finished loop keeps its statistics and has its termination mapped to the child's own enum. A
// failed one has no statistics to pass on, so the counters are zero and the child counts as
// incomplete.
TEST(NormalizeLoopResult, AFailedLoopCountsNothingAndKeepsItsText) {
  TurnOutcome done = outcome_with_turns(3);
  done.termination = kernel::engine::TurnTermination::turn_limit;
  done.final_status = kernel::model::FinalStatus::Incomplete;
  const LoopResult passed = normalize_loop_result(done);
  EXPECT_EQ(passed.stats.turns, 3u);
  EXPECT_EQ(passed.termination, SubAgentTermination::TurnLimit);
  EXPECT_TRUE(passed.incomplete);
  EXPECT_EQ(passed.error, std::nullopt);

  const LoopResult failed = normalize_loop_result(std::unexpected(AgentError::io("wal append: disk full")));
  EXPECT_EQ(failed.stats, kernel::model::StatsDelta{});
  EXPECT_EQ(failed.termination, SubAgentTermination::RuntimeError);
  EXPECT_TRUE(failed.incomplete);
  // The error text carries its category in front: "wal append: disk full" raised as an io error
  // becomes "io: wal append: disk full".
  EXPECT_EQ(failed.error, "io: wal append: disk full");
}

// The parts are joined by one blank line, and absent parts leave no gap: without AGENTS.md or
// extra text the base comes back unchanged.
TEST(ComposeSubAgentSystemPrompt, ExtraTextGoesAfterAgentsMdAndBeforeTheBase) {
  test_support::TempDir ws;
  EXPECT_EQ(compose_sub_agent_system_prompt(ws.path(), "BASE", std::nullopt), "BASE");
  // U+3000 is a space outside ASCII that takes several bytes in UTF-8. Trimming must know it as
  // whitespace; an ASCII trim would remove the newlines and the blank and then stop at it.
  EXPECT_EQ(compose_sub_agent_system_prompt(ws.path(), "BASE", std::string("Stage rules.\u3000 \n\n")),
            "Stage rules.\n\nBASE");
  // The newline at the end of the file is trimmed too, or three line breaks would stand before the
  // extra text.
  ws.write("AGENTS.md", "House rules.\n");
  EXPECT_EQ(compose_sub_agent_system_prompt(ws.path(), "BASE", std::string("Stage rules.")),
            "House rules.\n\nStage rules.\n\nBASE");
}

// The comparison is on the exact text, so the order of the keys and the written nulls are part of
// the format. An unset optional is written as null, not left out.
TEST(SubAgentOutput, WritesEveryKeyInOrderWithNullsAndOmitsZeroBoundaryCounters) {
  SubAgentOutput output;
  output.sub_session_id = "c";
  output.req_id = "r";
  output.depth = 2;
  output.started_at = "t0";
  output.finished_at = "t1";
  output.abort_reason = AbortReason::Cancelled;
  output.termination = SubAgentTermination::Cancelled;
  // The termination appears twice in the document, at the top level and inside the statistics.
  // They are separate fields, so both are set here.
  output.stats.termination = SubAgentTermination::Cancelled;
  output.stats.tokens_in = 42;
  EXPECT_EQ(
      kernel::json::to_json(output).value(),
      R"({"schema_version":1,"sub_session_id":"c","parent_session_id":null,"req_id":"r","sub_skill":null,)"
      R"("stage_id":null,"depth":2,"started_at":"t0","finished_at":"t1","abort_reason":"Cancelled","turns":0,)"
      R"("tool_calls":0,"tool_errors":0,"llm_errors":0,"incomplete":false,"aborted_by_orchestrator":false,)"
      R"("termination":"cancelled","error":null,"final_response":null,"stats":{"turns":0,"tool_calls":0,)"
      R"("tool_errors":0,"llm_errors":0,"incomplete":false,"termination":"cancelled","tokens_in":42,"tokens_out":0}})");
  // The two boundary counters are the exception to writing every key: at zero they are absent, as
  // in the text above. Once set to 1 and 2 they appear between "llm_errors" and "incomplete".
  output.stats.action_rejections = 1;
  output.stats.action_boundary_episodes = 2;
  EXPECT_NE(kernel::json::to_json(output).value().find(
                R"("llm_errors":0,"action_rejections":1,"action_boundary_episodes":2,"incomplete")"),
            std::string::npos);
}

// One boundary counter is set and the other stays zero, so it is not written. Reading must
// therefore take a missing counter as zero for the two values to compare equal.
TEST(SubAgentOutput, ReadsBackWhatItWrites) {
  SubAgentOutput output;
  output.sub_session_id = "c";
  output.parent_session_id = "p";
  output.req_id = "r";
  output.final_response = "done";
  output.termination = SubAgentTermination::TurnLimit;
  output.stats.action_rejections = 3;
  auto read = kernel::json::from_json<SubAgentOutput>(kernel::json::to_json(output).value());
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, output);

  // A variant without data is also accepted as an object that maps its name to null.
  EXPECT_EQ(kernel::json::from_json<SubAgentTermination>(R"({"cancelled":null})").value(),
            SubAgentTermination::Cancelled);
  // The error quotes the rejected name and lists the accepted ones, so a reader of the message can
  // see what was allowed.
  auto unknown = kernel::json::from_json<SubAgentTermination>(R"("done")");
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("unknown variant `done`"), std::string::npos) << unknown.error().message;
  EXPECT_NE(unknown.error().message.find("`interrupted`"), std::string::npos) << unknown.error().message;
  // The two enums are spelled differently: an abort reason is written "Cancelled" and a
  // termination "cancelled", so one cannot be read as the other.
  EXPECT_FALSE(kernel::json::from_json<AbortReason>(R"("cancelled")")) << "names are case-sensitive";
}

// Options for calling the runner directly, without the rig's spawner. They name the rig's home and
// server, so output_of() finds the child and the replies queued on the rig reach it. No authority
// grant is set.
SubAgentRunOptions stage_options(ParentRig& rig) {
  SubAgentRunOptions options;
  options.req_id = "REQ-9";
  options.prompt = "first task";
  options.home = rig.home;
  options.workspace = rig.workspace;
  options.model = "test-model";
  auto client =
      adapters::openai_compat::OpenAiCompatProvider::create(rig.server.base_url(), "", std::chrono::milliseconds(0));
  EXPECT_TRUE(client);
  options.provider = *client;
  options.parent_session_id = "parent-1";
  return options;
}

// Continuing needs the child's journal on disk. The refusal comes before any model call and names
// the path that was looked for.
TEST(RunSubAgent, ContinuingAChildWithoutAJournalFails) {
  ParentRig rig;
  auto continued = run_for(continue_sub_agent(stage_options(rig), "no-such-child"));
  ASSERT_TRUE(continued);
  // The outer optional says that the coroutine ended in time, the inner expected says how it
  // ended.
  ASSERT_FALSE(*continued);
  EXPECT_EQ(continued->error().to_string(), "session: cannot continue sub-agent session no-such-child: no journal at " +
                                                (rig.home / "sessions" / "no-such-child" / "journal.jsonl").string());
  EXPECT_TRUE(rig.server.chat_requests().empty());
}

// The first run creates the child and the second takes it up by its id alone. The server answers
// in the order of the pushes, so each run gets one reply. The same "output.json" is then read
// twice, to show that the second run replaced the first answer.
TEST(RunSubAgent, AContinuedChildCarriesItsHistoryAndRewritesItsOutput) {
  ParentRig rig;
  rig.server.push(test_support::streamed_text_answer("first answer"));
  rig.server.push(test_support::streamed_text_answer("second answer"));
  auto first = run_for(run_sub_agent(stage_options(rig)));
  // Both layers are checked: finished in time, then succeeded. The message is picked the same way,
  // because there is no error to read after a timeout.
  ASSERT_TRUE(first && *first) << (first ? (*first).error().to_string() : "timed out");
  const std::string id = (*first)->sub_session_id;
  EXPECT_EQ(rig.output_of(id)["final_response"], "first answer");

  auto options = stage_options(rig);
  // Only the new task is passed in, so the earlier task and answer found in the second request
  // must come from the child's own session.
  options.prompt = "second task";
  auto second = run_for(continue_sub_agent(std::move(options), id));
  ASSERT_TRUE(second && *second) << (second ? (*second).error().to_string() : "timed out");
  EXPECT_EQ((*second)->sub_session_id, id);
  EXPECT_EQ((*second)->final_response, "second answer");
  EXPECT_EQ(rig.output_of(id)["final_response"], "second answer");

  const auto sent = rig.server.chat_requests();
  ASSERT_EQ(sent.size(), 2u);
  const std::string second_body = sent[1].body;
  EXPECT_NE(second_body.find("first task"), std::string::npos);
  EXPECT_NE(second_body.find("first answer"), std::string::npos);
  EXPECT_NE(second_body.find("second task"), std::string::npos);
  // A stage child without a grant keeps the full set of the program's tools.
  std::vector<std::string> offered;
  // The tools are read from what was really sent to the model, in the order sent, and not from a
  // registry in memory.
  for (const auto& tool : (*sent[0].json)["tools"]) offered.push_back(tool["function"]["name"]);
  EXPECT_EQ(offered, test_support::expected::default_tool_names_in_byte_order());
}

std::vector<std::string> names_of(const kernel::model::ToolRegistry& r) { return r.names(); }

// An empty list of names sets no limit by name, so the capabilities alone decide. A list that is
// given must be sorted.
kernel::ports::SubAgentAuthorityGrant grant_of(kernel::ports::Capabilities caps, std::vector<std::string> names = {}) {
  kernel::ports::SubAgentAuthorityGrant grant;
  grant.capabilities = caps;
  grant.tool_names = std::move(names);
  grant.workspace_scope_digest = std::string(64, 'a');
  grant.reasoning_policy_digest = std::string(64, 'b');
  return grant;
}

// The grant works as two filters: a tool must be admitted by the capabilities and, if names are
// given, be among them. A name that the capabilities exclude is dropped without an error, while a
// name that the registry does not hold at all is an error.
TEST(ApplySubAgentAuthority, TheGrantAdmitsToolsByCapabilityAndName) {
  kernel::tools::register_workspace_tools();
  const auto registry = kernel::model::default_registry();
  // These tools depend on no capability. They remain even in the case with all five flags off, and
  // only a list of names removes them.
  const std::vector<std::string> session_tools = {"create_goal", "get_goal",    "task_create", "task_get",
                                                  "task_list",   "task_update", "update_goal"};
  // The registry lists its names in sorted order and the vectors are compared element by element,
  // so the combined list is sorted as well.
  const auto with = [&](std::vector<std::string> names) {
    names.insert(names.end(), session_tools.begin(), session_tools.end());
    std::sort(names.begin(), names.end());
    return names;
  };
  struct Case {
    const char* name;
    kernel::ports::SubAgentAuthorityGrant grant;
    std::vector<std::string> admitted;
  };
  // The flags show which tool hangs on what. "edit" is absent with the first flag alone and with
  // the second alone, but present when both are on. "bash" is absent while the fourth is off. In
  // "names within the capabilities" the grant names "write_file" with the second flag off, so that
  // tool drops out, while "task_list" stays because it needs no flag.
  const std::vector<Case> cases = {
      {"read only", grant_of({true, false, false, false, false}), with({"glob", "grep", "list_dir", "read_file"})},
      {"write only drops edit", grant_of({false, true, false, false, false}), with({"write_file"})},
      {"four flags: no bash", grant_of({true, true, true, false, true}),
       with({"agent_run", "edit", "glob", "grep", "list_dir", "read_file", "write_file"})},
      {"all five", grant_of({}), names_of(registry)},
      {"names narrow further", grant_of({}, {"bash", "task_get"}), {"bash", "task_get"}},
      {"names within the capabilities",
       grant_of({true, false, false, false, false}, {"grep", "task_list", "write_file"}),
       {"grep", "task_list"}},
      {"nothing", grant_of({false, false, false, false, false}), with({})},
  };
  for (const auto& c : cases) {
    auto narrowed = apply_sub_agent_authority(registry, c.grant);
    ASSERT_TRUE(narrowed) << c.name << ": " << narrowed.error().to_string();
    EXPECT_EQ(narrowed->names(), c.admitted) << c.name;
  }

  // The read-only registry has no "bash", so the grant promises a tool that cannot be provided.
  // This is refused even though "grep" is there, rather than giving the child fewer tools than its
  // grant says.
  auto missing = apply_sub_agent_authority(stage_policy_registry(kernel::model::workflow::StageToolPolicy::ReadOnly),
                                           grant_of({}, {"bash", "grep"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "config: sub-agent authority names unavailable Tool 'bash'");

  // The same two names as in the case that passes a sorted list, but in the wrong order. The grant
  // is rejected as a whole and not sorted on the caller's behalf.
  auto invalid = apply_sub_agent_authority(registry, grant_of({}, {"grep", "bash"}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "config: sub-agent authority grant is invalid") << "names must be sorted";

  // Without a grant nothing is narrowed and the registry's names come back unchanged.
  EXPECT_EQ(apply_sub_agent_authority(registry, std::nullopt)->names(), registry.names());
  // The narrowed registry shares the parent's tool objects.
  EXPECT_EQ(apply_sub_agent_authority(registry, grant_of({}))->get("bash"), registry.get("bash"));
}

// The lists are exact, so a tool added to a policy by accident fails here. Apart from Full, no
// policy offers "bash" or the task and goal tools.
TEST(StagePolicyRegistry, EachPolicyHoldsItsTools) {
  using kernel::model::workflow::StageToolPolicy;
  EXPECT_EQ(stage_policy_registry(StageToolPolicy::Full).names(),
            test_support::expected::default_tool_names_in_byte_order());
  EXPECT_EQ(stage_policy_registry(StageToolPolicy::ReadOnly).names(),
            (std::vector<std::string>{"glob", "grep", "list_dir", "read_file"}));
  // File work without searching: the child has to be told the paths, since it cannot list or grep.
  EXPECT_EQ(stage_policy_registry(StageToolPolicy::FileOnly).names(),
            (std::vector<std::string>{"edit", "read_file", "write_file"}));
  EXPECT_EQ(stage_policy_registry(StageToolPolicy::Workspace).names(),
            (std::vector<std::string>{"edit", "glob", "grep", "list_dir", "read_file", "write_file"}));
  // The Workspace set plus "playwright_test".
  EXPECT_EQ(
      stage_policy_registry(StageToolPolicy::Browser).names(),
      (std::vector<std::string>{"edit", "glob", "grep", "list_dir", "playwright_test", "read_file", "write_file"}));
}

}  // namespace
}  // namespace mirvak::app::sub_agent
