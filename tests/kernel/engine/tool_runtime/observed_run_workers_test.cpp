// Observed tool runs on the program's own scheduler (four workers), stopped at every moment around the
// tool's end: by the session's cancellation token, as an interrupt stops a turn, and by dropping the
// turn, as a stopping host drops a hosted session. Each turn must end the one way its stop allows, and
// nothing may touch what a finished tool or turn left behind (the sanitizer build checks the latter).
#include "kernel/engine/tool_runtime/lifecycle.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <future>

#include "kernel/async/join_handle.hpp"
#include "kernel/async/scheduler.hpp"
#include "support/bounded_run.hpp"

namespace mirvak::kernel::engine::tool_runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A tool that ends after a few hand-offs of its worker.
asio::awaitable<model::ToolResult> brief_tool(int steps) {
  auto settling = test_support::yield_a_few(steps);
  co_await std::move(settling);
  co_return model::ToolResult(std::to_string(steps));
}

// One turn running one tool: 0 returned, 1 cancelled, 2 otherwise.
asio::awaitable<int> turn_with_tool(async::CancellationToken token, std::shared_ptr<async::MonotonicClock> clock,
                                    int steps) {
  auto observing = run_tool_observed(brief_tool(steps), token, clock, clock->now(), 0ns,
                                     [](std::chrono::nanoseconds) -> asio::awaitable<void> { co_return; });
  const RunEnd end = co_await std::move(observing);
  if (const auto* returned = std::get_if<run_end::Returned>(&end)) {
    co_return returned->result&& * returned->result == std::to_string(steps) ? 0 : 2;
  }
  co_return std::holds_alternative<run_end::Cancelled>(end) ? 1 : 2;
}

struct Tally {
  int rounds = 0;
  int returned = 0;
  int cancelled = 0;
  int dropped = 0;
  int wrong = 0;
};

asio::awaitable<Tally> stop_turns_around_their_tools(std::shared_ptr<async::MonotonicClock> clock, int rounds) {
  auto ex = co_await asio::this_coro::executor;
  Tally tally;
  for (int round = 0; round < rounds; ++round) {
    async::CancellationToken token;
    const int steps = round % 16;
    auto turn = async::spawn(ex, turn_with_tool(token, clock, steps));
    auto settling = test_support::yield_a_few(round % 11);
    co_await std::move(settling);
    // Rows of stops: the token (an interrupt), an abort (the turn dropped), both, or none.
    const int stop = round % 4;
    if (stop == 1 || stop == 3) token.cancel();
    if (stop == 2 || stop == 3) turn.abort();
    auto ending = turn.wait();
    auto result = co_await std::move(ending);
    ++tally.rounds;
    if (!result) {
      // Only an abort may end the turn without a value.
      if (result.error().kind == async::JoinError::Kind::aborted && stop >= 2) {
        ++tally.dropped;
      } else {
        ++tally.wrong;
      }
    } else if (*result == 0) {
      ++tally.returned;
    } else if (*result == 1 && stop != 0 && stop != 2) {
      ++tally.cancelled;
    } else {
      ++tally.wrong;
    }
  }
  co_return tally;
}

TEST(ObservedToolRunOnFourWorkers, ToolsEndingWhileTheirTurnIsInterruptedOrDropped) {
  async::Scheduler scheduler;
  auto clock = async::make_steady_clock();
  constexpr int kRounds = 3000;
  auto future = asio::co_spawn(scheduler.executor(), stop_turns_around_their_tools(clock, kRounds), asio::use_future);
  ASSERT_EQ(future.wait_for(120s), std::future_status::ready) << "a turn never ended";
  const Tally tally = future.get();
  EXPECT_EQ(tally.rounds, kRounds);
  EXPECT_EQ(tally.wrong, 0) << tally.returned << " returned, " << tally.cancelled << " cancelled, " << tally.dropped
                            << " dropped";
  // Every kind of ending happened, so every moment was reached.
  EXPECT_GT(tally.returned, 0);
  EXPECT_GT(tally.cancelled, 0);
  EXPECT_GT(tally.dropped, 0);
  scheduler.shutdown();
}

}  // namespace
}  // namespace mirvak::kernel::engine::tool_runtime
