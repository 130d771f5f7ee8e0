// The approval port of a session a phone may drive: holds each tool call until the session's
// current controller decides, and records every decision in the receipts file first.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/companion/session/controller_lease.hpp"
#include "app/companion/session/receipt_store.hpp"
#include "kernel/async/oneshot.hpp"
#include "kernel/ports/approval.hpp"

namespace mirvak::kernel::async {
class MonotonicClock;
}  // namespace mirvak::kernel::async

namespace mirvak::app::companion::session {

inline constexpr std::chrono::seconds kApprovalWait{600};
inline constexpr const char* kDeniedFromCompanion = "denied from companion";
inline constexpr const char* kApprovalWaitingNotice = "[mirvak] approval waiting for the current Session controller\n";

/// How a decision was answered; only `Decided` and `Repeated` count as taken.
enum class DecisionOutcome { Decided, Repeated, Conflicting, NotPending, NotPersisted, Invalid };

struct DecisionRecord {
  std::string decision_id;
  std::string origin;
  bool allow = false;
  std::uint64_t controller_version = 0;
};

struct CompanionApprovalOptions {
  /// Time source for the wait; steady time when absent.
  std::shared_ptr<kernel::async::MonotonicClock> clock;
  std::chrono::steady_clock::duration wait_limit = kApprovalWait;
  /// Where the waiting notice goes; standard error when absent.
  std::function<void(std::string_view)> notice;
  ControllerLeaseAuthority::PersistFn lease_persist;
};

/// Thread safety: the state mutex is held for map updates and the receipt append, never while a
/// call waits; decisions may come from any task.
class CompanionApprovalCoordinator final : public kernel::ports::ApprovalPort {
 public:
  using Options = CompanionApprovalOptions;

  /// Creates the receipt store and opens the lease; a lease error is returned.
  [[nodiscard]] static std::expected<std::shared_ptr<CompanionApprovalCoordinator>, app::Error> create(
      const std::filesystem::path& session_folder, Options options = {});

  /// The tools whose calls are allowed without asking: "request_user_input" and "mcp_list_tools".
  [[nodiscard]] static bool allowed_at_once(std::string_view tool_name);

  /// Allows "request_user_input" and "mcp_list_tools" at once; otherwise waits for a decision.
  /// Errors: "duplicate approval correlation", "approval timed out", "approval channel closed".
  [[nodiscard]] boost::asio::awaitable<std::expected<kernel::ports::ApprovalDecision, kernel::error::Error>>
  request_approval(kernel::ports::ApprovalRequest request) override;

  /// Decides from the desktop when it holds the lease; true when taken now or an identical repeat.
  [[nodiscard]] bool decide_desktop(std::string_view correlation_id, std::string_view decision_id, bool allow);
  /// Decides from the phone holding the lease at `controller_version`.
  [[nodiscard]] bool decide_mobile(std::string_view client_id, std::uint64_t controller_version,
                                   std::string_view correlation_id, std::string_view decision_id, bool allow);
  /// Decides the only pending approval from the desktop; false with none or several pending.
  [[nodiscard]] bool decide_latest_desktop(bool allow);
  /// The shared step, after the caller's own lease check.
  [[nodiscard]] DecisionOutcome decide(std::string_view correlation_id, std::string_view decision_id, bool allow,
                                       std::string_view origin, std::uint64_t controller_version);

  [[nodiscard]] std::size_t pending_count() const;
  [[nodiscard]] bool is_pending(std::string_view correlation_id) const;
  [[nodiscard]] ControllerLeaseAuthority& lease() { return *lease_; }
  [[nodiscard]] const std::shared_ptr<FileCompanionReceiptStore>& receipts() const { return receipts_; }

  CompanionApprovalCoordinator(std::shared_ptr<FileCompanionReceiptStore> receipts,
                               std::unique_ptr<ControllerLeaseAuthority> lease, Options options);

 private:
  struct PendingGuard;

  mutable std::mutex mu_;
  std::map<std::string, kernel::async::OneShotSender<bool>, std::less<>> pending_;
  std::map<std::string, DecisionRecord, std::less<>> decided_;
  std::shared_ptr<FileCompanionReceiptStore> receipts_;
  std::unique_ptr<ControllerLeaseAuthority> lease_;
  Options options_;
};

}  // namespace mirvak::app::companion::session
