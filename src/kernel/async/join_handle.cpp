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
#include <utility>

namespace mirvak::kernel::async::detail {

namespace asio = boost::asio;

class JoinCore {
 public:
  explicit JoinCore(asio::any_io_executor ex) : executor(std::move(ex)) {}

  // A strand of the executor the task was spawned on: the task runs there and nowhere else. Empty once the
  // task has ended or was destroyed unrun, as a strand must not outlive its context while a handle may.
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

// Travels with the task's completion handler: when the handler goes (the task ended, or its context shut
// down and destroyed it unrun) the core lets go of the task's strand, which a handle may outlive.
class StrandRelease {
 public:
  explicit StrandRelease(std::shared_ptr<JoinCore> core) : core_(std::move(core)) {}
  StrandRelease(StrandRelease&&) noexcept = default;
  StrandRelease(const StrandRelease&) = delete;
  StrandRelease& operator=(const StrandRelease&) = delete;
  StrandRelease& operator=(StrandRelease&&) = delete;
  ~StrandRelease() {
    if (!core_) return;
    asio::any_io_executor strand;
    {
      std::lock_guard lock(core_->mutex);
      strand = std::exchange(core_->executor, asio::any_io_executor{});
      // The forwarder co_spawn left in the signal's slot holds the strand too.
      core_->signal.slot().clear();
    }
  }
  [[nodiscard]] JoinCore& core() const { return *core_; }

 private:
  std::shared_ptr<JoinCore> core_;
};

}  // namespace

std::shared_ptr<JoinCore> spawn_core(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  // A task spawned from a strand stays on it (a session's tasks share the session's strand): a strand
  // inside a strand serializes nothing more and adds a hand-off to every wake-up of the task.
  auto core = std::make_shared<JoinCore>(
      ex.target<asio::strand<asio::any_io_executor>>() != nullptr ? ex : asio::any_io_executor(asio::make_strand(ex)));
  auto strand = core->executor;
  asio::co_spawn(
      strand, std::move(body),
      asio::bind_cancellation_slot(core->signal.slot(), [release = StrandRelease(core)](std::exception_ptr e) {
        JoinCore& c = release.core();
        std::lock_guard inner(c.mutex);
        c.finished = true;
        c.error = std::move(e);
        c.waiters.notify_all();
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
  asio::any_io_executor strand;
  {
    std::lock_guard lock(core->mutex);
    if (core->finished || !core->executor) return;
    core->abort_requested = true;
    strand = core->executor;
  }
  asio::post(strand, [core] {
    // Nothing the emission reaches completes inline, so the completion handler cannot re-enter the lock.
    std::lock_guard lock(core->mutex);
    if (!core->finished && core->executor) core->signal.emit(asio::cancellation_type::terminal);
  });
}

std::optional<JoinError> join_error(const JoinCore& core) {
  std::lock_guard lock(core.mutex);
  if (!core.error) return std::nullopt;
  if (core.abort_requested && is_abort(core.error)) return JoinError{JoinError::Kind::aborted, core.error};
  return JoinError{JoinError::Kind::failed, core.error};
}

}  // namespace mirvak::kernel::async::detail
