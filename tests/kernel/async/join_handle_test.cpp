// Join handles: waits that can be raced or cancelled without touching the task, and abort.
#include "kernel/async/join_handle.hpp"

#include "kernel/async/async_notify.hpp"
#include "kernel/async/race.hpp"
#include "support/bounded_run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace mirvak::kernel::async {
namespace {

namespace asio = boost::asio;
using async::CancellationToken;
using test_support::run_bounded;
using test_support::yield_a_few;

// Checks that a spawned task lives independently of its handle: waits on it can lose a race or be
// cancelled, and the handle can be dropped, without ending it, while abort and exceptions reach
// the waiter as distinct errors. The notifier is a gate that lets a test choose when this task
// finishes. A notify made before the task starts is stored as a permit, so the task then passes
// straight through.
asio::awaitable<std::string> answer_when_told(AsyncNotify go) {
  co_await go.wait();
  co_return std::string("done");
}

TEST(JoinHandle, WaitGivesTheTaskResultOnce) {
  asio::io_context ctx;
  auto out = run_bounded(ctx, []() -> asio::awaitable<std::pair<std::string, bool>> {
    auto ex = co_await asio::this_coro::executor;
    AsyncNotify go;
    go.notify();
    auto handle = spawn(ex, answer_when_told(go));
    auto first = co_await handle.wait();
    // The first wait took the result, so this one ends with an error instead of hanging or giving
    // the value again.
    auto second = co_await handle.wait();
    co_return std::pair{first.value(), second.has_value()};
  }());
  EXPECT_EQ(out.first, "done");
  EXPECT_FALSE(out.second);
}

TEST(JoinHandle, CancellingTheWaitLeavesTheTaskRunning) {
  asio::io_context ctx;
  auto out = run_bounded(ctx, []() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    AsyncNotify go;
    auto handle = spawn(ex, answer_when_told(go));
    // A raced wait that loses...
    auto lost = co_await race_of(handle.finished(), yield_a_few());
    EXPECT_EQ(lost.index, 1u);
    // ...and a wait cancelled through the token...
    CancellationToken token;
    token.cancel();
    // The token is already cancelled, so the race ends without a value. The abandoned wait must
    // not take the task's result, because the last wait below still needs it.
    auto cancelled = co_await race_cancel(token, handle.wait());
    EXPECT_FALSE(cancelled.has_value());
    // The gate has not been opened, so a finished task here could only mean that one of the lost
    // waits had ended it.
    EXPECT_FALSE(handle.is_finished());
    // ...leave the task alive: it still finishes with its result.
    go.notify();
    auto result = co_await handle.wait();
    co_return result.value();
  }());
  EXPECT_EQ(out, "done");
}

TEST(JoinHandle, AbortEndsTheTaskAsAborted) {
  asio::io_context ctx;
  auto kind = run_bounded(ctx, []() -> asio::awaitable<JoinError::Kind> {
    auto ex = co_await asio::this_coro::executor;
    // No one else holds this notifier, so the task can end only through the abort.
    auto handle = spawn(ex, answer_when_told(AsyncNotify{}));
    // Gives the task turns to start and suspend at the gate, so the abort meets a waiting task and
    // not one that has yet to begin.
    co_await yield_a_few(2);
    handle.abort();
    auto result = co_await handle.wait();
    co_return result.error().kind;
  }());
  EXPECT_EQ(kind, JoinError::Kind::aborted);
}

asio::awaitable<int> throw_in_task() {
  // Suspends once so that the exception is thrown from a resumed task, not during its first step.
  co_await yield_a_few(1);
  throw std::runtime_error("tool panicked");
}

TEST(JoinHandle, ATaskExceptionIsAFailureCarryingIt) {
  asio::io_context ctx;
  auto message = run_bounded(ctx, []() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto handle = spawn(ex, throw_in_task());
    auto result = co_await handle.wait();
    EXPECT_EQ(result.error().kind, JoinError::Kind::failed);
    // The error carries an exception_ptr; rethrowing it is the way to get at the original type and
    // message.
    try {
      std::rethrow_exception(result.error().error);
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string();
  }());
  EXPECT_EQ(message, "tool panicked");
}

// The yields keep the task unfinished while its handle is dropped. If dropping aborted it, the
// counter would stay at 0 and the polling loop in the test would not end by itself.
asio::awaitable<void> bump_later(std::shared_ptr<std::atomic<int>> counter) {
  co_await yield_a_few(3);
  ++*counter;
}

TEST(JoinHandle, DroppingTheHandleDetachesTheTask) {
  asio::io_context ctx;
  auto counter = std::make_shared<std::atomic<int>>(0);
  run_bounded(ctx, [](std::shared_ptr<std::atomic<int>> counter) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    { auto dropped = spawn(ex, bump_later(counter)); }
    while (counter->load() == 0) co_await yield_a_few(1);
  }(counter));
  EXPECT_EQ(counter->load(), 1);
}

}  // namespace
}  // namespace mirvak::kernel::async
