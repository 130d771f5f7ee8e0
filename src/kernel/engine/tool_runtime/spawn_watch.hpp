// Whether a tool call started any process: a call whose every process failed to start changed nothing.
#pragma once

#include <atomic>
#include <memory>

#include "kernel/ports/subprocess_runner.hpp"

namespace mirvak::kernel::engine::tool_runtime {

/// The process runner one tool call sees: every run goes to the session's runner, and the watch
/// counts the runs that could not start (spawn or exec failure, a missing program) and those that did.
///
/// Thread safety: a call may run processes from several tasks; the counts are atomics.
class SpawnWatch final : public ports::SubprocessRunner {
 public:
  explicit SpawnWatch(std::shared_ptr<ports::SubprocessRunner> runner) : runner_(std::move(runner)) {}

  [[nodiscard]] boost::asio::awaitable<std::expected<ports::RunOutcome, ports::SubprocessError>> run(
      ports::RunRequest request) override;
  [[nodiscard]] boost::asio::awaitable<void> cleanup(std::string session_id) override;

  /// True when at least one process was asked for and none started.
  [[nodiscard]] bool nothing_started() const { return refused_.load() > 0 && started_.load() == 0; }

 private:
  std::shared_ptr<ports::SubprocessRunner> runner_;
  std::atomic<unsigned> refused_{0};
  std::atomic<unsigned> started_{0};
};

}  // namespace mirvak::kernel::engine::tool_runtime
