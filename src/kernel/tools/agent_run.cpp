// agent_run: the tool gathers the parent's authority and identity; the spawner does the rest.
#include "kernel/tools/agent_run.hpp"

#include <utility>

#include "kernel/model/tool_args.hpp"
#include "kernel/ports/sub_agent_spawner.hpp"
#include "kernel/ports/tool_session.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;

// Every refusal before the fork fact leaves the workspace and both journals untouched; its text keeps
// the kind word of the error that caused it.
auto not_executed(const Error& cause) { return std::unexpected(Error::tool_not_executed(cause.to_string())); }

// Absent text becomes null, which keeps it distinct from an empty string. The lossy conversion is
// needed because `dump` throws on a string that is not valid UTF-8.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(text::utf8_lossy(*text)) : nlohmann::json(nullptr);
}

// Reports how the child ended, including a child that ended with an error: that error is a field
// of the result and does not fail the tool call. The order of the assignments does not matter,
// since `nlohmann::json` keeps object keys sorted.
std::string result_json(const ports::SubAgentResult& result) {
  nlohmann::json out = nlohmann::json::object();
  out["aborted_by_orchestrator"] = result.aborted_by_orchestrator;
  out["error"] = text_or_null(result.error);
  out["final_response"] = text_or_null(result.final_response);
  out["stats"] = {{"llm_errors", result.llm_errors},
                  {"tool_calls", result.tool_calls},
                  {"tool_errors", result.tool_errors},
                  {"turns", result.turns}};
  out["sub_session_id"] = text::utf8_lossy(result.sub_session_id);
  return out.dump();
}

}  // namespace

std::string AgentRunTool::name() const { return "agent_run"; }

std::string AgentRunTool::description() const {
  return "Spawn a sub-agent session to execute a skill or pipeline stage.\n"
         "The sub-agent runs in an isolated session with its own log chain.\n"
         "Returns the sub-session ID and a summary of the result.\n"
         "Nested sub-agents retain bounded parent authority and independent causal identity.";
}

// In these nested braces nlohmann reads a list as an object when each element is a pair starting
// with a string, and otherwise as an array. The five names under "required" therefore form an
// array, while {{"type", "boolean"}} is an object; dropping its outer braces would turn it into an
// array of two strings.
nlohmann::json AgentRunTool::parameters_schema() const {
  const nlohmann::json boolean = {{"type", "boolean"}};
  const nlohmann::json capabilities = {
      {"type", "object"},
      {"properties",
       {{"read_workspace", boolean},
        {"write_workspace", boolean},
        {"execute_shell", boolean},
        {"network_egress", boolean},
        {"create_subprocess", boolean}}},
      {"required", {"read_workspace", "write_workspace", "execute_shell", "network_egress", "create_subprocess"}},
      {"additionalProperties", false}};
  // Only "subSkill", "reqId" and "prompt" are required. "authority" may be left out, and so may
  // either of its two members, but "capabilities", once given, must state all five flags.
  return {{"type", "object"},
          {"properties",
           {{"subSkill", {{"type", "string"}, {"description", "Skill or sub-command to invoke (e.g. 'spec-author')."}}},
            {"reqId", {{"type", "string"}, {"description", "Requirement ID this sub-agent operates on."}}},
            {"stageId", {{"type", "string"}, {"description", "Stage ID within the feature-dev pipeline."}}},
            {"prompt", {{"type", "string"}, {"description", "Prompt to pass to the sub-agent."}}},
            {"maxConcurrency",
             {{"type", "integer"}, {"description", "Max concurrent sub-agents (default 1, clamped by engine)."}}},
            {"authority",
             {{"type", "object"},
              {"additionalProperties", false},
              {"properties",
               {{"capabilities", capabilities},
                {"toolNames", {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 64}}}}}}}}},
          {"required", {"subSkill", "reqId", "prompt"}},
          {"additionalProperties", false}};
}

// A child may be given the right to write or to run a shell, so the call cannot count as mere
// observation.
model::EffectClass AgentRunTool::effect_class() const { return model::EffectClass::non_observation; }

std::chrono::nanoseconds AgentRunTool::default_tool_timeout() const { return std::chrono::nanoseconds::zero(); }

// Every check comes before `spawn_sub`, so a refusal here means that the spawner was never called.
// Both parameters are taken by value, which keeps them alive in the coroutine's frame while it
// waits for the child.
boost::asio::awaitable<model::ToolResult> AgentRunTool::dispatch_json(nlohmann::json arguments,
                                                                      model::ToolContext context) const {
  // The cap comes first, so a session at the cap cannot spawn whatever its arguments say.
  if (context.depth >= kSubAgentDepthCap) {
    // With the cap at 8, a call at depth 7 passes and asks for a child at depth 8; a call at depth
    // 8 is refused here.
    co_return not_executed(Error::config("sub-agent depth cap = " + std::to_string(kSubAgentDepthCap)));
  }
  auto args = model::AgentRunArgs::read(arguments);
  if (!args) co_return not_executed(Error::json(args.error().message));

  std::vector<std::string> inventory;
  // A missing session leaves the inventory empty and so gets the same refusal as a session without
  // tools. The uses of `context.session` below rely on that early return.
  if (context.session) inventory = context.session->effective_tool_inventory();
  if (inventory.empty()) {
    co_return not_executed(Error::config("sub-agent spawn requires authoritative parent Tool inventory"));
  }
  auto registry = context.session->effective_tool_registry();
  if (!registry) co_return not_executed(Error::config("sub-agent spawn requires authoritative parent Tool registry"));
  if (!context.spawner) co_return not_executed(Error::config("sub-agent spawner is unavailable"));

  // The request carries what the call asked for (`requested_*`) beside what the parent holds
  // (`parent_*`). Nothing is compared or narrowed here. The strings and lists are moved out of
  // `args`, so those members must not be read afterwards.
  ports::SubAgentRequest request;
  request.req_id = std::move(args->req_id);
  request.prompt = std::move(args->prompt);
  request.requested_tool_names = std::move(args->authority.tool_names);
  request.requested_capabilities = args->authority.capabilities;
  request.parent_tool_inventory = std::move(inventory);
  request.sub_skill = std::move(args->sub_skill);
  request.stage_id = std::move(args->stage_id);
  request.parent_session_id = context.session_id;
  request.parent_event_id = context.session->latest_journal_event_id();
  request.parent_tool_registry = std::move(*registry);
  request.max_concurrency = args->max_concurrency;
  request.max_turns = 0;
  // The sum is computed as an int and cast back. Holding 255 in place keeps the depth from
  // wrapping to 0, which would count as a top-level session and pass the cap again. With the
  // present cap the largest value sent is 8.
  request.depth = context.depth == UINT8_MAX ? UINT8_MAX : static_cast<std::uint8_t>(context.depth + 1);

  auto spawning = context.spawner->spawn_sub(std::move(request));
  // An asio awaitable can only be moved, so a named one has to be passed to `co_await` as an
  // rvalue.
  auto spawned = co_await std::move(spawning);
  if (!spawned) {
    const std::string text = "sub-agent spawn failed: " + spawned.error().error.to_string();
    // The text is the same either way; `fork_recorded` picks the kind of error. Without a recorded
    // fork the call counts as not executed. With one, the parent's journal already names the
    // child, so the failure must not be reported as a call that never ran.
    if (!spawned.error().fork_recorded) co_return std::unexpected(Error::tool_not_executed(text));
    co_return std::unexpected(Error::tool(text));
  }
  co_return result_json(*spawned);
}

}  // namespace mirvak::kernel::tools
