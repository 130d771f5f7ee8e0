// The approver of sessions without one, and the request time stamp.
#include "kernel/ports/approval.hpp"

namespace mirvak::kernel::ports {

std::string approval_requested_at(std::int64_t unix_seconds) {
  return "epoch:" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds);
}

boost::asio::awaitable<std::expected<ApprovalDecision, error::Error>> NullApprovalPort::request_approval(
    ApprovalRequest) {
  co_return ApprovalDecision{ApprovalGranted{}};
}

}  // namespace mirvak::kernel::ports
