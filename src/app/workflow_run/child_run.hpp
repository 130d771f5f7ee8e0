// Synchronous children of a workflow run (git, scaffold checks): started through the process runner's
// start path (own process group, parent-death signal, nothing inherited but the three streams).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/error/error.hpp"

namespace mirvak::app::workflow_run {

struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  std::map<std::string, std::string> env_set;  ///< set in the child
  std::vector<std::string> env_unset;          ///< removed from the child
  /// Written to the child's standard input, which is then closed; none: the null device.
  std::optional<std::string> stdin_bytes;
  /// Bytes kept of each output stream; the rest is read and dropped.
  std::size_t keep_bytes = static_cast<std::size_t>(-1);
  /// Past this time the child's whole process group is killed and the result is marked timed out.
  std::optional<std::chrono::milliseconds> limit;
  /// Asked every 100 ms while the child runs; once it says so the child's whole process group is
  /// killed and the result is marked stopped (the run it belongs to was stopped).
  std::function<bool()> stop;
  /// What the child leaves running (its group, and what left its tree since it started) is ended before
  /// the run returns, so that nothing of one program runs on beside the next.
  bool end_left_behind = false;
};

struct ChildResult {
  std::string stdout_bytes;
  std::string stderr_bytes;
  /// The exit code, or none when a signal ended the child.
  std::optional<int> exit_code;
  /// The limit struck (the child was killed).
  bool timed_out = false;
  /// `stop` said so (the child was killed).
  bool stopped = false;
};

/// The environment the child gets: this process's with `env_unset` removed and `env_set` applied.
[[nodiscard]] std::vector<std::string> child_environment(const ChildCommand& command);

/// Runs the child to its end, collecting all of both streams. Fails with the cause text only when the
/// child cannot be started, fed or waited for.
[[nodiscard]] std::expected<ChildResult, Error> run_child_to_end(const ChildCommand& command);

}  // namespace mirvak::app::workflow_run
