// Blocking pool threads and the hand-off back to the caller's executor.
#include "kernel/async/blocking_pool.hpp"

#include "kernel/async/detail/pending_op.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace mirvak::kernel::async {

namespace asio = boost::asio;

namespace detail {

struct BlockingState {
  explicit BlockingState(std::size_t max) : max_threads(max == 0 ? 1 : max) {}

  std::mutex mutex;
  std::condition_variable work;
  std::condition_variable exited;
  struct Job {
    std::function<void()> work;
    std::function<void()> then;
  };
  std::deque<Job> jobs;
  std::size_t max_threads;
  std::size_t idle = 0;
  std::size_t live = 0;
  std::size_t running = 0;  // threads inside a job
  bool stopping = false;
  std::vector<std::thread> threads;
  std::vector<bool> ended;  // by thread index, set as a thread's last touch of the state

  static void work_loop(std::shared_ptr<BlockingState> self, std::size_t index) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      ++self->idle;
      self->work.wait(lock, [&] { return self->stopping || !self->jobs.empty(); });
      --self->idle;
      if (self->stopping) break;
      auto job = std::move(self->jobs.front());
      self->jobs.pop_front();
      ++self->running;
      lock.unlock();
      job.work();
      job.work = nullptr;
      lock.lock();
      --self->running;
      if (job.then) {
        lock.unlock();
        job.then();
        job.then = nullptr;
        lock.lock();
      }
    }
    --self->live;
    self->ended[index] = true;
    self->exited.notify_all();
  }
};

}  // namespace detail

bool BlockingHandle::submit(std::function<void()> job, std::function<void()> then) const {
  auto& st = *state_;
  std::unique_lock lock(st.mutex);
  if (st.stopping) return false;
  st.jobs.push_back({std::move(job), std::move(then)});
  if (st.jobs.size() > st.idle && st.threads.size() < st.max_threads) {
    try {
      st.ended.push_back(false);
      st.threads.emplace_back(&detail::BlockingState::work_loop, state_, st.threads.size());
      ++st.live;
    } catch (const std::system_error&) {
      st.ended.pop_back();
      if (st.live == 0) {
        // No thread will ever run it.
        auto dropped = std::move(st.jobs.back());
        st.jobs.pop_back();
        lock.unlock();
        return false;
      }
    }
  }
  st.work.notify_one();
  return true;
}

BlockingPool::BlockingPool(std::size_t max_threads) : state_(std::make_shared<detail::BlockingState>(max_threads)) {}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown(std::chrono::milliseconds grace) {
  auto& st = *state_;
  std::deque<detail::BlockingState::Job> dropped;
  std::vector<std::thread> threads;
  std::vector<bool> ended;
  {
    std::unique_lock lock(st.mutex);
    st.stopping = true;
    dropped.swap(st.jobs);
    st.work.notify_all();
    // Idle threads leave at once; threads inside a job get `grace` to finish it.
    st.exited.wait(lock, [&] { return st.live <= st.running; });
    st.exited.wait_for(lock, grace, [&] { return st.live == 0; });
    threads.swap(st.threads);
    ended = st.ended;
  }
  dropped.clear();
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (!threads[i].joinable()) continue;
    // An ended thread has left the state; the others keep it alive through their own reference.
    if (ended[i]) {
      threads[i].join();
    } else {
      threads[i].detach();
    }
  }
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

namespace detail {

namespace {

// Completes the waiter when the job is destroyed without having run (dropped at shutdown).
struct Completion {
  explicit Completion(std::shared_ptr<PendingOp> o) : op(std::move(o)) {}
  ~Completion() { op->complete(asio::error::operation_aborted); }
  std::shared_ptr<PendingOp> op;
};

}  // namespace

asio::awaitable<void> run_on_pool(BlockingHandle pool, std::function<void()> job) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [](auto handler, BlockingHandle target, std::function<void()> work) {
        auto op = PendingOp::create(std::move(handler));
        if (!op) return;
        auto completion = std::make_shared<Completion>(op);
        // The caller resumes only once the job is destroyed and its thread is free, so a pool shut down
        // right after it joins that thread.
        target.submit(std::move(work), [completion] { completion->op->complete({}); });
      },
      asio::use_awaitable, std::move(pool), std::move(job));
}

}  // namespace detail

}  // namespace mirvak::kernel::async
