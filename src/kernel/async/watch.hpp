// Watch channel: receivers observe the latest value and wait for changes.
#pragma once

#include "kernel/async/detail/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mirvak::kernel::async {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool sender_alive = true;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial);

/// The single writer of the value. Destroying it ends every receiver's wait for changes.
///
/// Thread safety: the sender and all receivers may be used from different threads.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { drop(); }

  /// Replaces the value and wakes every receiver waiting for a change.
  void send(T value) const {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.notify_all();
  }

  [[nodiscard]] T current() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  /// A receiver that has seen the current value.
  [[nodiscard]] WatchReceiver<T> subscribe() const;

 private:
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> s) : state_(std::move(s)) {}
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
    state_->waiters.notify_all();
  }
  std::shared_ptr<detail::WatchState<T>> state_;
};

/// Reads the latest value; copies start with the same seen version.
template <class T>
class WatchReceiver {
 public:
  [[nodiscard]] T current() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }

  /// Waits for a value newer than the last one this receiver was given, returns it and marks it seen;
  /// nullopt once the sender is gone and nothing newer is left. Resumes on the caller's executor;
  /// cancellable. The receiver must outlive the wait.
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> changed() { return changed_on(state_, &seen_); }

 private:
  friend class WatchSender<T>;
  friend std::pair<WatchSender<T>, WatchReceiver<T>> make_watch<T>(T);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}

  static boost::asio::awaitable<std::optional<T>> changed_on(std::shared_ptr<detail::WatchState<T>> state,
                                                             std::uint64_t* seen) {
    std::unique_lock lock(state->mutex);
    while (state->version == *seen && state->sender_alive) {
      co_await state->waiters.wait(lock);
    }
    if (state->version == *seen) co_return std::nullopt;
    *seen = state->version;
    co_return std::optional<T>(state->value);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace mirvak::kernel::async
