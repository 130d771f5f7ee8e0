// The approval port of a REPL with a companion: the user at the keyboard drives, so a call made
// while the desktop holds the controller lease is approved at once; while a phone holds it, the call
// waits for the controller through the approval coordinator.
#pragma once

#include <memory>

#include "app/companion/session/approval_coordinator.hpp"
#include "kernel/ports/approval.hpp"

namespace mirvak::app::companion::session {

/// Thread safety: as the coordinator's; the lease is read under its own mutex per call.
class DesktopFirstApprovalPort final : public kernel::ports::ApprovalPort {
 public:
  explicit DesktopFirstApprovalPort(std::shared_ptr<CompanionApprovalCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  [[nodiscard]] boost::asio::awaitable<std::expected<kernel::ports::ApprovalDecision, kernel::error::Error>>
  request_approval(kernel::ports::ApprovalRequest request) override;

 private:
  std::shared_ptr<CompanionApprovalCoordinator> coordinator_;
};

}  // namespace mirvak::app::companion::session
