// Running one declared scaffold check operation: exact argv (no shell), a polled time limit and
// bounded capture of both output streams on two reader threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kernel/model/workflow/gate_verdict.hpp"

namespace mirvak::app::workflow_run {

using kernel::model::workflow::GateVerdict;

/// The limit every gate that runs checks uses.
inline constexpr std::chrono::milliseconds kScaffoldCheckLimit{300'000};
/// Bytes kept of each stream.
inline constexpr std::size_t kScaffoldCheckKeptBytes = 4096;

struct ScaffoldCheck {
  std::string id;
  std::vector<std::string> argv;
  /// As declared (for messages).
  std::string declared_cwd;
  /// Where the check runs.
  std::filesystem::path cwd;
  /// The workspace whose protected folders the check must not reach; empty: `cwd`.
  std::filesystem::path workspace;
};

/// Pass for exit 0; Fail with the "exited nonzero" text for any other exit (exit=-1 after a signal);
/// Error (no verdict) when the check cannot start (a confinement that cannot be had included), be
/// observed or reaped, or runs past `limit` or until `stop` says so, either of which kills its whole
/// process group. While protection or capture is on the check runs confined like a bash command.
[[nodiscard]] GateVerdict run_scaffold_check(const ScaffoldCheck& check,
                                             std::chrono::milliseconds limit = kScaffoldCheckLimit,
                                             const std::function<bool()>& stop = {});

}  // namespace mirvak::app::workflow_run
