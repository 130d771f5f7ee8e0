// Condition-variable style waiting for coroutines.
#include "kernel/async/detail/wait_list.hpp"

#include "kernel/async/detail/pending_op.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace mirvak::kernel::async::detail {

namespace asio = boost::asio;

WaitList::WaitList() = default;

WaitList::~WaitList() {
  for (auto& op : waiters_) op->complete(asio::error::operation_aborted);
}

// Registers the caller and releases `lock`. The initiation runs on the awaiting thread right after the
// coroutine suspended, so the caller's lock is released on the thread that took it.
auto WaitList::initiation(std::unique_lock<std::mutex>& lock) {
  return [this, &lock](auto handler) {
    auto op = PendingOp::create(std::move(handler));
    if (op) {
      prune();
      waiters_.push_back(std::move(op));
    }
    // Give up ownership before unlocking: once the mutex is free a notifier may resume the waiter on
    // another thread, and that thread must not find the lock still marked as owned.
    if (lock.owns_lock()) lock.release()->unlock();
  };
}

// The waiter's own lock, given back held when the wait ends: every waiter awaits this at once (so for
// wait_or_cancelled).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<void> WaitList::wait(std::unique_lock<std::mutex>& lock) {
  std::mutex* mutex = lock.mutex();
  auto suspend = asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      initiation(lock), asio::use_awaitable);
  co_await std::move(suspend);
  lock = std::unique_lock<std::mutex>(*mutex);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<bool> WaitList::wait_or_cancelled(std::unique_lock<std::mutex>& lock) {
  std::mutex* mutex = lock.mutex();
  boost::system::error_code error;
  auto token = asio::redirect_error(asio::use_awaitable, error);
  auto suspend = asio::async_initiate<decltype(token), void(boost::system::error_code)>(initiation(lock), token);
  co_await std::move(suspend);
  if (error) co_return false;
  lock = std::unique_lock<std::mutex>(*mutex);
  co_return true;
}

bool WaitList::notify_one() {
  while (!waiters_.empty()) {
    auto op = std::move(waiters_.front());
    waiters_.pop_front();
    if (op->complete({})) return true;
  }
  return false;
}

std::size_t WaitList::notify_all() {
  std::size_t woken = 0;
  auto all = std::move(waiters_);
  waiters_.clear();
  for (auto& op : all) woken += op->complete({}) ? 1 : 0;
  return woken;
}

bool WaitList::empty() {
  prune();
  return waiters_.empty();
}

void WaitList::prune() {
  std::erase_if(waiters_, [](const std::shared_ptr<PendingOp>& op) { return !op->is_pending(); });
}

}  // namespace mirvak::kernel::async::detail
