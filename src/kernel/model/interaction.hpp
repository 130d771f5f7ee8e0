// Interaction facts: the durable goal, steer and side-chat records of a session (15 kinds tagged by "type").
#pragma once

#include "kernel/json/fwd.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mirvak::kernel::model {

// The order is part of the stored form, since the JSON schema pairs names with enumerators by
// position and accepts the number on reading.
enum class GoalStatus : std::uint8_t { Active, Paused, Blocked, Complete, BudgetLimited };
enum class SideChatRole : std::uint8_t { User, Assistant };

/// "active", "paused", "blocked", "complete", "budget_limited".
[[nodiscard]] std::string_view as_str(GoalStatus status);
// Gives "user" for User and "assistant" otherwise.
[[nodiscard]] std::string_view as_str(SideChatRole role);

// Starts a goal. The projection accepts it when there is no goal or the present one is complete,
// and treats an identical repeat as already done.
struct GoalCreated {
  std::string goal_id;
  std::string objective;
  // Empty means the goal has no budget. Zero is not a way to say that: the projection refuses it.
  std::optional<std::uint64_t> token_budget;
  std::uint64_t ts = 0;
  friend bool operator==(const GoalCreated&, const GoalCreated&) = default;
};
struct GoalObjectiveUpdated {
  std::string goal_id;
  std::string objective;
  std::uint64_t ts = 0;
  friend bool operator==(const GoalObjectiveUpdated&, const GoalObjectiveUpdated&) = default;
};
struct GoalBudgetUpdated {
  std::string goal_id;
  // Not optional, unlike the budget at creation, so this fact can replace a budget but cannot
  // remove it. The default of zero is refused, because the new value must exceed the tokens used.
  std::uint64_t token_budget = 0;
  std::uint64_t ts = 0;
  friend bool operator==(const GoalBudgetUpdated&, const GoalBudgetUpdated&) = default;
};
struct GoalStatusChanged {
  std::string goal_id;
  GoalStatus status = GoalStatus::Active;
  std::uint64_t ts = 0;
  friend bool operator==(const GoalStatusChanged&, const GoalStatusChanged&) = default;
};
// Carries amounts to add, not totals. There is no id to recognise a repeat by, so applying the
// same fact twice counts it twice.
struct GoalProgressAccounted {
  std::string goal_id;
  std::uint64_t token_delta = 0;
  std::uint64_t elapsed_seconds = 0;
  std::uint64_t ts = 0;
  friend bool operator==(const GoalProgressAccounted&, const GoalProgressAccounted&) = default;
};
struct GoalCleared {
  std::string goal_id;
  std::uint64_t ts = 0;
  friend bool operator==(const GoalCleared&, const GoalCleared&) = default;
};
struct GoalContinuationRequested {
  // Identifies the request itself, apart from the goal, so that a repeated fact does not yield a
  // second message.
  std::string continuation_id;
  std::string goal_id;
  std::string content;
  std::uint64_t ts = 0;
  friend bool operator==(const GoalContinuationRequested&, const GoalContinuationRequested&) = default;
};
struct TurnSteerAccepted {
  std::string steer_id;
  // The turn the steer is meant for; pending steers are looked up by an exact match on this
  // number.
  std::uint32_t expected_turn = 0;
  std::string content;
  std::uint64_t ts = 0;
  friend bool operator==(const TurnSteerAccepted&, const TurnSteerAccepted&) = default;
};
struct TurnSteerApplied {
  std::string steer_id;
  // Recorded with the fact, while the projection marks the steer as applied by steer_id alone.
  std::uint32_t consuming_turn = 0;
  std::uint64_t ts = 0;
  friend bool operator==(const TurnSteerApplied&, const TurnSteerApplied&) = default;
};
struct SideChatOpened {
  std::string side_chat_id;
  std::uint64_t parent_message_count = 0;
  std::uint64_t ts = 0;
  friend bool operator==(const SideChatOpened&, const SideChatOpened&) = default;
};
struct SideChatSelected {
  std::string side_chat_id;
  // False deselects the chat without closing it.
  bool selected = false;
  std::uint64_t ts = 0;
  friend bool operator==(const SideChatSelected&, const SideChatSelected&) = default;
};
struct SideChatUserMessage {
  std::string side_chat_id;
  std::string message_id;
  std::string content;
  std::uint64_t ts = 0;
  friend bool operator==(const SideChatUserMessage&, const SideChatUserMessage&) = default;
};
struct SideChatAssistantMessage {
  std::string side_chat_id;
  std::string message_id;
  std::string content;
  std::uint64_t ts = 0;
  friend bool operator==(const SideChatAssistantMessage&, const SideChatAssistantMessage&) = default;
};
// Ends the running request without adding a message to the chat; the error text is kept as the
// chat's last error.
struct SideChatFailed {
  std::string side_chat_id;
  std::string message_id;
  std::string error;
  std::uint64_t ts = 0;
  friend bool operator==(const SideChatFailed&, const SideChatFailed&) = default;
};
// Closing leaves the chat's messages in the projection until another side chat is opened.
struct SideChatClosed {
  std::string side_chat_id;
  std::uint64_t ts = 0;
  friend bool operator==(const SideChatClosed&, const SideChatClosed&) = default;
};

using InteractionFactVariant =
    std::variant<GoalCreated, GoalObjectiveUpdated, GoalBudgetUpdated, GoalStatusChanged, GoalProgressAccounted,
                 GoalCleared, GoalContinuationRequested, TurnSteerAccepted, TurnSteerApplied, SideChatOpened,
                 SideChatSelected, SideChatUserMessage, SideChatAssistantMessage, SideChatFailed, SideChatClosed>;

/// One interaction fact, tagged by "type"; the alternatives are in declaration order (the index is
/// the kind number, also accepted as the tag on reading).
struct InteractionFact : InteractionFactVariant {
  using InteractionFactVariant::InteractionFactVariant;
  using InteractionFactVariant::operator=;
  // Compares the underlying variant, so two facts are equal when they hold the same alternative
  // with equal fields, ts included.
  friend bool operator==(const InteractionFact&, const InteractionFact&) = default;
};

/// The "type" tag of a fact ("goal_created", ...).
[[nodiscard]] std::string_view interaction_fact_tag(const InteractionFact& fact);

MIRVAK_JSON_DECLARE(GoalStatus);
MIRVAK_JSON_DECLARE(SideChatRole);
MIRVAK_JSON_DECLARE(InteractionFact);

}  // namespace mirvak::kernel::model
