// The host side of the phone's multi-session commands: every session the host serves, hosted on
// first use or started new in the one admitted workspace, and each command turned into checks on the
// session's state and one step on its runtime, lease, arbiter, approvals or the interaction log.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/companion/gateway/runtime_port.hpp"
#include "app/companion/host/companion_host.hpp"
#include "app/companion/interaction/companion_interaction_coordinator.hpp"
#include "app/companion/supervisor/session_folder.hpp"
#include "app/config/headless_opts.hpp"
#include "app/error/error.hpp"
#include "kernel/async/blocking_pool.hpp"
#include "kernel/async/semaphore.hpp"
#include "kernel/model/event.hpp"
#include "kernel/runtime/runtime_handle.hpp"

namespace mirvak::adapters::mcp {
class StdioMcpClient;
}  // namespace mirvak::adapters::mcp

namespace mirvak::app::companion::supervisor {

inline constexpr const char* kSessionOffline = "Session runtime is offline";
inline constexpr const char* kSessionEpochConflict = "Session epoch conflict";
inline constexpr const char* kWorkspaceNotAdmitted = "requested workspace is not admitted by this Host";
inline constexpr const char* kWorkspaceNotDirectory = "configured companion workspace is not a directory";
inline constexpr const char* kApprovalStale = "approval request is stale or lost a decision race";
/// Relative to the home folder.
inline constexpr const char* kInteractionLogRelativePath = "mobile-interactions-v1/interactions.jsonl";

/// What the multi-session bridge loop collects of one hosted session at a tick.
struct HostedSessionUpdate {
  std::string session_id;
  session::ControllerLeaseSnapshot controller;
  std::vector<frontends::mobile_projection::MobileProjection> projections;
  std::vector<kernel::runtime::SharedEnvelope> events;
};

/// Thread safety: every operation may be called from any thread of the scheduler. The sessions map
/// sits behind an asynchronous mutex (a one-permit semaphore) that is never held across
/// `host_session`; the reported controller versions sit behind a second one, always taken after the
/// sessions mutex. The arbiter, lease and approval state have their own locks, taken briefly.
class CompanionSessionSupervisor final : public gateway::MirvakSessionRuntimePort {
 public:
  /// Everything the supervisor is built from: the serve command has all of it at hand.
  struct Inputs {
    std::filesystem::path home;
    /// The resolved options of the user's configuration; their workspace is the one admitted
    /// workspace and their companion table names the MCP servers.
    HeadlessOpts options;
    boost::asio::any_io_executor executor;
    kernel::async::BlockingHandle blocking;
  };

  /// Canonicalises the workspace (the system's text on failure; "configured companion workspace is
  /// not a directory" for anything but a folder), opens the interaction log under the home folder and,
  /// when the companion table lists MCP servers, builds the shared MCP client over them.
  [[nodiscard]] static std::expected<std::shared_ptr<CompanionSessionSupervisor>, Error> create(Inputs inputs);

  ~CompanionSessionSupervisor() override;
  CompanionSessionSupervisor(const CompanionSessionSupervisor&) = delete;
  CompanionSessionSupervisor& operator=(const CompanionSessionSupervisor&) = delete;

  [[nodiscard]] const std::filesystem::path& canonical_workspace() const { return workspace_; }
  /// The workspace folder's last component, or "workspace".
  [[nodiscard]] const std::string& workspace_display_name() const { return display_name_; }
  [[nodiscard]] bool mobile_elicitation_enabled() const { return mobile_elicitation_; }
  [[nodiscard]] const std::shared_ptr<interaction::CompanionInteractionCoordinator>& interactions() const {
    return interactions_;
  }
  /// The interaction coordinator's queued items, oldest first.
  [[nodiscard]] std::vector<interaction::InteractionProjectionItem> drain_interaction_projections();
  /// The sessions whose controller version moved since the last call, or that have projections or
  /// engine events waiting; events are taken without waiting. Sessions lock, then versions lock.
  /// A session whose runtime ended without being asked to (its turn failed, for instance on a command
  /// whose outcome is unknown after an interrupt) gets one last update: its open turn ends with the
  /// turn's status, its status row says why it stopped, and standard error gets the desktop's notice. It then takes
  /// no more commands ("Session runtime is offline") and its lock is given back.
  [[nodiscard]] boost::asio::awaitable<std::vector<HostedSessionUpdate>> collect_session_updates();

  /// Stops every hosted session the way the serve command stops its one: the turn cancelled, the
  /// runtime asked to finish and given up to 10 seconds before it is aborted, the session lock given
  /// back. Call it once, after the last command; the supervisor hosts nothing afterwards.
  [[nodiscard]] boost::asio::awaitable<void> shutdown();

  [[nodiscard]] gateway::PortResult<std::vector<gateway::SessionSummary>> list_sessions() override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> start_session(
      std::string workspace, std::optional<std::string> title) override;
  [[nodiscard]] gateway::PortResult<session::ControllerLeaseSnapshot> request_control(
      std::string client_id, std::string session_id, std::uint64_t expected_controller_version) override;
  [[nodiscard]] gateway::PortResult<session::ControllerLeaseSnapshot> release_control(
      std::string client_id, std::string session_id, std::uint64_t controller_version) override;
  [[nodiscard]] gateway::PortResult<session::ControllerLeaseSnapshot> authorize_controller(
      std::string client_id, std::string session_id, std::uint64_t controller_version) override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> resume_session(
      std::string session_id, std::uint64_t expected_epoch) override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> input(std::string origin, std::string command_id,
                                                                          std::string session_id, std::string prompt,
                                                                          std::string payload_sha256,
                                                                          std::uint64_t expected_epoch,
                                                                          std::uint64_t controller_version) override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> set_goal(
      std::string session_id, std::uint64_t expected_epoch, std::optional<std::string> goal_id, std::string objective,
      std::optional<std::uint64_t> token_budget) override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> pause_goal(std::string session_id,
                                                                               std::uint64_t expected_epoch,
                                                                               std::string goal_id) override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> resume_goal(std::string session_id,
                                                                                std::uint64_t expected_epoch,
                                                                                std::string goal_id) override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> clear_goal(std::string session_id,
                                                                               std::uint64_t expected_epoch,
                                                                               std::string goal_id) override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> steer(std::string session_id, std::string turn_id,
                                                                          std::string prompt,
                                                                          std::string payload_sha256,
                                                                          std::uint64_t expected_epoch) override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> open_side_chat(
      std::string session_id, std::uint64_t expected_epoch) override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> select_side_chat(std::string session_id,
                                                                                     std::uint64_t expected_epoch,
                                                                                     std::string side_chat_id,
                                                                                     bool selected) override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> side_chat_message(
      std::string session_id, std::string side_chat_id, std::string prompt, std::uint64_t expected_epoch) override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> close_side_chat(std::string session_id,
                                                                                    std::uint64_t expected_epoch,
                                                                                    std::string side_chat_id) override;
  [[nodiscard]] gateway::PortResult<std::vector<gateway::SessionInteractionSnapshot>> interaction_snapshots() override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> interrupt(
      std::string session_id, std::uint64_t expected_epoch, std::optional<std::string> turn_id) override;
  [[nodiscard]] gateway::PortResult<gateway::SessionCommandOutcome> retry(
      std::string session_id, std::uint64_t expected_epoch, std::optional<std::string> source_command_id) override;
  [[nodiscard]] gateway::PortResult<void> approval(std::string client_id, std::string session_id,
                                                   std::string request_id, std::string decision_id, bool allow,
                                                   std::uint64_t controller_version) override;
  [[nodiscard]] gateway::PortResult<bool> user_input(std::string session_id, std::string request_id,
                                                     std::string response_id, nlohmann::json answers) override;
  [[nodiscard]] gateway::PortResult<bool> mcp_elicitation(std::string session_id, std::string request_id,
                                                          std::string response_id, std::string action,
                                                          std::optional<nlohmann::json> content) override;

 private:
  using Hosted = host::HostedCompanionSession;

  CompanionSessionSupervisor(Inputs inputs, std::filesystem::path canonical_workspace);

  /// Hosts the session unless it is hosted already; refuses a folder that is no session of this host.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> ensure_session_hosted(std::string session_id);
  /// The hosted session, or "Session runtime is offline". The sessions lock must be held.
  [[nodiscard]] std::expected<Hosted*, std::string> hosted_locked(const std::string& session_id);
  /// The hosted session after the epoch check; with `host`, hosted on demand first. Sessions are
  /// never unhosted while the supervisor lives (an ended one stays, offline), so the pointer stays
  /// valid without the lock.
  [[nodiscard]] boost::asio::awaitable<std::expected<Hosted*, std::string>> prepare(std::string session_id,
                                                                                    std::uint64_t expected_epoch,
                                                                                    bool host);
  /// Follows the model step the session's events leave open.
  static void note_turn(Hosted& hosted, const kernel::model::CoreEvent& event);
  /// Marks the session ended and, when its runtime failed, adds its open turn's end and its status
  /// row to `update` and gives the desktop its notice.
  void end_hosted(Hosted& hosted, HostedSessionUpdate& update);
  /// Sends the intent, when there is one, then reads the accepted outcome.
  [[nodiscard]] static std::expected<gateway::SessionCommandOutcome, std::string> send_accepted(
      Hosted& hosted, std::optional<kernel::runtime::RuntimeIntent> intent);
  enum class LeaseOp { Request, Release, Authorize };
  /// One of the three lease operations after hosting on demand.
  [[nodiscard]] boost::asio::awaitable<std::expected<session::ControllerLeaseSnapshot, std::string>> on_lease(
      LeaseOp op, std::string client_id, std::string session_id, std::uint64_t version);
  /// The lease check of a session nobody hosts, decided on its stored lease so that a refused
  /// command hosts nothing: no lock taken, no runtime started, no goal turn begun. The stored lease
  /// when the check passes; none when the session is hosted (its own lease decides).
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<session::ControllerLeaseSnapshot>, std::string>>
  check_unhosted_lease(LeaseOp op, std::string client_id, std::string session_id, std::uint64_t version);

  std::filesystem::path home_;
  HeadlessOpts options_;
  std::filesystem::path workspace_;
  std::string display_name_;
  boost::asio::any_io_executor executor_;
  kernel::async::BlockingHandle blocking_;
  std::shared_ptr<interaction::CompanionInteractionCoordinator> interactions_;
  std::shared_ptr<adapters::mcp::StdioMcpClient> mcp_;
  bool mobile_elicitation_ = false;

  /// Serialises hosting, taken before the sessions mutex and never while it is held.
  kernel::async::Semaphore hosting_mu_{1};
  kernel::async::Semaphore sessions_mu_{1};
  std::map<std::string, std::unique_ptr<Hosted>> sessions_;
  /// The hosting refusals told on standard error (session id, cause); under the hosting mutex.
  std::set<std::pair<std::string, std::string>> refusals_told_;
  /// Set by `shutdown`; under the sessions mutex.
  bool stopped_ = false;
  kernel::async::Semaphore versions_mu_{1};
  std::map<std::string, std::uint64_t> reported_versions_;
};

}  // namespace mirvak::app::companion::supervisor
