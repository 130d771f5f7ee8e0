// Finding the calls nothing ran and answering them.
#include "kernel/engine/turn/interrupted_calls.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "kernel/engine/session/session.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/model/tool_execution.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::engine {

// Finds the tool calls of the last assistant message that asked for some which have neither a
// result nor a prepared execution, and builds the record that closes such a call. The search goes
// backwards to that message, collects the ids answered after it and the ids of unresolved
// executions, and keeps the rest: of calls a, b and c, with a answered and b prepared, only c is
// returned.
std::vector<model::ToolCall> calls_interrupted_before_start(const Session& session) {
  const auto messages = session.snapshot_model_context_messages();
  auto last = std::find_if(messages.rbegin(), messages.rend(), [](const model::Message& m) {
    return m.role == "assistant" && m.tool_calls && !m.tool_calls->empty();
  });
  if (last == messages.rend()) return {};
  std::set<std::string> answered;
  // base() of a reverse iterator points one past its element, so this walk starts at the message
  // after the calls.
  for (auto after = last.base(); after != messages.end(); ++after) {
    if (after->role != "tool" || !after->tool_call_id) return {};
    answered.insert(*after->tool_call_id);
  }
  std::set<std::string> prepared;
  for (const auto& execution : session.unresolved_tool_executions()) prepared.insert(execution.call_id);

  std::vector<model::ToolCall> out;
  for (const auto& call : *last->tool_calls) {
    if (!answered.contains(call.id) && !prepared.contains(call.id)) out.push_back(call);
  }
  return out;
}

model::JournalEntryFull not_started_record(const model::ToolCall& call, std::uint64_t ts) {
  model::AssistantToolCalls record;
  record.call_id = call.id;
  record.name = call.function.name;
  // Arguments that do not parse are recorded as an empty object, so malformed ones cannot keep the
  // call unanswered.
  record.args = json::parse_value(call.function.arguments).value_or(nlohmann::json::object());
  record.ts = ts;
  record.result = "tool " + call.function.name + " not executed: interrupted before it started";
  record.projects_tool_message = true;
  model::StatsDelta stats;
  stats.tool_calls = 1;
  stats.tool_errors = 1;
  return model::JournalEntryFull{util::random_uuid_v4(), stats, model::EntryPayload(std::move(record))};
}

}  // namespace mirvak::kernel::engine
