// Moves a manual clock forward while a test's coroutine waits on it.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "support/bounded_run.hpp"
#include "kernel/async/clock.hpp"

namespace mirvak::kernel::engine::tool_fakes {

/// Lets the other tasks settle, then advances `clock` by one second, until `done` is set. Spawn it
/// beside the coroutine under test and set `done` when that one ends.
inline boost::asio::awaitable<void> tick_until_done(std::shared_ptr<async::ManualClock> clock,
                                                    std::shared_ptr<bool> done) {
  while (!*done) {
    auto settling = test_support::yield_a_few(16);
    co_await std::move(settling);
    if (!*done) clock->advance(std::chrono::seconds(1));
  }
}

}  // namespace mirvak::kernel::engine::tool_fakes
