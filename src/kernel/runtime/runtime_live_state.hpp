// The number of the model step a runtime session is running, and whether it was told to stop;
// shared with its handles.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "kernel/async/cancellation_token.hpp"

namespace mirvak::kernel::runtime {

/// Thread safety: the lock is held only for one copy in or out; the stop request is a token.
class RuntimeLiveState {
 public:
  [[nodiscard]] std::optional<std::uint32_t> active_turn() const {
    std::lock_guard lock(mu_);
    return active_turn_;
  }
  void set_active_turn(std::optional<std::uint32_t> turn) {
    std::lock_guard lock(mu_);
    active_turn_ = turn;
  }

  /// Set once by an interrupt and never cleared: the runtime starts nothing more and ends.
  [[nodiscard]] const async::CancellationToken& stop() const { return stop_; }

 private:
  mutable std::mutex mu_;
  std::optional<std::uint32_t> active_turn_;
  async::CancellationToken stop_;
};

}  // namespace mirvak::kernel::runtime
