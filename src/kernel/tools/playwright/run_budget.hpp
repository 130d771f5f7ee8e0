// The time of one playwright_test call: the requested time-out covers every step of the protocol,
// each step getting what is left of it (at most its own cap), so the tool runtime's limit, the
// time-out and its clean-up allowance, holds the whole call.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace mirvak::kernel::tools::playwright {

class RunBudget {
 public:
  RunBudget(std::chrono::steady_clock::time_point started, std::uint64_t timeout_secs)
      : deadline_(started + std::chrono::seconds(timeout_secs)) {}

  /// Whole seconds left, at most `cap`; at least one, so a step that starts late still runs and is
  /// then reported as timed out.
  [[nodiscard]] std::uint64_t seconds_for(std::uint64_t cap) const {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline_ - std::chrono::steady_clock::now());
    const std::uint64_t whole = left.count() < 1 ? 1 : static_cast<std::uint64_t>(left.count());
    return std::min(cap, whole);
  }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace mirvak::kernel::tools::playwright
