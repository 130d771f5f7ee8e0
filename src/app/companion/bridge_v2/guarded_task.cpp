#include "app/companion/bridge_v2/guarded_task.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace mirvak::app::companion::bridge_v2 {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> run_guarded(std::shared_ptr<GuardedTask::Gate> gate, asio::awaitable<void> body) {
  {
    std::lock_guard lock(gate->mutex);
    if (gate->stop_requested) co_return;
    gate->running = true;
  }
  bool aborted = false;
  try {
    co_await std::move(body);
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    aborted = true;
  }
  // The spent cancellation is cleared so that the spawn's last step, which may wait once more on
  // this thread, is not cancelled by it too.
  if (aborted) co_await asio::this_coro::reset_cancellation_state();
}

}  // namespace

GuardedTask GuardedTask::spawn(const asio::any_io_executor& executor, asio::awaitable<void> body) {
  auto gate = std::make_shared<Gate>();
  auto task = kernel::async::spawn(executor, run_guarded(gate, std::move(body)));
  return GuardedTask(std::move(task), std::move(gate));
}

void GuardedTask::stop() const {
  std::lock_guard lock(gate_->mutex);
  gate_->stop_requested = true;
  if (gate_->running) task_.abort();
}

}  // namespace mirvak::app::companion::bridge_v2
