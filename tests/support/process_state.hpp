// Whether a process still runs, for tests that check what outlived a run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace mirvak::test_support {

/// The text of a file under /proc; empty when it cannot be read. A process ending between the open and
/// the read makes the read fail, which a stream would throw for.
[[nodiscard]] std::string read_proc_text(const std::string& path);

/// Running, and not a zombie waiting for whoever adopted it (the container's init may reap late).
[[nodiscard]] bool pid_alive(pid_t pid);

/// Whether no process has the id any more: it ended and whoever started it reaped it.
[[nodiscard]] bool process_gone(pid_t pid);

/// Waits up to `limit` for the process to be gone (ended, reaped or a zombie); whether it is.
[[nodiscard]] bool gone_within(pid_t pid, std::chrono::milliseconds limit);

/// Waits up to `limit` for a command to write its process id and a line end into `file` (as
/// `echo $$ > file` does); the id, or nothing when the line never came.
[[nodiscard]] std::optional<pid_t> pid_written_within(const std::filesystem::path& file,
                                                      std::chrono::milliseconds limit);

}  // namespace mirvak::test_support
