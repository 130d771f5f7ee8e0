// Cancellation token: flag plus notify-all.
#include "kernel/async/cancellation_token.hpp"

#include "kernel/async/detail/wait_list.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace mirvak::kernel::async {

struct CancellationToken::State {
  std::atomic<bool> flag{false};
  std::mutex mutex;
  async::detail::WaitList waiters;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_callback = 0;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
  state_->flag.store(true, std::memory_order_seq_cst);
  std::lock_guard lock(state_->mutex);
  state_->waiters.notify_all();
  for (const auto& [id, call] : state_->callbacks) call();
}

CancellationToken::Callback CancellationToken::on_cancel(std::function<void()> call) const {
  std::lock_guard lock(state_->mutex);
  const std::uint64_t id = ++state_->next_callback;
  // Checked under the lock: a cancel() either sees the registration or stored the flag before it.
  if (state_->flag.load(std::memory_order_seq_cst)) call();
  state_->callbacks.emplace_back(id, std::move(call));
  return Callback(state_, id);
}

CancellationToken::Callback::Callback(Callback&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationToken::Callback::~Callback() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->callbacks, [this](const auto& entry) { return entry.first == id_; });
}

bool CancellationToken::is_cancelled() const { return state_->flag.load(std::memory_order_seq_cst); }

void CancellationToken::reset() const { state_->flag.store(false, std::memory_order_seq_cst); }

boost::asio::awaitable<void> CancellationToken::cancelled() const { return wait_cancelled(state_); }

boost::asio::awaitable<bool> CancellationToken::cancelled_or_abandoned() const {
  return wait_cancelled_or_abandoned(state_);
}

boost::asio::awaitable<void> CancellationToken::wait_cancelled(std::shared_ptr<State> state) {
  // First check: an already cancelled token completes without registering.
  if (state->flag.load(std::memory_order_seq_cst)) co_return;
  std::unique_lock lock(state->mutex);
  // Second check, now that a cancel() can no longer slip between the check and the registration: cancel()
  // stores the flag before it takes the mutex to notify.
  if (state->flag.load(std::memory_order_seq_cst)) co_return;
  co_await state->waiters.wait(lock);
}

boost::asio::awaitable<bool> CancellationToken::wait_cancelled_or_abandoned(std::shared_ptr<State> state) {
  // The same two checks as wait_cancelled.
  if (state->flag.load(std::memory_order_seq_cst)) co_return true;
  std::unique_lock lock(state->mutex);
  if (state->flag.load(std::memory_order_seq_cst)) co_return true;
  auto waiting = state->waiters.wait_or_cancelled(lock);
  co_return co_await std::move(waiting);
}

}  // namespace mirvak::kernel::async
