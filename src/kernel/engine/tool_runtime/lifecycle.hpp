// The run of one started tool: the tool body as a task of its own, observed in a fixed order
// (cancellation, time-out, the run, the progress ticker) on every wake-up.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "kernel/async/clock.hpp"
#include "kernel/model/tool.hpp"
#include "kernel/async/cancellation_token.hpp"

namespace mirvak::kernel::engine::tool_runtime {

inline constexpr std::chrono::seconds kProgressPeriod{5};

namespace run_end {
/// The tool returned: its text or its error.
struct Returned {
  model::ToolResult result;
};
/// An exception escaped the tool; `message` is its text or "<non-string panic payload>".
struct Panicked {
  std::string message;
};
struct Cancelled {};
struct TimedOut {};
}  // namespace run_end

using RunEnd = std::variant<run_end::Returned, run_end::Panicked, run_end::Cancelled, run_end::TimedOut>;

/// Runs `body` until it ends, the token fires or `timeout` (zero: none) passes, measured on
/// `clock` from `start`. Every `kProgressPeriod` while it runs (missed ticks skipped, none at
/// the start) `on_progress(elapsed)` is awaited. On cancellation or time-out the body is
/// abandoned at once: it is stopped at its next wait, which drops its child processes.
[[nodiscard]] boost::asio::awaitable<RunEnd> run_tool_observed(
    boost::asio::awaitable<model::ToolResult> body, async::CancellationToken cancel,
    std::shared_ptr<async::MonotonicClock> clock, async::MonotonicTime start, std::chrono::nanoseconds timeout,
    std::function<boost::asio::awaitable<void>(std::chrono::nanoseconds)> on_progress);

/// Whole milliseconds of a duration, saturating; 0 for a negative one.
[[nodiscard]] std::uint64_t whole_millis(std::chrono::nanoseconds elapsed);

}  // namespace mirvak::kernel::engine::tool_runtime
