// The approval port of a REPL with a companion: the user at the keyboard drives, so a call made
// while the desktop holds the controller lease is approved at once; while a phone holds it, the call
// waits for the controller through the approval coordinator.
#pragma once

#include <functional>
#include <memory>

#include "app/companion/session/approval_coordinator.hpp"
#include "kernel/ports/approval.hpp"

namespace mirvak::app::companion::session {

/// Told of each call that waits for the controller: `waiting` as it starts waiting, `ended` once the
/// wait is over however it ends (a decision, the time-out, the caller cancelled). Either may be empty.
struct ApprovalWatch {
  std::function<void(const kernel::ports::ApprovalRequest&)> waiting;
  std::function<void(const kernel::ports::ApprovalRequest&)> ended;
};

/// Thread safety: as the coordinator's; the lease is read under its own mutex per call. The watch is
/// read by every call without a lock: it is given at construction.
class DesktopFirstApprovalPort final : public kernel::ports::ApprovalPort {
 public:
  explicit DesktopFirstApprovalPort(std::shared_ptr<CompanionApprovalCoordinator> coordinator, ApprovalWatch watch = {})
      : coordinator_(std::move(coordinator)), watch_(std::move(watch)) {}

  [[nodiscard]] boost::asio::awaitable<std::expected<kernel::ports::ApprovalDecision, kernel::error::Error>>
  request_approval(kernel::ports::ApprovalRequest request) override;

 private:
  std::shared_ptr<CompanionApprovalCoordinator> coordinator_;
  ApprovalWatch watch_;
};

}  // namespace mirvak::app::companion::session
