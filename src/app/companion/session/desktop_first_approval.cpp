#include "app/companion/session/desktop_first_approval.hpp"

namespace mirvak::app::companion::session {

boost::asio::awaitable<std::expected<kernel::ports::ApprovalDecision, kernel::error::Error>>
DesktopFirstApprovalPort::request_approval(kernel::ports::ApprovalRequest request) {
  if (coordinator_->lease().authorize_desktop()) {
    co_return kernel::ports::ApprovalDecision{kernel::ports::ApprovalGranted{}};
  }
  auto asking = coordinator_->request_approval(std::move(request));
  co_return co_await std::move(asking);
}

}  // namespace mirvak::app::companion::session
