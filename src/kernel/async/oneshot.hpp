// One-shot channel: a single value from one producer to one consumer.
#pragma once

#include "kernel/async/detail/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mirvak::kernel::async {

namespace detail {
template <class T>
struct OneShotState {
  std::mutex mutex;
  std::optional<T> value;
  bool sent = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

/// Sends at most one value. Destroying it unsent tells the receiver that no value will come.
///
/// Thread safety: the sender and the receiver may be used from different threads.
template <class T>
class OneShotSender {
 public:
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { drop(); }

  /// Delivers the value. False when the receiver is gone or a value was already sent.
  bool send(T value) {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->sent) return false;
    state_->value.emplace(std::move(value));
    state_->sent = true;
    state_->waiters.notify_all();
    return true;
  }

  /// True once the receiver is gone.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.notify_all();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

/// Receives the value once.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  /// Waits for the value; nullopt when the sender went away without sending (or the value was already
  /// taken). Resumes on the caller's executor; cancellable without losing the value.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() { return recv_on(state_); }

  /// The value if it has arrived (taking it), else nullopt.
  [[nodiscard]] std::optional<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->value, std::nullopt);
  }

 private:
  friend std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot<T>();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
  }
  static boost::asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<detail::OneShotState<T>> state) {
    std::unique_lock lock(state->mutex);
    while (!state->sent && state->sender_alive) {
      co_await state->waiters.wait(lock);
    }
    co_return std::exchange(state->value, std::nullopt);
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace mirvak::kernel::async
