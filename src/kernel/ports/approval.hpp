// What the tool runtime asks an approver, and the port that answers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/error/error.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::ports {

/// Has no JSON form of its own.
struct ApprovalRequest {
  std::string tool_name;
  /// "epoch:{}" with the Unix seconds when asked (0 before 1970).
  std::string requested_at;
  std::optional<std::string> policy_note;
  nlohmann::json args;
  /// Ties the approval to the tool execution's approval events.
  util::Uuid correlation_id;
};

/// "epoch:{}" for a Unix time in seconds; a time before 1970 gives "epoch:0".
[[nodiscard]] std::string approval_requested_at(std::int64_t unix_seconds);

struct ApprovalGranted {
  friend bool operator==(const ApprovalGranted&, const ApprovalGranted&) = default;
};
struct ApprovalDenied {
  std::string reason;
  friend bool operator==(const ApprovalDenied&, const ApprovalDenied&) = default;
};
using ApprovalDecision = std::variant<ApprovalGranted, ApprovalDenied>;

class ApprovalPort {
 public:
  virtual ~ApprovalPort() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<ApprovalDecision, error::Error>> request_approval(
      ApprovalRequest request) = 0;
};

/// The approver of sessions without one: approves every request at once, keeps nothing.
class NullApprovalPort final : public ApprovalPort {
 public:
  [[nodiscard]] boost::asio::awaitable<std::expected<ApprovalDecision, error::Error>> request_approval(
      ApprovalRequest request) override;
};

}  // namespace mirvak::kernel::ports
