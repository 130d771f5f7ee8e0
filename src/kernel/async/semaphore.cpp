// Counting semaphore.
#include "kernel/async/semaphore.hpp"

#include "kernel/async/detail/wait_list.hpp"

#include <mutex>

namespace mirvak::kernel::async {

// Counts permits under a mutex and suspends coroutines while the count is zero. Releasing a permit
// raises the count and wakes one waiter, which then takes the permit itself. Semaphore copies,
// permits and running acquires share ownership of the State.
struct Semaphore::State {
  std::mutex mutex;
  std::size_t permits = 0;
  detail::WaitList waiters;
};

Semaphore::Permit& Semaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Semaphore::Permit::~Permit() { release(); }

void Semaphore::Permit::release() {
  if (!state_) return;
  // Emptying state_ makes a second release a no-op, and the local keeps the mutex alive until the
  // lock is gone.
  auto state = std::move(state_);
  std::lock_guard lock(state->mutex);
  ++state->permits;
  state->waiters.notify_one();
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<State>()) { state_->permits = permits; }

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire() const { return acquire_on(state_); }

boost::asio::awaitable<Semaphore::Permit> Semaphore::acquire_on(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  // Checked again after waking, because a try_acquire may have taken the permit first.
  while (state->permits == 0) {
    co_await state->waiters.wait(lock);
  }
  --state->permits;
  co_return Permit(state);
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() const {
  std::lock_guard lock(state_->mutex);
  if (state_->permits == 0) return std::nullopt;
  --state_->permits;
  return Permit(state_);
}

void Semaphore::add_permits(std::size_t n) const {
  std::lock_guard lock(state_->mutex);
  state_->permits += n;
  // Stops at the first false from notify_one; the surplus stays in the count.
  for (std::size_t i = 0; i < n && state_->waiters.notify_one(); ++i) {
  }
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->permits;
}

}  // namespace mirvak::kernel::async
