// The host side of the phone's multi-session commands as the mobile gateway sees it: one operation per
// session action, each an error text on failure, and the records they hand back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/companion/session/controller_lease.hpp"
#include "kernel/model/interaction_projection.hpp"

namespace mirvak::app::companion::gateway {

/// What an operation that took effect reports back; the gateway copies it into the command's receipt.
struct SessionCommandOutcome {
  /// "accepted", "mapped", or a state the gateway sets itself ("controllerGranted", "committed", ...).
  std::string state;
  std::optional<std::string> session_id;
  /// The running turn in decimal, when one runs.
  std::optional<std::string> turn_id;
  /// The session's input lease version.
  std::uint64_t epoch = 0;
  friend bool operator==(const SessionCommandOutcome&, const SessionCommandOutcome&) = default;
};

/// One session of the host as `list_sessions` reports it.
struct SessionSummary {
  std::string session_id;
  std::string title;
  std::string workspace;
  /// "online" while hosted, else "idle".
  std::string status;
  std::uint64_t epoch = 0;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

/// The goal and side chat of one hosted session, and why its interaction state is unusable, if it is.
struct SessionInteractionSnapshot {
  std::string session_id;
  std::optional<kernel::model::SessionGoal> goal;
  std::optional<kernel::model::SideChat> side_chat;
  std::optional<std::string> invalid_reason;
  friend bool operator==(const SessionInteractionSnapshot&, const SessionInteractionSnapshot&) = default;
};

template <class T>
using PortResult = boost::asio::awaitable<std::expected<T, std::string>>;

/// The session host the gateway drives. Every failure is a text; the gateway classifies it by the words
/// it holds ("staleController", "observerMode", "epoch", "conflict", "offline", "closed", "unsupported",
/// "not installed"), so implementations keep those words in their messages.
///
/// The gateway checks the controller lease through `authorize_controller` before every controlled
/// operation; only `request_control`, `release_control`, `authorize_controller`, `input` and `approval`
/// receive a controller version. Arguments are taken by value: they live in the coroutine frame.
///
/// Thread safety: implementations must accept calls from any thread of the scheduler; the gateway
/// holds none of its locks while it awaits them.
class MirvakSessionRuntimePort {
 public:
  virtual ~MirvakSessionRuntimePort() = default;

  [[nodiscard]] virtual PortResult<std::vector<SessionSummary>> list_sessions() = 0;
  /// `workspace` is the phone's selector: the workspace's display name or canonical path.
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> start_session(std::string workspace,
                                                                        std::optional<std::string> title) = 0;
  [[nodiscard]] virtual PortResult<session::ControllerLeaseSnapshot> request_control(
      std::string client_id, std::string session_id, std::uint64_t expected_controller_version) = 0;
  [[nodiscard]] virtual PortResult<session::ControllerLeaseSnapshot> release_control(
      std::string client_id, std::string session_id, std::uint64_t controller_version) = 0;
  [[nodiscard]] virtual PortResult<session::ControllerLeaseSnapshot> authorize_controller(
      std::string client_id, std::string session_id, std::uint64_t controller_version) = 0;
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> resume_session(std::string session_id,
                                                                         std::uint64_t expected_epoch) = 0;
  /// A phone prompt; `origin` is the phone's client id and the operation checks the lease itself.
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> input(std::string origin, std::string command_id,
                                                                std::string session_id, std::string prompt,
                                                                std::string payload_sha256,
                                                                std::uint64_t expected_epoch,
                                                                std::uint64_t controller_version) = 0;
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> set_goal(std::string session_id, std::uint64_t expected_epoch,
                                                                   std::optional<std::string> goal_id,
                                                                   std::string objective,
                                                                   std::optional<std::uint64_t> token_budget) = 0;
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> pause_goal(std::string session_id,
                                                                     std::uint64_t expected_epoch,
                                                                     std::string goal_id) = 0;
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> resume_goal(std::string session_id,
                                                                      std::uint64_t expected_epoch,
                                                                      std::string goal_id) = 0;
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> clear_goal(std::string session_id,
                                                                     std::uint64_t expected_epoch,
                                                                     std::string goal_id) = 0;
  /// `turn_id` is the phone's text; the implementation parses and checks it.
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> steer(std::string session_id, std::string turn_id,
                                                                std::string prompt, std::string payload_sha256,
                                                                std::uint64_t expected_epoch) = 0;
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> open_side_chat(std::string session_id,
                                                                         std::uint64_t expected_epoch) = 0;
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> select_side_chat(std::string session_id,
                                                                           std::uint64_t expected_epoch,
                                                                           std::string side_chat_id, bool selected) = 0;
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> side_chat_message(std::string session_id,
                                                                            std::string side_chat_id,
                                                                            std::string prompt,
                                                                            std::uint64_t expected_epoch) = 0;
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> close_side_chat(std::string session_id,
                                                                          std::uint64_t expected_epoch,
                                                                          std::string side_chat_id) = 0;
  /// Every hosted session's interaction state (read by the bridge runtime, not by the gateway).
  [[nodiscard]] virtual PortResult<std::vector<SessionInteractionSnapshot>> interaction_snapshots() = 0;
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> interrupt(std::string session_id,
                                                                    std::uint64_t expected_epoch,
                                                                    std::optional<std::string> turn_id) = 0;
  [[nodiscard]] virtual PortResult<SessionCommandOutcome> retry(std::string session_id, std::uint64_t expected_epoch,
                                                                std::optional<std::string> source_command_id) = 0;
  /// The phone's decision on a tool approval; checks the lease itself.
  [[nodiscard]] virtual PortResult<void> approval(std::string client_id, std::string session_id, std::string request_id,
                                                  std::string decision_id, bool allow,
                                                  std::uint64_t controller_version) = 0;
  /// True when this response resolved the request, false for an identical repeat.
  [[nodiscard]] virtual PortResult<bool> user_input(std::string session_id, std::string request_id,
                                                    std::string response_id, nlohmann::json answers) = 0;
  /// As `user_input`, for an MCP elicitation ("accept", "decline" or "cancel").
  [[nodiscard]] virtual PortResult<bool> mcp_elicitation(std::string session_id, std::string request_id,
                                                         std::string response_id, std::string action,
                                                         std::optional<nlohmann::json> content) = 0;
};

}  // namespace mirvak::app::companion::gateway
