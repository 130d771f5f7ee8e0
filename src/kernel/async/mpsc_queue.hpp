// Bounded multi-producer single-consumer queue with counted senders.
#pragma once

#include "kernel/async/detail/wait_list.hpp"

#include <boost/asio/awaitable.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mirvak::kernel::async {

/// Why a send did not enqueue: the queue is at capacity, or its receiver is gone.
enum class SendError { full, closed };
/// Why try_recv gave nothing: nothing queued yet, or nothing queued and every sender is gone.
enum class RecvEnd { empty, senders_gone };

template <class T>
class QueueSender;
template <class T>
class QueueReceiver;

namespace detail {

template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::size_t capacity;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitList receiver_waiters;     // the receiver waiting for an item or the end
  WaitList sender_waiters;       // async senders waiting for room
  std::condition_variable room;  // blocking senders waiting for room

  [[nodiscard]] bool readable() const { return !items.empty() || senders == 0; }
};

}  // namespace detail

/// Creates a queue holding at most `capacity` items (at least 1): one sender handle and the receiver.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity);

/// A producer handle. Copies are counted: when the last one is destroyed the receiver, after it has
/// received every queued item, is told that all senders are gone.
///
/// Thread safety: distinct handles may be used from any thread at once; one handle is not synchronised.
template <class T>
class QueueSender {
 public:
  QueueSender(const QueueSender& other) : state_(other.state_) { attach(); }
  QueueSender(QueueSender&& other) noexcept = default;
  QueueSender& operator=(QueueSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~QueueSender() { detach(); }

  /// Enqueues without waiting. Fails with `full` at capacity and `closed` once the receiver is gone;
  /// the item is then dropped.
  [[nodiscard]] std::expected<void, SendError> try_send(T item) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive) return std::unexpected(SendError::closed);
    if (state_->items.size() >= state_->capacity) return std::unexpected(SendError::full);
    push_locked(std::move(item));
    return {};
  }

  /// Enqueues, waiting for room. Fails only with `closed`. Resumes on the caller's executor; cancellable
  /// (a cancelled send enqueued nothing).
  [[nodiscard]] boost::asio::awaitable<std::expected<void, SendError>> send(T item) const {
    return send_on(state_, std::move(item));
  }

  /// Enqueues, blocking the calling thread until there is room. For threads of the blocking pool only.
  [[nodiscard]] std::expected<void, SendError> blocking_send(T item) const {
    std::unique_lock lock(state_->mutex);
    state_->room.wait(lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
    if (!state_->receiver_alive) return std::unexpected(SendError::closed);
    push_locked(std::move(item));
    return {};
  }

  /// True once the receiver is gone.
  [[nodiscard]] bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(std::size_t);
  explicit QueueSender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) { attach(); }

  void attach() {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->receiver_waiters.notify_all();
  }
  void push_locked(T item) const {
    state_->items.push_back(std::move(item));
    state_->receiver_waiters.notify_all();
  }

  static boost::asio::awaitable<std::expected<void, SendError>> send_on(std::shared_ptr<detail::QueueState<T>> state,
                                                                        T item) {
    std::unique_lock lock(state->mutex);
    while (state->receiver_alive && state->items.size() >= state->capacity) {
      co_await state->sender_waiters.wait(lock);
    }
    if (!state->receiver_alive) co_return std::unexpected(SendError::closed);
    state->items.push_back(std::move(item));
    state->receiver_waiters.notify_all();
    co_return std::expected<void, SendError>{};
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

/// The single consumer. Destroying it closes the queue: queued items are dropped and every later send
/// fails with `closed`.
///
/// Thread safety: one receiver, used by one task at a time.
template <class T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  /// Takes the oldest item. `senders_gone` only once the queue is empty and no sender is left.
  [[nodiscard]] std::expected<T, RecvEnd> try_recv() {
    std::lock_guard lock(state_->mutex);
    if (!state_->items.empty()) return pop_locked();
    return std::unexpected(state_->senders == 0 ? RecvEnd::senders_gone : RecvEnd::empty);
  }

  /// Waits for the oldest item; nullopt once every queued item was received and no sender is left.
  /// Resumes on the caller's executor; cancellable (a cancelled receive consumes nothing).
  [[nodiscard]] boost::asio::awaitable<std::optional<T>> recv() { return recv_on(state_); }

  /// Completes when try_recv would give an item or `senders_gone`, without taking anything: the observer
  /// to race against other sources.
  [[nodiscard]] boost::asio::awaitable<void> ready() const { return ready_on(state_); }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

  /// True once no sender is left; items queued before may still wait to be received.
  [[nodiscard]] bool senders_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

 private:
  friend std::pair<QueueSender<T>, QueueReceiver<T>> make_queue<T>(std::size_t);
  explicit QueueReceiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  T pop_locked() {
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    state_->sender_waiters.notify_one();
    state_->room.notify_one();
    return item;
  }

  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->items);
      state_->sender_waiters.notify_all();
      state_->room.notify_all();
    }
  }

  static boost::asio::awaitable<std::optional<T>> recv_on(std::shared_ptr<detail::QueueState<T>> state) {
    std::unique_lock lock(state->mutex);
    while (!state->readable()) {
      co_await state->receiver_waiters.wait(lock);
    }
    if (state->items.empty()) co_return std::nullopt;
    T item = std::move(state->items.front());
    state->items.pop_front();
    state->sender_waiters.notify_one();
    state->room.notify_one();
    co_return std::optional<T>(std::move(item));
  }

  static boost::asio::awaitable<void> ready_on(std::shared_ptr<detail::QueueState<T>> state) {
    std::unique_lock lock(state->mutex);
    while (!state->readable()) {
      co_await state->receiver_waiters.wait(lock);
    }
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

}  // namespace mirvak::kernel::async
