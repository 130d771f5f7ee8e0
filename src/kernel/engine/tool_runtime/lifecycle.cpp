// The observed tool run.
#include "kernel/engine/tool_runtime/lifecycle.hpp"

#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "kernel/async/join_handle.hpp"
#include "kernel/async/race.hpp"

namespace mirvak::kernel::engine::tool_runtime {

namespace asio = boost::asio;

namespace {

// Runs a tool body as its own task while a loop watches it, and reports how the run ended. Each
// pass checks cancellation, deadline, completion and progress in that order, then sleeps until one
// of them may have changed. Exceptions that escape the body become text, so they end up in the
// result instead of propagating to the caller.
std::string panic_message(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const char* text) {
    return text;
  } catch (const std::string& text) {
    return text;
  } catch (...) {
    return "<non-string panic payload>";
  }
}

}  // namespace

// Splits off whole seconds before scaling, with guards that saturate instead of wrapping. For
// 1,234,567,890 ns, 1 s gives 1000 and the remaining 234,567,890 ns gives 234, so the result is
// 1234; fractions of a millisecond are dropped.
std::uint64_t whole_millis(std::chrono::nanoseconds elapsed) {
  if (elapsed.count() <= 0) return 0;
  const auto secs = static_cast<std::uint64_t>(elapsed.count() / 1'000'000'000);
  const auto nanos = static_cast<std::uint64_t>(elapsed.count() % 1'000'000'000);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (secs > kMax / 1000) return kMax;
  const std::uint64_t ms = secs * 1000;
  const std::uint64_t extra = nanos / 1'000'000;
  return ms > kMax - extra ? kMax : ms + extra;
}

asio::awaitable<RunEnd> run_tool_observed(asio::awaitable<model::ToolResult> body, async::CancellationToken cancel,
                                          std::shared_ptr<async::MonotonicClock> clock, async::MonotonicTime start,
                                          std::chrono::nanoseconds timeout,
                                          std::function<asio::awaitable<void>(std::chrono::nanoseconds)> on_progress) {
  const auto executor = co_await asio::this_coro::executor;
  // Only observers are raced: the body is a task of its own, so a tick never disturbs it.
  auto run = async::spawn(executor, std::move(body));
  // Whatever ends this frame early (the turn dropped) abandons the tool with it.
  struct AbortOnExit {
    // Refers to `run`, which is declared earlier and therefore destroyed later, so the handle is
    // still valid when the destructor uses it.
    async::JoinHandle<model::ToolResult>& handle;
    ~AbortOnExit() {
      // The cancelled and timed-out returns below rely on this to stop the body; a finished run is
      // left alone.
      if (!handle.is_finished()) handle.abort();
    }
  } abort_on_exit{run};

  // A zero or negative timeout means no deadline; the maximum time point is then just a filler
  // that is not waited on.
  const bool has_deadline = timeout.count() > 0;
  const async::MonotonicTime deadline = has_deadline
                                            ? start + std::chrono::duration_cast<async::MonotonicDuration>(timeout)
                                            : async::MonotonicTime::max();
  async::MonotonicTime next_tick = start + kProgressPeriod;

  while (true) {
    if (cancel.is_cancelled()) co_return run_end::Cancelled{};
    // Tested before completion, so a result that is ready once the deadline has passed still
    // counts as a time-out.
    if (has_deadline && clock->now() >= deadline) co_return run_end::TimedOut{};
    if (run.is_finished()) {
      auto taken = run.try_take();
      if (taken && taken->has_value()) co_return run_end::Returned{std::move(**taken)};
      // The exception pointer must be non-null, since rethrowing a null one is undefined. An
      // ending without an exception gets the fixed text below.
      if (taken && taken->error().error) co_return run_end::Panicked{panic_message(taken->error().error)};
      co_return run_end::Panicked{"<non-string panic payload>"};
    }
    const async::MonotonicTime now = clock->now();
    if (now >= next_tick) {
      while (next_tick <= now) next_tick += kProgressPeriod;  // missed ticks are skipped
      auto reporting = on_progress(now - start);
      co_await std::move(reporting);
      // Reporting may have taken a while, so the checks are repeated before waiting again.
      continue;
    }
    // Built afresh on each pass, because an awaitable can be awaited only once.
    std::vector<asio::awaitable<void>> observers;
    observers.push_back(cancel.cancelled());
    if (has_deadline) observers.push_back(clock->wait_until(deadline));
    observers.push_back(run.finished());
    observers.push_back(clock->wait_until(next_tick));
    auto racing = async::race(std::move(observers));
    // Which observer won is not examined; the next pass reads the actual state, which keeps the
    // order of checks fixed when several fire together.
    co_await std::move(racing);
  }
}

}  // namespace mirvak::kernel::engine::tool_runtime
