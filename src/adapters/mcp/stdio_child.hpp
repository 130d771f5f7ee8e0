// A long-lived child spoken to over its standard streams: the process runner runs children to
// their end, while an MCP server stays up between requests.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

#include "kernel/util/fd.hpp"

namespace mirvak::adapters::mcp {

/// The child in a process group of its own, its standard input a stream socket (writes to a dead
/// child fail with an error instead of raising SIGPIPE), its standard output a pipe and its
/// standard error the null device, and no other descriptor of this process. Dropping the handle
/// kills the child's whole tree and reaps it.
class StdioChild {
 public:
  /// Starts `program` (an absolute path) with `args` in `cwd`, with this process's environment.
  /// The error is the errno of the failed step.
  [[nodiscard]] static std::expected<StdioChild, int> spawn(const std::string& program,
                                                            const std::vector<std::string>& args,
                                                            const std::string& cwd);

  StdioChild(StdioChild&& other) noexcept;
  StdioChild& operator=(StdioChild&& other) noexcept;
  StdioChild(const StdioChild&) = delete;
  StdioChild& operator=(const StdioChild&) = delete;
  ~StdioChild();

  [[nodiscard]] pid_t pid() const { return pid_; }
  /// Write end of the child's standard input; -1 when absent.
  [[nodiscard]] int stdin_fd() const { return stdin_.get(); }
  /// Read end of the child's standard output; -1 when absent.
  [[nodiscard]] int stdout_fd() const { return stdout_.get(); }

  /// Whether the child has ended, asked without waiting (and reaping it when it has). The error
  /// is the errno of the failed inquiry.
  [[nodiscard]] std::expected<bool, int> exited();

 private:
  StdioChild(pid_t pid, kernel::util::Fd in, kernel::util::Fd out)
      : pid_(pid), stdin_(std::move(in)), stdout_(std::move(out)) {}
  void kill_and_reap();

  pid_t pid_ = 0;
  bool reaped_ = false;
  kernel::util::Fd stdin_;
  kernel::util::Fd stdout_;
};

}  // namespace mirvak::adapters::mcp
