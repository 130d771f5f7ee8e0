// The one cancel signal of a session: an atomic flag plus a wake-up of every waiter.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace mirvak::kernel::runtime {

/// Shared cancel flag. Copies share the flag and the waiters; the state lives as long as the last copy.
///
/// Thread safety: every member may be called from any thread. The flag is sequentially consistent, so a
/// set flag is seen by every later is_cancelled(); a cancelled() wait that registered before cancel() is
/// always woken.
class CancellationToken {
 public:
  /// A fresh token, not cancelled.
  CancellationToken();

  /// Sets the flag, then wakes every current waiter of cancelled().
  void cancel() const;
  [[nodiscard]] bool is_cancelled() const;

  /// Completes once the token is cancelled: at once when it already is. Resumes on the awaiting
  /// coroutine's executor. Honours per-operation cancellation, so it can be raced.
  [[nodiscard]] boost::asio::awaitable<void> cancelled() const;
  /// `cancelled` for races that it loses nearly every time: true once the token is cancelled, false
  /// (instead of an exception) when the wait itself is cancelled first.
  [[nodiscard]] boost::asio::awaitable<bool> cancelled_or_abandoned() const;

  /// Clears the flag so the next turn starts uncancelled. For the runtime session only; waiters that are
  /// still registered keep waiting for the next cancel().
  void reset() const;

  /// True when both share one flag.
  [[nodiscard]] bool same_as(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  struct State;
  static boost::asio::awaitable<void> wait_cancelled(std::shared_ptr<State> state);
  static boost::asio::awaitable<bool> wait_cancelled_or_abandoned(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace mirvak::kernel::runtime
