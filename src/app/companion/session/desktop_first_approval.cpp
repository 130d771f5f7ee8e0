#include "app/companion/session/desktop_first_approval.hpp"

namespace mirvak::app::companion::session {

namespace {

// Tells the watch that the wait is over when the call returns or is dropped while it waits.
struct WaitEnd {
  std::function<void(const kernel::ports::ApprovalRequest&)> ended;
  const kernel::ports::ApprovalRequest& request;  // the call's own, declared before this guard
  ~WaitEnd() {
    if (ended) ended(request);
  }
};

}  // namespace

boost::asio::awaitable<std::expected<kernel::ports::ApprovalDecision, kernel::error::Error>>
DesktopFirstApprovalPort::request_approval(kernel::ports::ApprovalRequest request) {
  if (CompanionApprovalCoordinator::allowed_at_once(request.tool_name) || coordinator_->lease().authorize_desktop()) {
    co_return kernel::ports::ApprovalDecision{kernel::ports::ApprovalGranted{}};
  }
  if (watch_.waiting) watch_.waiting(request);
  const WaitEnd end{watch_.ended, request};
  auto asking = coordinator_->request_approval(request);
  co_return co_await std::move(asking);
}

}  // namespace mirvak::app::companion::session
