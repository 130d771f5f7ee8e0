// Main and single-threaded schedulers.
#include "kernel/async/scheduler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace mirvak::kernel::async {

namespace asio = boost::asio;

namespace detail {

// Runs coroutines on io_contexts, owns the threads that drive them, and lets a plain thread block
// until a task ends. Both schedulers hold a work guard so that run() keeps going while idle:
// dropping the guard lets the loop drain, while stopping the context leaves pending work unrun.
// block_on_void carries the task's end or exception back through a future, so calling it on the
// sole thread running `ex` would deadlock.
void block_on_void(const asio::any_io_executor& ex, asio::awaitable<void> task) {
  // The handler owns the promise: the waiting thread may return and unwind while set_value() is still
  // finishing on a worker, and a handler destroyed unrun (the scheduler shut down first) breaks the promise
  // instead of leaving the caller waiting forever.
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  asio::co_spawn(ex, std::move(task), [done](std::exception_ptr e) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value();
    }
  });
  result.get();
}

}  // namespace detail

struct Scheduler::Impl {
  explicit Impl(std::size_t blocking_threads) : blocking(blocking_threads) {}

  // Declared before io and so destroyed after it: the pool still exists while pending tasks are
  // destroyed with the io_context.
  BlockingPool blocking;
  asio::io_context io{static_cast<int>(kWorkerThreads)};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive{io.get_executor()};
  std::vector<std::thread> workers;
  bool shut_down = false;
};

Scheduler::Scheduler(std::size_t blocking_threads) : impl_(std::make_unique<Impl>(blocking_threads)) {
  try {
    for (std::size_t i = 0; i < kWorkerThreads; ++i) impl_->workers.emplace_back([io = &impl_->io] { io->run(); });
  } catch (...) {
    // The destructor does not run when a constructor throws. If the third thread fails to start,
    // the first two are joined here, since destroying a joinable std::thread terminates the
    // process.
    shutdown();
    throw;
  }
}

Scheduler::~Scheduler() { shutdown(); }

asio::any_io_executor Scheduler::executor() const { return impl_->io.get_executor(); }

BlockingHandle Scheduler::blocking() const { return impl_->blocking.handle(); }

void Scheduler::shutdown(std::chrono::milliseconds blocking_grace) {
  if (impl_->shut_down) return;
  impl_->shut_down = true;
  impl_->keep_alive.reset();
  // Must precede the joins: a pending timer or wait counts as work and would keep run() from
  // returning even without the guard.
  impl_->io.stop();
  for (auto& worker : impl_->workers) worker.join();
  impl_->workers.clear();
  impl_->blocking.shutdown(blocking_grace);
}

struct ThreadRuntime::Impl {
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive{io.get_executor()};
  std::thread thread;
};

ThreadRuntime::ThreadRuntime(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<ThreadRuntime>, std::string> ThreadRuntime::start() {
  try {
    auto impl = std::make_unique<Impl>();
    // The thread points into the heap-allocated Impl, so moving the unique_ptr afterwards leaves
    // the address valid.
    impl->thread = std::thread([io = &impl->io] { io->run(); });
    return std::unique_ptr<ThreadRuntime>(new ThreadRuntime(std::move(impl)));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("sub-agent runtime init: ") + e.what());
  }
}

ThreadRuntime::~ThreadRuntime() {
  stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

asio::any_io_executor ThreadRuntime::executor() const { return impl_->io.get_executor(); }

void ThreadRuntime::join() {
  // With no stop(), run() returns once no work is left, so a task that never ends blocks this
  // call.
  impl_->keep_alive.reset();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void ThreadRuntime::stop() {
  impl_->keep_alive.reset();
  impl_->io.stop();
}

}  // namespace mirvak::kernel::async
