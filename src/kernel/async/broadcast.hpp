// Bounded broadcast channel: every receiver sees every item, a slow receiver is told what it missed.
#pragma once

#include "kernel/async/detail/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mirvak::kernel::async {

template <class T>
class BroadcastSender;
template <class T>
class BroadcastReceiver;

/// What a receive gives: an item, the number of items this receiver missed because it fell more than the
/// capacity behind (the next receive gives the oldest item still held), or the end.
template <class T>
struct BroadcastRecv {
  enum class Kind { item, lagged, closed, empty };
  Kind kind = Kind::empty;
  std::optional<T> item;
  std::uint64_t missed = 0;

  [[nodiscard]] bool is_item() const { return kind == Kind::item; }
  [[nodiscard]] bool is_lagged() const { return kind == Kind::lagged; }
  [[nodiscard]] bool is_closed() const { return kind == Kind::closed; }
  [[nodiscard]] bool is_empty() const { return kind == Kind::empty; }
};

namespace detail {

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> ring;      // the items still held; ring.front() has sequence number `head`
  std::uint64_t head = 0;  // sequence number of ring.front()
  std::size_t senders = 0;
  std::size_t receivers = 0;
  WaitList waiters;

  [[nodiscard]] std::uint64_t tail() const { return head + ring.size(); }

  // Called with the mutex held.
  BroadcastRecv<T> take(std::uint64_t& cursor) {
    using Kind = typename BroadcastRecv<T>::Kind;
    if (cursor < head) {
      BroadcastRecv<T> out{Kind::lagged, std::nullopt, head - cursor};
      cursor = head;
      return out;
    }
    if (cursor < tail()) {
      BroadcastRecv<T> out{Kind::item, ring[static_cast<std::size_t>(cursor - head)], 0};
      ++cursor;
      return out;
    }
    return {senders == 0 ? Kind::closed : Kind::empty, std::nullopt, 0};
  }
};

}  // namespace detail

/// Creates a broadcast holding the last `capacity` items (at least 1), with one sender and one receiver.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity);

/// A producer handle. Copies are counted; when the last is destroyed, receivers get `closed` after the
/// items they have not yet received.
///
/// Thread safety: distinct handles may be used from any thread at once.
template <class T>
class BroadcastSender {
 public:
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) { attach(); }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() { detach(); }

  /// Publishes one item to every receiver, dropping the oldest held item at capacity. Never waits.
  /// Returns the number of receivers at the time of sending. With none, nothing is kept: a receiver
  /// subscribed later starts after it anyway.
  std::size_t send(T item) const {
    std::optional<T> evicted;
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return 0;
    if (state_->ring.size() >= state_->capacity) {
      evicted.emplace(std::move(state_->ring.front()));
      state_->ring.pop_front();
      ++state_->head;
    }
    state_->ring.push_back(std::move(item));
    state_->waiters.notify_all();
    return state_->receivers;
  }

  /// A new receiver that sees the items sent from now on.
  [[nodiscard]] BroadcastReceiver<T> subscribe() const;

  [[nodiscard]] std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) { attach(); }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.notify_all();
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
};

/// One consumer with its own position. A copy starts at the same position.
///
/// Thread safety: one receiver is used by one task at a time; distinct receivers are independent.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(const BroadcastReceiver& other) : state_(other.state_), cursor_(other.cursor_) { attach(); }
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : state_(std::move(other.state_)), cursor_(other.cursor_) {}
  BroadcastReceiver& operator=(BroadcastReceiver other) noexcept {
    std::swap(state_, other.state_);
    std::swap(cursor_, other.cursor_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  /// Never waits: an item, `lagged`, `closed`, or `empty` when nothing new was sent yet.
  [[nodiscard]] BroadcastRecv<T> try_recv() {
    std::lock_guard lock(state_->mutex);
    return state_->take(cursor_);
  }

  /// Waits for an item, `lagged` or `closed` (never `empty`). Resumes on the caller's executor; a
  /// cancelled receive consumes nothing. The receiver must outlive the wait.
  [[nodiscard]] boost::asio::awaitable<BroadcastRecv<T>> recv() { return recv_on(state_, &cursor_); }

 private:
  friend class BroadcastSender<T>;
  friend std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast<T>(std::size_t);
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t cursor)
      : state_(std::move(state)), cursor_(cursor) {
    attach();
  }
  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
  }

  // The cursor lives in the receiver, which the awaiting task owns for the whole wait.
  static boost::asio::awaitable<BroadcastRecv<T>> recv_on(std::shared_ptr<detail::BroadcastState<T>> state,
                                                          std::uint64_t* cursor) {
    std::unique_lock lock(state->mutex);
    for (;;) {
      auto got = state->take(*cursor);
      if (!got.is_empty()) co_return got;
      co_await state->waiters.wait(lock);
    }
  }

  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t cursor_ = 0;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::uint64_t start = 0;
  {
    std::lock_guard lock(state_->mutex);
    start = state_->tail();
  }
  return BroadcastReceiver<T>(state_, start);
}

template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> make_broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  BroadcastReceiver<T> rx(state, 0);
  return {BroadcastSender<T>(state), std::move(rx)};
}

}  // namespace mirvak::kernel::async
