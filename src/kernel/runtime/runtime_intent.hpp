// The commands a front end sends to a runtime session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace mirvak::kernel::runtime {

namespace goal_intent {
struct Show {};
struct Set {
  std::string objective;
  std::optional<std::uint64_t> token_budget;
};
struct Pause {};
struct Resume {};
struct Clear {};
}  // namespace goal_intent
using GoalIntent =
    std::variant<goal_intent::Show, goal_intent::Set, goal_intent::Pause, goal_intent::Resume, goal_intent::Clear>;

namespace side_chat_intent {
struct Open {
  std::optional<std::string> prompt;
};
struct Prompt {
  std::string prompt;
  /// Also when the main conversation is selected: a question the user queued for the open side chat
  /// goes to it without taking the selection back from where the user has since put it.
  bool whatever_selected = false;
};
struct SelectMain {};
struct SelectSide {};
struct Close {};
}  // namespace side_chat_intent
using SideChatIntent = std::variant<side_chat_intent::Open, side_chat_intent::Prompt, side_chat_intent::SelectMain,
                                    side_chat_intent::SelectSide, side_chat_intent::Close>;

namespace intent {
struct Prompt {
  std::string text;
  /// The transaction id the prompt's user message takes in the journal, chosen by the sender so its
  /// own records can name that message; a fresh one when absent or not a canonical UUID.
  std::optional<std::string> message_txn;
};
struct SteerTurn {
  std::uint32_t expected_turn = 0;
  std::string steer_id;
  std::string prompt;
  /// A plain line typed while the turn ran: when that turn has ended before the steer is applied, the
  /// line is the next prompt rather than lost.
  bool prompt_when_late = false;
};
struct Goal {
  GoalIntent goal;
};
struct SideChat {
  SideChatIntent side_chat;
};
struct CancelCurrentTurn {};
struct PauseAfterCurrentTool {};
struct Resume {};
struct ApproveToolCall {
  std::string call_id;
};
struct RejectToolCall {
  std::string call_id;
  std::string reason;
};
struct RetryLastTurn {};
struct Finish {};
}  // namespace intent

/// One command, in the declared order of its variants.
using RuntimeIntent =
    std::variant<intent::Prompt, intent::SteerTurn, intent::Goal, intent::SideChat, intent::CancelCurrentTurn,
                 intent::PauseAfterCurrentTool, intent::Resume, intent::ApproveToolCall, intent::RejectToolCall,
                 intent::RetryLastTurn, intent::Finish>;

/// The debug rendering with the variant and field names, such as `ApproveToolCall { call_id: "c1" }`.
[[nodiscard]] std::string debug(const RuntimeIntent& intent);
[[nodiscard]] std::string debug(const GoalIntent& intent);
[[nodiscard]] std::string debug(const SideChatIntent& intent);

}  // namespace mirvak::kernel::runtime
