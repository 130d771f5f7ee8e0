// Debug renderings of the runtime's commands, for its one diagnostic.
#include "kernel/runtime/runtime_intent.hpp"

#include <nlohmann/json.hpp>

namespace mirvak::kernel::runtime {

namespace {

// Texts are quoted with JSON escapes so that a rendering stays on one line.
std::string quoted(const std::string& text) {
  // Non-ASCII text is kept as it is, and invalid UTF-8 is replaced rather than thrown on, so
  // rendering a diagnostic does not fail on odd input.
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Keeps an absent value apart from an empty one: no text gives None, an empty text gives Some("").
template <class T>
std::string optional_text(const std::optional<T>& value) {
  if (!value) return "None";
  // Decided at compile time, because std::to_string has no overload for a string; the branch not
  // taken is never instantiated. A budget of 500 gives Some(500).
  if constexpr (std::is_same_v<T, std::string>) {
    return "Some(" + quoted(*value) + ")";
  } else {
    return "Some(" + std::to_string(*value) + ")";
  }
}

// Joins several lambdas into one visitor. The using declaration brings their call operators into
// one scope, without which a call would be ambiguous between the bases.
template <class... Ts>
struct Overload : Ts... {
  using Ts::operator()...;
};
// Lets the lambda types be deduced from the braces, as they cannot be named.
template <class... Ts>
Overload(Ts...) -> Overload<Ts...>;

}  // namespace

std::string debug(const GoalIntent& goal) {
  // Each lambda states its return type because std::visit needs the same one from all of them, and
  // a bare literal would return a pointer. There is no catch-all, so a new alternative fails to
  // compile until it is rendered here.
  return std::visit(Overload{
                        [](const goal_intent::Show&) -> std::string { return "Show"; },
                        [](const goal_intent::Set& s) -> std::string {
                          return "Set { objective: " + quoted(s.objective) +
                                 ", token_budget: " + optional_text(s.token_budget) + " }";
                        },
                        [](const goal_intent::Pause&) -> std::string { return "Pause"; },
                        [](const goal_intent::Resume&) -> std::string { return "Resume"; },
                        [](const goal_intent::Clear&) -> std::string { return "Clear"; },
                    },
                    goal);
}

std::string debug(const SideChatIntent& side) {
  return std::visit(Overload{
                        [](const side_chat_intent::Open& o) -> std::string {
                          return "Open { prompt: " + optional_text(o.prompt) + " }";
                        },
                        [](const side_chat_intent::Prompt& p) -> std::string {
                          // The flag is printed only when set: a plain question "why" gives Prompt
                          // { prompt: "why" }, a queued one adds whatever_selected: true.
                          return "Prompt { prompt: " + quoted(p.prompt) +
                                 (p.whatever_selected ? ", whatever_selected: true }" : " }");
                        },
                        [](const side_chat_intent::SelectMain&) -> std::string { return "SelectMain"; },
                        [](const side_chat_intent::SelectSide&) -> std::string { return "SelectSide"; },
                        [](const side_chat_intent::Close&) -> std::string { return "Close"; },
                    },
                    side);
}

std::string debug(const RuntimeIntent& intent) {
  // Goal and side-chat commands nest their own rendering, as in Goal(Set { objective: "x",
  // token_budget: Some(500) }). The result is not a full dump: a prompt's message_txn and a
  // steer's prompt_when_late are left out, so it cannot be used to compare or rebuild intents.
  return std::visit(Overload{
                        [](const intent::Prompt& p) -> std::string { return "Prompt(" + quoted(p.text) + ")"; },
                        [](const intent::SteerTurn& s) -> std::string {
                          return "SteerTurn { expected_turn: " + std::to_string(s.expected_turn) +
                                 ", steer_id: " + quoted(s.steer_id) + ", prompt: " + quoted(s.prompt) + " }";
                        },
                        [](const intent::Goal& g) -> std::string { return "Goal(" + debug(g.goal) + ")"; },
                        [](const intent::SideChat& s) -> std::string { return "SideChat(" + debug(s.side_chat) + ")"; },
                        [](const intent::CancelCurrentTurn&) -> std::string { return "CancelCurrentTurn"; },
                        [](const intent::PauseAfterCurrentTool&) -> std::string { return "PauseAfterCurrentTool"; },
                        [](const intent::Resume&) -> std::string { return "Resume"; },
                        [](const intent::ApproveToolCall& a) -> std::string {
                          return "ApproveToolCall { call_id: " + quoted(a.call_id) + " }";
                        },
                        [](const intent::RejectToolCall& r) -> std::string {
                          return "RejectToolCall { call_id: " + quoted(r.call_id) + ", reason: " + quoted(r.reason) +
                                 " }";
                        },
                        [](const intent::RetryLastTurn&) -> std::string { return "RetryLastTurn"; },
                        [](const intent::Finish&) -> std::string { return "Finish"; },
                    },
                    intent);
}

}  // namespace mirvak::kernel::runtime
