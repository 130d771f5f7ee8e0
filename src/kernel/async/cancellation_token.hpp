// The one cancel signal of a session: an atomic flag plus a wake-up of every waiter.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

namespace mirvak::kernel::async {

/// Shared cancel flag. Copies share the flag and the waiters; the state lives as long as the last copy.
///
/// Thread safety: every member may be called from any thread. The flag is sequentially consistent, so a
/// set flag is seen by every later is_cancelled(); a cancelled() wait that registered before cancel() is
/// always woken.
class CancellationToken {
 public:
  class Callback;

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

  /// Has `call` made by every cancel() while the returned registration lives, and at once when the
  /// token is already cancelled. It runs on the cancelling thread with the token's lock held, so it
  /// must be short, must not block and must not use this token; what it touches it holds itself.
  [[nodiscard]] Callback on_cancel(std::function<void()> call) const;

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

/// A registration of `CancellationToken::on_cancel`. Once its destructor has returned, the call is
/// neither running nor made again.
class CancellationToken::Callback {
 public:
  Callback(Callback&& other) noexcept;
  Callback& operator=(Callback&&) = delete;
  Callback(const Callback&) = delete;
  Callback& operator=(const Callback&) = delete;
  ~Callback();

 private:
  friend class CancellationToken;
  Callback(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  std::shared_ptr<State> state_;
  std::uint64_t id_ = 0;
};

}  // namespace mirvak::kernel::async
