// The interaction state of a session (goal, steers, side chat), rebuilt by folding interaction facts.
// `InteractionProjection::apply` is the one place where the rules of goals, steers and side chats live.
#pragma once

#include "kernel/model/interaction.hpp"
#include "kernel/model/message.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace mirvak::kernel::model {

struct SessionGoal {
  std::string goal_id;
  std::string objective;
  GoalStatus status = GoalStatus::Active;
  std::optional<std::uint64_t> token_budget;
  std::uint64_t tokens_used = 0;
  std::uint64_t time_used_seconds = 0;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  friend bool operator==(const SessionGoal&, const SessionGoal&) = default;
};

struct AcceptedSteer {
  std::string steer_id;
  std::string content;
  std::uint32_t expected_turn = 0;
  friend bool operator==(const AcceptedSteer&, const AcceptedSteer&) = default;
};

struct SideChatMessage {
  std::string message_id;
  std::string content;
  std::uint64_t created_at = 0;
  SideChatRole role = SideChatRole::User;
  friend bool operator==(const SideChatMessage&, const SideChatMessage&) = default;
};

struct SideChat {
  std::string side_chat_id;
  std::uint64_t parent_message_count = 0;
  std::vector<SideChatMessage> messages;
  bool open = false;
  bool selected = false;
  bool request_active = false;
  std::optional<std::string> last_error;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  friend bool operator==(const SideChat&, const SideChat&) = default;
};

/// A message an accepted fact adds to the main conversation, filed under "interaction:{txn}:{key}".
struct InteractionMessage {
  std::string key;
  Message message;
};

/// A plain value; copying gives an independent copy. Its owner serialises access.
struct InteractionProjection {
  std::optional<SessionGoal> goal;
  std::vector<AcceptedSteer> steers;
  std::optional<SideChat> side_chat;
  std::set<std::string> applied_steer_ids;
  std::set<std::string> continuation_ids;
  /// Once set, every further fact is refused with this text.
  std::optional<std::string> failure;

  friend bool operator==(const InteractionProjection&, const InteractionProjection&) = default;

  /// Applies one fact. A refusal (the error text) leaves the projection exactly as it was; an accepted
  /// fact may hand back a message for the main conversation.
  [[nodiscard]] std::expected<std::optional<InteractionMessage>, std::string> apply(const InteractionFact& fact);

  /// Accepted steers not yet applied, in acceptance order: (steer_id, expected_turn).
  [[nodiscard]] std::vector<std::pair<std::string, std::uint32_t>> pending_steers() const;
  /// Ids of the accepted, unapplied steers sent for `turn`, in acceptance order.
  [[nodiscard]] std::vector<std::string> pending_steers_for_turn(std::uint32_t turn) const;
};

}  // namespace mirvak::kernel::model
