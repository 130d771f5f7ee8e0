/*
 * Takes the call id of the first unresolved execution from the session, then searches a snapshot
 * of its messages for that call to describe it by name and arguments.
 */
#include "kernel/engine/session/unknown_outcome_call.hpp"

#include "kernel/engine/session/session.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/model/tool_action_summary.hpp"

namespace mirvak::kernel::engine {

std::optional<std::string> unknown_outcome_call(const Session& session, bool receipted_only) {
  const auto unresolved =
      receipted_only ? session.receipted_unresolved_tool_executions() : session.unresolved_tool_executions();
  if (unresolved.empty()) return std::nullopt;
  const std::string& id = unresolved.front().call_id;
  const auto messages = session.snapshot_messages();
  // Newest first, so if a call id occurs twice the latest call is the one named.
  for (auto message = messages.rbegin(); message != messages.rend(); ++message) {
    if (!message->tool_calls) continue;
    for (const auto& call : *message->tool_calls) {
      if (call.id != id) continue;
      // Arguments that do not parse as JSON are summarized as one plain string.
      const auto args = json::parse_value(call.function.arguments);
      return call.function.name + " " +
             model::summarize_tool_action(call.function.name, args ? *args : nlohmann::json(call.function.arguments));
    }
  }
  return std::nullopt;
}

std::string unknown_outcome_call_text(std::string_view call) {
  return "the call whose outcome is unknown: " + std::string(call);
}

}  // namespace mirvak::kernel::engine
