// A gate a scripted reply of the model server waits at, let go when the case says so and at the latest
// when the case ends, a failed assertion's early return included: a held reply never keeps the program
// waiting past its case, and the server never reads a flag its case has already destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace mirvak::test_support {

/// Thread safety: `release` and `is_released` may be called from any thread; what `released()`
/// returns may be called on the server's thread after the gate itself is gone.
class AnswerGate {
 public:
  AnswerGate() = default;
  AnswerGate(const AnswerGate&) = delete;
  AnswerGate& operator=(const AnswerGate&) = delete;
  ~AnswerGate() { release(); }

  void release() { released_->store(true); }
  [[nodiscard]] bool is_released() const { return released_->load(); }
  /// What `SseStream::hold_until` and `Reply::held_until` wait on.
  [[nodiscard]] std::function<bool()> released() const {
    return [released = released_] { return released->load(); };
  }

 private:
  std::shared_ptr<std::atomic<bool>> released_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace mirvak::test_support
