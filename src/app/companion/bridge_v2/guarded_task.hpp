// A spawned task that may be stopped at any moment, even before its first step. Aborting a task
// that has not begun cancels the spawn's own last step as well, which ends the process; a stop
// before the beginning therefore only keeps the task from beginning.
#pragma once

#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kernel/async/join_handle.hpp"

namespace mirvak::app::companion::bridge_v2 {

/// Thread safety: `stop` and `finished` may be called from any thread.
class GuardedTask {
 public:
  /// Starts `body` on `executor`. An abort it sees is its normal end.
  [[nodiscard]] static GuardedTask spawn(const boost::asio::any_io_executor& executor,
                                         boost::asio::awaitable<void> body);

  /// Aborts the task when it runs, or keeps it from running.
  void stop() const;
  /// Completes once the task ended (or, stopped before it began, once it would have begun).
  [[nodiscard]] boost::asio::awaitable<void> finished() const { return task_.finished(); }

  struct Gate {
    std::mutex mutex;
    bool running = false;
    bool stop_requested = false;
  };

 private:
  GuardedTask(kernel::async::JoinHandle<void> task, std::shared_ptr<Gate> gate)
      : task_(std::move(task)), gate_(std::move(gate)) {}

  kernel::async::JoinHandle<void> task_;
  std::shared_ptr<Gate> gate_;
};

}  // namespace mirvak::app::companion::bridge_v2
