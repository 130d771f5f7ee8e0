// agent_run against a scripted spawner: what it checks before spawning, the request it builds and the
// result it reports.
#include "kernel/tools/agent_run.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/ports/sub_agent_spawner.hpp"
#include "kernel/tools/workspace_tools.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::ErrorKind;
using testing::dispatch;
using testing::text_of;

/// Records the one request it gets and answers with the scripted outcome.
class ScriptedSpawner final : public ports::SubAgentSpawner {
 public:
  // Starts as a success with a default result, so tests that look only at the request need not
  // script anything.
  std::expected<ports::SubAgentResult, ports::SubAgentSpawnFailure> answer = ports::SubAgentResult{};
  // An empty list after a run is the proof that the tool stopped before spawning.
  std::vector<ports::SubAgentRequest> requests;

  boost::asio::awaitable<std::expected<ports::SubAgentResult, ports::SubAgentSpawnFailure>> spawn_sub(
      ports::SubAgentRequest request) override {
    // Recorded before answering, so a scripted failure leaves its request here as well. The answer
    // is a member and is copied out, which lets one rig run several times.
    requests.push_back(std::move(request));
    co_return answer;
  }
};

/// A session whose inventory is bound to the default registry and whose journal has one entry.
struct AgentRunRig {
  engine::testing::Wired wired;
  std::shared_ptr<ScriptedSpawner> spawner = std::make_shared<ScriptedSpawner>();
  model::ToolContext context;
  std::string head;

  // The order matters: the tools must be registered before the default registry is read for the
  // binding, and the journal needs its entry before a run can name it as parent. The checks are
  // EXPECT and not ASSERT because a constructor cannot use the fatal form, which returns a
  // value-less result.
  AgentRunRig() {
    register_workspace_tools();
    EXPECT_TRUE(wired.session->bind_effective_tool_inventory(model::default_registry()));
    auto published = engine::publish_message(wired.context, model::Message::user("hi"), std::nullopt);
    EXPECT_TRUE(published);
    // The published entry's id, which the request must carry as its parent event. If publishing
    // failed it stays empty, and the expectation above has already reported that.
    head = published ? *published : "";
    context.workspace_root = "/work";
    context.session_id = "parent-1";
    context.session = wired.session;
    // The rig and the context share one spawner, so a test can change the answer before a run and
    // read the requests after it.
    context.spawner = spawner;
  }
  model::ToolResult run(const nlohmann::json& args) const { return dispatch(AgentRunTool{}, args, context); }
};

// Just the three required fields, so whatever else appears in a request built from it is a default
// or comes from the context.
const nlohmann::json kMinimal = {{"subSkill", "notes-author"}, {"reqId", "REQ-1"}, {"prompt", "write the notes"}};

TEST(AgentRun, RefusalsBeforeTheSpawnComeInTheirOrder) {
  struct Case {
    const char* name;
    std::uint8_t depth;
    bool with_session;
    nlohmann::json args;
    std::string text;
  };
  // Rows with two faults fix the order of the checks: depth comes first, then the arguments, then
  // the session. Depth 8 with an array for arguments reports the depth cap, and a missing session
  // with subSkill 5 reports the type error. The first malformed row would otherwise fail on its
  // JSON.
  const std::vector<Case> cases = {
      {"depth 8, malformed arguments", 8, true, nlohmann::json::array({1, 2}), "tool config: sub-agent depth cap = 8"},
      {"depth 8, no session", 8, false, kMinimal, "tool config: sub-agent depth cap = 8"},
      {"depth 200", 200, true, kMinimal, "tool config: sub-agent depth cap = 8"},
      {"missing prompt", 0, true, {{"subSkill", "s"}, {"reqId", "r"}}, "tool json: missing field `prompt`"},
      {"no session", 0, false, kMinimal, "tool config: sub-agent spawn requires authoritative parent Tool inventory"},
      {"no session, malformed arguments",
       0,
       false,
       {{"subSkill", 5}},
       "tool json: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    AgentRunRig rig;
    rig.context.depth = c.depth;
    // Dropped after the rig is built, because the rig's constructor itself needs the session to
    // bind and publish.
    if (!c.with_session) rig.context.session.reset();
    auto result = rig.run(c.args);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::ToolNotExecuted) << c.name;
    EXPECT_EQ(result.error().to_string(), c.text) << c.name;
    EXPECT_TRUE(rig.spawner->requests.empty()) << c.name;
  }
}

// Having a session is not enough: one whose inventory was never bound is refused with the same
// text as no session at all.
TEST(AgentRun, AnUnboundSessionHasNoAuthoritativeInventory) {
  AgentRunRig rig;
  rig.context.session = engine::testing::new_session();
  EXPECT_EQ(text_of(rig.run(kMinimal)), "tool config: sub-agent spawn requires authoritative parent Tool inventory");
  EXPECT_TRUE(rig.spawner->requests.empty());
}

// The cap is tested against the caller's depth, and the child gets that depth plus one. At 7 the
// call passes and the child runs at 8, where its own agent_run call would be refused.
TEST(AgentRun, DepthSevenStillSpawnsAChildAtDepthEight) {
  AgentRunRig rig;
  rig.context.depth = 7;
  ASSERT_TRUE(rig.run(kMinimal));
  ASSERT_EQ(rig.spawner->requests.size(), 1u);
  EXPECT_EQ(rig.spawner->requests[0].depth, 8);
}

TEST(AgentRun, TheRequestCarriesTheParentsIdentityAndDefaults) {
  AgentRunRig rig;
  rig.context.depth = 2;
  ASSERT_TRUE(rig.run(kMinimal));
  ASSERT_EQ(rig.spawner->requests.size(), 1u);
  const auto& r = rig.spawner->requests[0];
  EXPECT_EQ(r.req_id, "REQ-1");
  EXPECT_EQ(r.prompt, "write the notes");
  EXPECT_EQ(r.sub_skill, "notes-author");
  // An omitted stageId stays absent and does not become an empty string.
  EXPECT_EQ(r.stage_id, std::nullopt);
  // No authority: every capability and no particular tools; no maxConcurrency: 1.
  EXPECT_EQ(r.requested_capabilities, ports::Capabilities{});
  EXPECT_TRUE(r.requested_tool_names.empty());
  EXPECT_EQ(r.max_concurrency, 1u);
  // The call has no argument for a turn limit, so the request carries 0.
  EXPECT_EQ(r.max_turns, 0u);
  EXPECT_EQ(r.depth, 3);
  EXPECT_EQ(r.parent_session_id, "parent-1");
  // Ties the child to the message the rig published, the latest entry in the parent's journal.
  EXPECT_EQ(r.parent_event_id, rig.head);
  EXPECT_EQ(r.parent_tool_inventory, rig.wired.session->effective_tool_inventory());
  // The registry handed to the child must list the same names in the same order as the parent's
  // bound inventory.
  EXPECT_EQ(r.parent_tool_registry.names(), r.parent_tool_inventory);
}

TEST(AgentRun, TheRequestCarriesWhatTheCallAskedFor) {
  AgentRunRig rig;
  nlohmann::json args = kMinimal;
  args["stageId"] = "stage-2";
  // One above the hard cap of 16 that the spawner's error names in a later test, so a tool that
  // clamped the value itself would be caught here.
  args["maxConcurrency"] = 17;
  args["authority"] = {{"capabilities",
                        {{"read_workspace", true},
                         {"write_workspace", false},
                         {"execute_shell", false},
                         {"network_egress", false},
                         {"create_subprocess", true}}},
                       {"toolNames", {"grep", "read_file"}}};
  ASSERT_TRUE(rig.run(args));
  const auto& r = rig.spawner->requests.at(0);
  EXPECT_EQ(r.stage_id, "stage-2");
  EXPECT_EQ(r.max_concurrency, 17u) << "the spawner, not the tool, applies the cap";
  // The positions follow read, write, shell, network and subprocess. Only the first and last are
  // true, as in the arguments, so a flag swapped with one of the middle three would show.
  EXPECT_EQ(r.requested_capabilities, (ports::Capabilities{true, false, false, false, true}));
  EXPECT_EQ(r.requested_tool_names, (std::vector<std::string>{"grep", "read_file"}));
}

TEST(AgentRun, ReportsTheChildAsCompactJsonWithSortedKeys) {
  AgentRunRig rig;
  ports::SubAgentResult child;
  child.sub_session_id = "child-1";
  child.final_response = "done \"quoted\"";
  child.turns = 3;
  child.tool_calls = 2;
  child.tool_errors = 1;
  child.llm_errors = 0;
  // Set so that the exact comparison below fails if this field ever leaks into the report.
  child.branch_id = "not reported";
  rig.spawner->answer = child;
  // The whole string is compared, which fixes the key order, the lack of spaces and the escaping
  // of the quotes inside the response. The absent error is written as null and its key is kept.
  EXPECT_EQ(text_of(rig.run(kMinimal)),
            R"({"aborted_by_orchestrator":false,"error":null,"final_response":"done \"quoted\"",)"
            R"("stats":{"llm_errors":0,"tool_calls":2,"tool_errors":1,"turns":3},"sub_session_id":"child-1"})");

  child.final_response.reset();
  child.error = "kernel: boom";
  child.aborted_by_orchestrator = true;
  // The answer holds a copy of the child, so the changed child has to be assigned again before the
  // second run.
  rig.spawner->answer = child;
  EXPECT_EQ(text_of(rig.run(kMinimal)),
            R"({"aborted_by_orchestrator":true,"error":"kernel: boom","final_response":null,)"
            R"("stats":{"llm_errors":0,"tool_calls":2,"tool_errors":1,"turns":3},"sub_session_id":"child-1"})");
}

// The kind tells the caller whether anything may have happened. A failure before the fork leaves
// no child and counts as not executed; one after it is an ordinary tool error. The text is the
// same in both cases.
TEST(AgentRun, ASpawnerErrorIsNotExecutedOnlyBeforeTheForkFact) {
  for (const bool forked : {false, true}) {
    AgentRunRig rig;
    rig.spawner->answer = std::unexpected(
        ports::SubAgentSpawnFailure{error::Error::config("max_concurrency=17 exceeds hard cap 16"), forked});
    auto result = rig.run(kMinimal);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "tool sub-agent spawn failed: config: max_concurrency=17 exceeds hard cap 16");
    EXPECT_EQ(result.error().kind(), forked ? ErrorKind::Tool : ErrorKind::ToolNotExecuted);
  }
}

TEST(AgentRun, RegisteredAtItsPlaceInTheDefaultSet) {
  register_workspace_tools();
  const auto registry = model::default_registry();
  EXPECT_EQ(model::kDefaultToolNames.back(), "agent_run");
  // Every default tool is built.
  EXPECT_EQ(registry.size(), model::kDefaultToolNames.size());
  EXPECT_TRUE(registry.get("playwright_test"));
  const auto tool = registry.get("agent_run");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->effect_class(), model::EffectClass::non_observation);
  EXPECT_EQ(tool->default_tool_timeout(), std::chrono::nanoseconds(0));
  EXPECT_EQ(tool->runtime_timeout_headroom(), std::chrono::nanoseconds(0));
  EXPECT_EQ(tool->selection_priority(), 0);
  EXPECT_EQ(tool->effect_evidence_contract(), "opaque");
  EXPECT_TRUE(tool->recovery_affordances().empty());
  EXPECT_EQ(tool->description(),
            "Spawn a sub-agent session to execute a skill or pipeline stage.\nThe sub-agent runs in an isolated "
            "session with its own log chain.\nReturns the sub-session ID and a summary of the result.\nNested "
            "sub-agents retain bounded parent authority and independent causal identity.");
  // The dump has a stable key order, because the JSON library sorts object keys, so a plain string
  // can be compared. Authority is optional, but once capabilities are given all five flags are
  // required, so a caller cannot leave one undecided.
  EXPECT_EQ(
      tool->parameters_schema().dump(),
      R"({"additionalProperties":false,"properties":{"authority":{"additionalProperties":false,"properties":{"capabilities":{"additionalProperties":false,"properties":{"create_subprocess":{"type":"boolean"},"execute_shell":{"type":"boolean"},"network_egress":{"type":"boolean"},"read_workspace":{"type":"boolean"},"write_workspace":{"type":"boolean"}},"required":["read_workspace","write_workspace","execute_shell","network_egress","create_subprocess"],"type":"object"},"toolNames":{"items":{"type":"string"},"maxItems":64,"type":"array"}},"type":"object"},"maxConcurrency":{"description":"Max concurrent sub-agents (default 1, clamped by engine).","type":"integer"},"prompt":{"description":"Prompt to pass to the sub-agent.","type":"string"},"reqId":{"description":"Requirement ID this sub-agent operates on.","type":"string"},"stageId":{"description":"Stage ID within the feature-dev pipeline.","type":"string"},"subSkill":{"description":"Skill or sub-command to invoke (e.g. 'spec-author').","type":"string"}},"required":["subSkill","reqId","prompt"],"type":"object"})");
}

}  // namespace
}  // namespace mirvak::kernel::tools
