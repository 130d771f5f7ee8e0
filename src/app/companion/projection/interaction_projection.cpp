/*
 * Builds the JSON for a session's goal and side chat state, a digest of such a payload, and the
 * projection of a single side chat message. The digest works on the finished payload, so it
 * reflects shortened texts, not the originals. Nothing is stored between calls.
 */
#include "app/companion/projection/interaction_projection.hpp"

#include "app/companion/gateway/runtime_port.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::companion::projection {

using nlohmann::json;

namespace {

// Caps the text at the same byte limit as steer rejection reasons; a missing text stays null
// rather than becoming empty.
json optional_text(const std::optional<std::string>& text) {
  return text ? json(cut_text(*text, kMaxReasonBytes)) : json(nullptr);
}

}  // namespace

json interaction_state_payload(const gateway::SessionInteractionSnapshot& snapshot) {
  // Stays null when the session has no goal, so the key is always present in the payload. The side
  // chat below follows the same pattern.
  json goal = nullptr;
  if (const auto& g = snapshot.goal) {
    goal = {{"id", g->goal_id},
            {"objective", g->objective},
            {"status", std::string(kernel::model::as_str(g->status))},
            {"tokenBudget", g->token_budget ? json(*g->token_budget) : json(nullptr)},
            {"tokensUsed", g->tokens_used},
            {"timeUsedSeconds", g->time_used_seconds},
            {"createdAt", g->created_at},
            {"updatedAt", g->updated_at}};
  }
  json side_chat = nullptr;
  if (const auto& c = snapshot.side_chat) {
    side_chat = {{"id", c->side_chat_id},
                 {"open", c->open},
                 {"selected", c->selected},
                 {"requestActive", c->request_active},
                 {"lastError", optional_text(c->last_error)},
                 {"createdAt", c->created_at},
                 {"updatedAt", c->updated_at}};
  }
  return {{"goal", std::move(goal)},
          {"sideChat", std::move(side_chat)},
          {"invalidReason", optional_text(snapshot.invalid_reason)}};
}

// Hashes the serialized text, so a change in any field alters the digest, including counters and
// timestamps such as tokensUsed and updatedAt. A payload that cannot be serialized gives an error,
// not a digest.
std::expected<std::string, Error> interaction_state_digest(const json& payload) {
  auto text = kernel::json::value_text(payload);
  if (!text) return fail_with(ErrorCode::Failed, std::move(text.error().message));
  return kernel::util::sha256_hex(*text);
}

PlannedProjection side_chat_message_projection(const std::string& side_chat_id,
                                               const kernel::model::SideChatMessage& message) {
  std::string content = cut_text(message.content, kMaxSideChatContentBytes);
  // Compares sizes before content is moved into the payload below. With a limit of 10 bytes, a
  // 12-byte message comes out shorter and is flagged, while a 10-byte one is kept whole.
  const bool truncated = content.size() < message.content.size();
  return PlannedProjection{"sideChatMessage",
                           std::nullopt,
                           message.message_id,
                           {{"sideChatId", side_chat_id},
                            {"messageId", message.message_id},
                            {"role", std::string(kernel::model::as_str(message.role))},
                            {"content", std::move(content)},
                            {"truncated", truncated},
                            {"createdAt", message.created_at}},
                           true};
}

}  // namespace mirvak::app::companion::projection
