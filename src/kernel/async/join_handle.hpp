// Spawned tasks and the handle that observes, awaits or aborts them.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace mirvak::kernel::async {

/// How a task ended without a value: aborted through abort(), or failed with an exception.
struct JoinError {
  enum class Kind { aborted, failed };
  Kind kind = Kind::failed;
  std::exception_ptr error;
};

namespace detail {

class JoinCore;

std::shared_ptr<JoinCore> spawn_core(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> body);
boost::asio::awaitable<void> join_finished(std::shared_ptr<JoinCore> core);
[[nodiscard]] bool join_is_finished(const JoinCore& core);
void join_abort(const std::shared_ptr<JoinCore>& core);
/// After the task finished: how it failed, or nullopt when it returned normally.
[[nodiscard]] std::optional<JoinError> join_error(const JoinCore& core);

template <class T>
struct JoinSlot {
  std::optional<T> value;
  bool taken = false;
};
template <>
struct JoinSlot<void> {
  bool taken = false;
};

template <class T>
boost::asio::awaitable<void> run_task(boost::asio::awaitable<T> task, std::shared_ptr<JoinSlot<T>> slot) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
  } else {
    T value = co_await std::move(task);
    slot->value.emplace(std::move(value));
  }
}

}  // namespace detail

/// Handle of a spawned task. Destroying it detaches the task, which runs on.
///
/// Thread safety: copies may be used from any thread; the result can be taken once.
template <class T>
class JoinHandle {
 public:
  [[nodiscard]] bool is_finished() const { return detail::join_is_finished(*core_); }

  /// Completes when the task has ended, without taking its result. Cancelling or racing this wait leaves
  /// the task running. Resumes on the caller's executor.
  [[nodiscard]] boost::asio::awaitable<void> finished() const { return detail::join_finished(core_); }

  /// Waits for the end of the task and takes its result. Cancelling the wait leaves the task running.
  [[nodiscard]] boost::asio::awaitable<std::expected<T, JoinError>> wait() const { return wait_on(*this); }

  /// The result once the task has ended (taking it), else nullopt.
  [[nodiscard]] std::optional<std::expected<T, JoinError>> try_take() const {
    if (!is_finished()) return std::nullopt;
    return take();
  }

  /// Asks the task to stop: it sees a terminal cancellation at its next wait and ends as `aborted`.
  void abort() const { detail::join_abort(core_); }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<U> task);

  JoinHandle(std::shared_ptr<detail::JoinCore> core, std::shared_ptr<detail::JoinSlot<T>> slot)
      : core_(std::move(core)), slot_(std::move(slot)) {}

  std::expected<T, JoinError> take() const {
    if (auto failure = detail::join_error(*core_)) return std::unexpected(std::move(*failure));
    if (slot_->taken) {
      return std::unexpected(
          JoinError{JoinError::Kind::failed, std::make_exception_ptr(std::logic_error("join result already taken"))});
    }
    slot_->taken = true;
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*slot_->value);
    }
  }

  static boost::asio::awaitable<std::expected<T, JoinError>> wait_on(JoinHandle self) {
    auto finished = detail::join_finished(self.core_);
    co_await std::move(finished);
    co_return self.take();
  }

  std::shared_ptr<detail::JoinCore> core_;
  std::shared_ptr<detail::JoinSlot<T>> slot_;
};

/// Starts `task` on `ex` as a task of its own.
template <class T>
[[nodiscard]] JoinHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> task) {
  auto slot = std::make_shared<detail::JoinSlot<T>>();
  auto core = detail::spawn_core(ex, detail::run_task<T>(std::move(task), slot));
  return JoinHandle<T>(std::move(core), std::move(slot));
}

}  // namespace mirvak::kernel::async
