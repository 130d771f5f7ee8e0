// The human-interaction port of sessions hosted for the companion: questions and MCP elicitations are
// logged, offered to the phone, answered from it and handed back to the waiting tool.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/companion/interaction/interaction_wal.hpp"
#include "app/companion/wire/interaction_records.hpp"
#include "app/error/error.hpp"
#include "kernel/async/oneshot.hpp"
#include "kernel/ports/human_interaction.hpp"

namespace mirvak::app::companion::interaction {

/// A request offered to the phone.
struct InteractionOpenedItem {
  std::string session_id;
  std::string request_id;
  wire::InteractionRequest request;
  friend bool operator==(const InteractionOpenedItem&, const InteractionOpenedItem&) = default;
};
/// A request that ended without an answer.
struct InteractionAbandonedItem {
  std::string session_id;
  std::string request_id;
  std::string response_kind;  // "structuredUserInput" or "mcpElicitation", after the request
  std::string reason;         // "agentRestarted" or "requestCancelled"
  friend bool operator==(const InteractionAbandonedItem&, const InteractionAbandonedItem&) = default;
};
using InteractionProjectionItem = std::variant<InteractionOpenedItem, InteractionAbandonedItem>;

/// One coordinator serves every hosted session.
///
/// Thread safety: every member may be called from any thread. One state lock covers the pending and
/// resolved maps and the items; it is held across the resolving and cancelling log appends (state lock,
/// then the log's lock), so a request is resolved at most once. Waiting tool calls hold no lock.
class CompanionInteractionCoordinator final : public kernel::ports::HumanInteractionPort,
                                              public std::enable_shared_from_this<CompanionInteractionCoordinator> {
 public:
  /// Opens the log and recovers: requests left open by an earlier run are logged as abandoned
  /// ("agent-restart", reason "agentRestarted") and queued as abandoned items. Fails with the log's text.
  [[nodiscard]] static std::expected<std::shared_ptr<CompanionInteractionCoordinator>, app::Error> open(
      const std::filesystem::path& log_path);

  [[nodiscard]] boost::asio::awaitable<std::expected<nlohmann::json, kernel::error::Error>> request_user_input(
      std::string session_id, kernel::ports::StructuredUserInputRequest request) override;
  [[nodiscard]] boost::asio::awaitable<std::expected<kernel::ports::McpElicitationResponse, kernel::error::Error>>
  request_mcp_elicitation(std::string session_id, kernel::ports::McpElicitationRequest request) override;

  /// The phone's answers to a question form. True when this call resolved the request, false when it
  /// repeats the recorded resolution (nothing is written), or the refusal's text.
  [[nodiscard]] std::expected<bool, app::Error> resolve_user_input(const std::string& session_id,
                                                                   const std::string& request_id,
                                                                   const std::string& response_id,
                                                                   nlohmann::json answers);
  /// The phone's answer to an MCP elicitation: "accept" with content, "decline" or "cancel" without.
  [[nodiscard]] std::expected<bool, app::Error> resolve_mcp_elicitation(const std::string& session_id,
                                                                        const std::string& request_id,
                                                                        const std::string& response_id,
                                                                        const std::string& action,
                                                                        std::optional<nlohmann::json> content);

  /// Every queued item, oldest first; the queue is left empty.
  [[nodiscard]] std::vector<InteractionProjectionItem> drain_projections();

 private:
  struct Pending {
    std::string session_id;
    wire::InteractionRequest request;
    kernel::async::OneShotSender<wire::InteractionResponse> answer;
  };
  struct Resolved {
    std::string session_id;
    std::string response_id;
    std::string digest;
  };
  class PendingGuard;

  explicit CompanionInteractionCoordinator(InteractionWal wal) : wal_(std::move(wal)) {}

  boost::asio::awaitable<std::expected<wire::InteractionResponse, kernel::error::Error>> ask(
      std::string session_id, wire::InteractionRequest request);
  std::expected<bool, app::Error> resolve(const std::string& session_id, const std::string& request_id,
                                          const std::string& response_id, wire::InteractionResponse response);
  void cancel(const std::string& request_id);

  InteractionWal wal_;
  std::mutex mutex_;
  std::vector<InteractionProjectionItem> items_;
  std::map<std::string, Pending> pending_;
  std::map<std::string, Resolved> resolved_;
};

}  // namespace mirvak::app::companion::interaction
