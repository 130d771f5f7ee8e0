// Spawning with a completion slot and an abort signal.
#include "kernel/async/join_handle.hpp"

#include "kernel/async/detail/wait_list.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/system_error.hpp>

#include <mutex>

namespace mirvak::kernel::async::detail {

namespace asio = boost::asio;

class JoinCore {
 public:
  explicit JoinCore(asio::any_io_executor ex) : executor(std::move(ex)) {}

  // A strand of the executor the task was spawned on: the task runs there and nowhere else.
  asio::any_io_executor executor;
  mutable std::mutex mutex;
  bool finished = false;
  bool abort_requested = false;
  std::exception_ptr error;
  WaitList waiters;
  // Emitted on the task's strand under `mutex`, and only before the task finished: emitting after the end
  // would reach the slots of operations that no longer exist, and emitting beside the running task (on
  // another worker) would meet it installing and clearing those slots.
  asio::cancellation_signal signal;
};

namespace {

bool is_abort(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::shared_ptr<JoinCore> spawn_core(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  auto core = std::make_shared<JoinCore>(asio::make_strand(ex));
  asio::co_spawn(core->executor, std::move(body),
                 asio::bind_cancellation_slot(core->signal.slot(), [core](std::exception_ptr e) {
                   std::lock_guard inner(core->mutex);
                   core->finished = true;
                   core->error = std::move(e);
                   core->waiters.notify_all();
                 }));
  return core;
}

asio::awaitable<void> join_finished(std::shared_ptr<JoinCore> core) {
  std::unique_lock lock(core->mutex);
  if (core->finished) co_return;
  co_await core->waiters.wait(lock);
}

bool join_is_finished(const JoinCore& core) {
  std::lock_guard lock(core.mutex);
  return core.finished;
}

void join_abort(const std::shared_ptr<JoinCore>& core) {
  {
    std::lock_guard lock(core->mutex);
    if (core->finished) return;
    core->abort_requested = true;
  }
  asio::post(core->executor, [core] {
    // Nothing the emission reaches completes inline, so the completion handler cannot re-enter the lock.
    std::lock_guard lock(core->mutex);
    if (!core->finished) core->signal.emit(asio::cancellation_type::terminal);
  });
}

std::optional<JoinError> join_error(const JoinCore& core) {
  std::lock_guard lock(core.mutex);
  if (!core.error) return std::nullopt;
  if (core.abort_requested && is_abort(core.error)) return JoinError{JoinError::Kind::aborted, core.error};
  return JoinError{JoinError::Kind::failed, core.error};
}

}  // namespace mirvak::kernel::async::detail
