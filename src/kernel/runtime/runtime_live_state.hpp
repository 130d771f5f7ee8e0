// The number of the model step a runtime session is running, and whether it was told to stop;
// shared with its handles.
#pragma once

#include <atomic>
#include <cstddef>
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

  /// Held while a steer is taken for the running step, and while a step takes its last look for
  /// steers and moves on: a steer is then either applied by the turn or seen to come too late.
  [[nodiscard]] std::unique_lock<std::mutex> hold_steps() const { return std::unique_lock(steps_mu_); }
  /// The first step of the running turn: a steer typed for any of its steps steers it.
  [[nodiscard]] std::uint32_t turn_first_step() const {
    std::lock_guard lock(mu_);
    return turn_first_step_;
  }
  void set_turn_first_step(std::uint32_t step) {
    std::lock_guard lock(mu_);
    turn_first_step_ = step;
  }

  /// An intent is offered on the channel (counted before it can be taken); `withdrawn` when the offer failed.
  void intent_offered() { offered_.fetch_add(1); }
  void intent_withdrawn() { offered_.fetch_sub(1); }
  /// The runtime's backlog as of its last look, published between its steps: the intents it has taken
  /// and applied, and whether a turn, a side answer or a prompt it holds is still to come.
  void publish_backlog(std::uint64_t taken, std::size_t prompts_held, bool working) {
    std::lock_guard lock(mu_);
    taken_ = taken;
    prompts_held_ = prompts_held;
    working_ = working;
  }
  /// An intent offered is not applied yet, or a prompt waits for its turn.
  [[nodiscard]] bool prompts_ahead() const {
    std::lock_guard lock(mu_);
    return offered_.load() != taken_ || prompts_held_ > 0;
  }
  /// The prompts the runtime holds for turns still to start, as of its last look.
  [[nodiscard]] std::size_t prompts_held() const {
    std::lock_guard lock(mu_);
    return prompts_held_;
  }
  /// Nothing offered is left to apply, and nothing runs or waits to run.
  [[nodiscard]] bool settled() const {
    std::lock_guard lock(mu_);
    return offered_.load() == taken_ && prompts_held_ == 0 && !working_ && !active_turn_;
  }

  /// The runtime task has ended: nothing offered from now on is applied.
  void mark_ended() {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  [[nodiscard]] bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

  /// Set once by an interrupt and never cleared: the runtime starts nothing more and ends.
  [[nodiscard]] const async::CancellationToken& stop() const { return stop_; }

 private:
  mutable std::mutex mu_;
  mutable std::mutex steps_mu_;
  std::optional<std::uint32_t> active_turn_;
  std::uint32_t turn_first_step_ = 0;
  std::atomic<std::uint64_t> offered_{0};
  std::uint64_t taken_ = 0;
  std::size_t prompts_held_ = 0;
  bool working_ = false;
  bool ended_ = false;
  async::CancellationToken stop_;
};

}  // namespace mirvak::kernel::runtime
