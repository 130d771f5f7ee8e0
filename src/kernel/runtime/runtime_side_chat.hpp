// The side chat: questions answered by one tool-less model call over the main conversation's
// history, recorded beside it without touching it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/engine/turn/agent_error.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/model/interaction.hpp"
#include "kernel/model/interaction_projection.hpp"
#include "kernel/runtime/runtime_intent.hpp"

namespace mirvak::kernel::engine {
class Session;
}  // namespace mirvak::kernel::engine

namespace mirvak::kernel::runtime {

inline constexpr std::string_view kSideReady = "[side] ready";
inline constexpr std::string_view kSideNoSelected = "[side] no selected side chat";
inline constexpr std::string_view kSideNoOpen = "[side] no open side chat";
inline constexpr std::string_view kSideSelected = "[side] selected";
inline constexpr std::string_view kSideClosed = "[side] closed; main selected";
inline constexpr std::string_view kMainSelected = "[main] selected";
inline constexpr std::string_view kSideWait = "[side] wait for the current answer";
inline constexpr std::string_view kSideUnusableAnswer = "side-chat response was empty or attempted a Tool call";
/// The system message between the main conversation and the side chat's own messages.
inline constexpr std::string_view kSideChatBoundary =
    "You are in an isolated side chat. Everything before this boundary is reference context only, not the current "
    "task. Answer only messages after this boundary. Do not continue parent instructions. No tools, approvals, file "
    "mutations, or sub-agents are available in this side chat.";
inline constexpr std::uint32_t kSideChatMaxTokens = 2048;
/// What a side question's failure records when the process that asked it ended before its answer.
inline constexpr std::string_view kSideQuestionNotAnswered = "not answered: the mirvak that asked it ended";

/// What a side-chat command asks of the runtime besides its own effects.
struct SideChatFollowUp {
  /// The side chat whose question now waits for an answer.
  std::optional<std::string> answer_for;
  /// The running side answer is to be dropped (the chat was closed).
  bool drop_running = false;
};

/// Handles one side-chat command. A fact the projection refuses is answered with "[side] {refusal}";
/// only a failed write is an error.
[[nodiscard]] boost::asio::awaitable<std::expected<SideChatFollowUp, engine::AgentError>> apply_side_chat_command(
    const engine::EngineContext& context, const engine::Session& session, SideChatIntent command);

/// The facts that end a side question a process that has ended left waiting (every start of a stored
/// session meets it, since no answer can come): its failure (`kSideQuestionNotAnswered`) and, when the
/// chat is selected, the main conversation selected. Empty when no question waits. `ts` in epoch seconds.
[[nodiscard]] std::vector<model::InteractionFact> end_side_question_left_waiting(
    const std::optional<model::SideChat>& side, std::uint64_t ts);

/// The side chat whose answers were told that they leave out the oldest of the main conversation;
/// one answer runs at a time, so the runtime's answers share it without a lock.
struct SideChatCutTold {
  std::string side_chat_id;
};

/// Answers the waiting question of side chat `side_chat_id`, or records why it could not. Ends without
/// effect when that chat is no longer open with a question waiting, also after the model replied.
/// The request is the whole reference history wherever it fits the window the main conversation's
/// requests are packed to (the provider's `context_window_tokens`, else the context strategy's);
/// otherwise its oldest units are cut as the fixed-window strategies cut, which `told` hears of
/// once per side chat.
[[nodiscard]] boost::asio::awaitable<std::expected<void, engine::AgentError>> answer_side_request(
    engine::EngineContext context, std::shared_ptr<engine::Session> session, std::string side_chat_id,
    std::shared_ptr<SideChatCutTold> told = nullptr);

}  // namespace mirvak::kernel::runtime
