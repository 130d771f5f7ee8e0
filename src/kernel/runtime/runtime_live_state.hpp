// The number of the model step a runtime session is running, shared with its handles.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace mirvak::kernel::runtime {

/// Thread safety: the lock is held only for one copy in or out.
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

 private:
  mutable std::mutex mu_;
  std::optional<std::uint32_t> active_turn_;
};

}  // namespace mirvak::kernel::runtime
