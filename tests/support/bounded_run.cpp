// Deadline-bounded test runs.
#include "support/bounded_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace mirvak::test_support {

namespace asio = boost::asio;

void run_void(asio::io_context& ctx, asio::awaitable<void> task, int threads, std::chrono::milliseconds limit) {
  // Shared with the completion handler, which can outlive this call inside the context when the
  // deadline passes first.
  auto done = std::make_shared<std::promise<void>>();
  auto result = done->get_future();
  asio::co_spawn(ctx, std::move(task), [done](std::exception_ptr e) {
    if (e) {
      done->set_exception(e);
    } else {
      done->set_value();
    }
  });
  // Keeps run() from returning while the coroutine waits on something the context does not count
  // as work.
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> runners;
  for (int i = 0; i < threads; ++i) runners.emplace_back([&ctx] { ctx.run(); });
  const bool finished = result.wait_for(limit) == std::future_status::ready;
  guard.reset();
  // Needed for the join below: after a timeout the unfinished coroutine could otherwise hold the
  // threads in run().
  ctx.stop();
  for (auto& runner : runners) runner.join();
  // A stopped context would return from run() at once, so this readies it for another call.
  ctx.restart();
  if (!finished) throw std::runtime_error("test coroutine did not finish before its deadline");
  result.get();
}

asio::awaitable<void> yield_a_few(int times) {
  auto ex = co_await asio::this_coro::executor;
  // Each post suspends the coroutine and queues its resumption, giving handlers already queued a
  // turn.
  for (int i = 0; i < times; ++i) co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace mirvak::test_support
