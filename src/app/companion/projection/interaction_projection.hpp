// A hosted session's goal and side chat, and the question and elicitation cards of the interaction
// coordinator, as phone projections.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/companion/projection/planned_projection.hpp"
#include "app/error/error.hpp"

namespace mirvak::kernel::model {
struct SideChatMessage;
}  // namespace mirvak::kernel::model

namespace mirvak::app::companion::gateway {
struct SessionInteractionSnapshot;
}  // namespace mirvak::app::companion::gateway

namespace mirvak::app::companion::projection {

inline constexpr const char* kInteractionStateItem = "interactive-control";

/// {goal, sideChat, invalidReason} of the snapshot, texts cut to 2048 bytes.
[[nodiscard]] nlohmann::json interaction_state_payload(const gateway::SessionInteractionSnapshot& snapshot);

/// The digest compared between snapshots: lower-case hex SHA-256 of the payload's canonical compact
/// form (keys in byte order), or the writer's error.
[[nodiscard]] std::expected<std::string, Error> interaction_state_digest(const nlohmann::json& payload);

/// The durable "sideChatMessage" projection of one message; the content is cut to 49152 bytes.
[[nodiscard]] PlannedProjection side_chat_message_projection(const std::string& side_chat_id,
                                                             const kernel::model::SideChatMessage& message);

}  // namespace mirvak::app::companion::projection
