// Waiting for, recording and delivering approval decisions.
#include "app/companion/session/approval_coordinator.hpp"

#include <cstdio>

#include "app/companion/wire/command_checks.hpp"
#include "kernel/async/clock.hpp"
#include "kernel/async/race.hpp"
#include "kernel/util/uuid.hpp"
#include "kernel/ports/terminal_text.hpp"

namespace mirvak::app::companion::session {

namespace ports = kernel::ports;
using kernel::error::Error;

/// Removes the pending entry however the wait ends, the caller's cancellation included.
struct CompanionApprovalCoordinator::PendingGuard {
  CompanionApprovalCoordinator* owner;  // safe because the coordinator outlives every call it answers
  std::string correlation_id;
  ~PendingGuard() {
    // Takes the mutex itself, so the guard must not be destroyed while mu_ is held. After a
    // decision the entry has already been taken out and nothing is erased; after a timeout or a
    // cancellation this is what removes it.
    std::lock_guard lock(owner->mu_);
    if (auto it = owner->pending_.find(correlation_id); it != owner->pending_.end()) owner->pending_.erase(it);
  }
};

CompanionApprovalCoordinator::CompanionApprovalCoordinator(std::shared_ptr<FileCompanionReceiptStore> receipts,
                                                           std::unique_ptr<ControllerLeaseAuthority> lease,
                                                           Options options)
    : receipts_(std::move(receipts)), lease_(std::move(lease)), options_(std::move(options)) {
  // Both defaults are filled in here so that request_approval can use the clock and the notice
  // without checking them.
  if (!options_.clock) options_.clock = kernel::async::make_steady_clock();
  if (!options_.notice) {
    options_.notice = [](std::string_view text) { kernel::ports::write_stderr_notice(text); };
  }
}

std::expected<std::shared_ptr<CompanionApprovalCoordinator>, app::Error> CompanionApprovalCoordinator::create(
    const std::filesystem::path& session_folder, Options options) {
  auto receipts = std::make_shared<FileCompanionReceiptStore>(session_folder);
  // The lease is opened while options is still intact; it is moved from only in the final return.
  auto lease = ControllerLeaseAuthority::open(session_folder, options.lease_persist);
  if (!lease) return std::unexpected(std::move(lease.error()));
  return std::make_shared<CompanionApprovalCoordinator>(std::move(receipts), std::move(*lease), std::move(options));
}

bool CompanionApprovalCoordinator::allowed_at_once(std::string_view tool_name) {
  return tool_name == "request_user_input" || tool_name == "mcp_list_tools";
}

// Registers a one-shot sender under the correlation id, prints the notice and sleeps until
// decide() sends the answer or the wait limit passes. With the default options that limit is 600
// seconds.
boost::asio::awaitable<std::expected<ports::ApprovalDecision, Error>> CompanionApprovalCoordinator::request_approval(
    ports::ApprovalRequest request) {
  if (allowed_at_once(request.tool_name)) {
    co_return ports::ApprovalDecision{ports::ApprovalGranted{}};
  }
  auto correlation_id = request.correlation_id.to_string();
  auto [sender, receiver] = kernel::async::make_oneshot<bool>();
  {
    // The lock ends with this block, before the wait: decide() needs the same mutex, so holding it
    // across the suspension would block the very decision being waited for.
    std::lock_guard lock(mu_);
    // An id that was decided is never accepted again by this coordinator. One that timed out
    // undecided is in neither map and may be asked again.
    if (pending_.contains(correlation_id) || decided_.contains(correlation_id)) {
      co_return std::unexpected(Error::other("duplicate approval correlation"));
    }
    pending_.emplace(correlation_id, std::move(sender));
  }
  // Created only after the entry was added. A refused duplicate therefore has no guard, and its
  // return cannot erase the entry of the call already waiting.
  PendingGuard guard{this, correlation_id};
  options_.notice(kApprovalWaitingNotice);

  auto waiting = kernel::async::with_timeout(options_.clock, options_.wait_limit, receiver.recv());
  auto reply = co_await std::move(waiting);
  // The reply has three layers: the outer one is missing on timeout, the next is empty when the
  // sender went away without answering, and the innermost value is the decision.
  if (!reply) co_return std::unexpected(Error::other("approval timed out"));
  if (!reply->has_value()) co_return std::unexpected(Error::other("approval channel closed"));
  if (**reply) co_return ports::ApprovalDecision{ports::ApprovalGranted{}};
  co_return ports::ApprovalDecision{ports::ApprovalDenied{kDeniedFromCompanion}};
}

DecisionOutcome CompanionApprovalCoordinator::decide(std::string_view correlation_id, std::string_view decision_id,
                                                     bool allow, std::string_view origin,
                                                     std::uint64_t controller_version) {
  // Decision ids follow the phone's identifier rule, so a phone decision that passed the command
  // checks is never refused here while its tool call waits.
  if (correlation_id.empty() || correlation_id.size() > 128 || !wire::is_valid_id(decision_id)) {
    return DecisionOutcome::Invalid;
  }
  std::lock_guard lock(mu_);
  // Looked up before the pending calls, because a decided call is no longer pending and a resent
  // decision would otherwise be answered NotPending. All four fields must match: the same decision
  // id with allow flipped is Conflicting.
  if (auto done = decided_.find(correlation_id); done != decided_.end()) {
    const auto& d = done->second;
    const bool same = d.decision_id == decision_id && d.allow == allow && d.origin == origin &&
                      d.controller_version == controller_version;
    return same ? DecisionOutcome::Repeated : DecisionOutcome::Conflicting;
  }
  auto waiting = pending_.find(correlation_id);
  if (waiting == pending_.end()) return DecisionOutcome::NotPending;
  // Extracting the node keeps the sender intact, so it can be put back if the receipt fails. The
  // mutex is held throughout, so nobody sees the call missing in between.
  auto sender = pending_.extract(waiting);

  receipt::ApprovalDecided fact{std::string(correlation_id), std::string(decision_id), allow, std::string(origin),
                                controller_version};
  // The receipt is written before the waiting call is answered, so no tool call proceeds on a
  // decision that was not recorded.
  if (auto appended = receipts_->append(CompanionReceiptFact{fact}); !appended) {
    // The call goes on waiting as before, and a later decision can still settle it within its time
    // limit.
    pending_.insert(std::move(sender));
    return DecisionOutcome::NotPersisted;
  }
  // Recorded under the same lock as the removal from pending_, so an id moves from waiting to
  // decided with no gap in which request_approval could accept it anew.
  decided_.emplace(std::string(correlation_id),
                   DecisionRecord{std::string(decision_id), std::string(origin), allow, controller_version});
  // A call that stopped waiting drops the reply.
  (void)sender.mapped().send(allow);
  return DecisionOutcome::Decided;
}

namespace {
bool taken(DecisionOutcome outcome) {
  return outcome == DecisionOutcome::Decided || outcome == DecisionOutcome::Repeated;
}
}  // namespace

bool CompanionApprovalCoordinator::decide_desktop(std::string_view correlation_id, std::string_view decision_id,
                                                  bool allow) {
  // The version stored with the decision comes from the lease itself, so desktop callers need not
  // know it.
  auto lease = lease_->authorize_desktop();
  if (!lease) return false;
  return taken(decide(correlation_id, decision_id, allow, "desktop", lease->controller_version));
}

bool CompanionApprovalCoordinator::decide_mobile(std::string_view client_id, std::uint64_t controller_version,
                                                 std::string_view correlation_id, std::string_view decision_id,
                                                 bool allow) {
  if (!lease_->authorize_mobile(client_id, controller_version)) return false;
  // The client id is part of the origin, so a repeat counts as identical only from the same phone;
  // another client sending the same decision id gets false.
  return taken(decide(correlation_id, decision_id, allow, "mobile:" + std::string(client_id), controller_version));
}

bool CompanionApprovalCoordinator::decide_latest_desktop(bool allow) {
  std::string correlation_id;
  {
    std::lock_guard lock(mu_);
    // With several calls waiting, a bare yes or no would not say which one it is for, so nothing
    // is decided.
    if (pending_.size() != 1) return false;
    correlation_id = pending_.begin()->first;
  }
  // Called after the lock is released, since decide() takes mu_ again. If the call was settled or
  // gave up in between, the fresh decision id cannot pass as a repeat and the result is false.
  return decide_desktop(correlation_id, "desktop-" + kernel::util::uuid_v4(), allow);
}

std::size_t CompanionApprovalCoordinator::pending_count() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

// Tells the state at this moment only; the call may be decided or time out right after, so
// decide() checks again for itself.
bool CompanionApprovalCoordinator::is_pending(std::string_view correlation_id) const {
  std::lock_guard lock(mu_);
  return pending_.find(correlation_id) != pending_.end();
}

}  // namespace mirvak::app::companion::session
