// Starting one child of the process runner with everything it must not inherit taken away.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <vector>

namespace mirvak::adapters::detail {

/// Standard input from the null device, or this process's own.
inline constexpr int kNullStdin = -1;
inline constexpr int kInheritStdin = -2;

struct ChildStart {
  std::string program;            ///< a name without "/" is looked up in PATH, as execvp does
  std::vector<std::string> args;  ///< after the program name
  std::string cwd;                ///< empty: this process's
  std::vector<std::string> env;   ///< "NAME=value", the whole environment
  int stdin_fd = kNullStdin;      ///< a descriptor, `kNullStdin` or `kInheritStdin`
  int stdout_fd = -1;
  int stderr_fd = -1;
};

/// Starts the child and returns its id, or the errno of the step that failed (the working folder,
/// the program). In the child, before the program runs: a session and process group of its own
/// without a controlling terminal,
/// PR_SET_PDEATHSIG(SIGKILL), the child subreaper of its own descendants, default handling of every signal with none blocked, the three
/// standard streams as given and every other descriptor closed. The child is noted as a direct
/// child (owned_processes.hpp); the caller forgets it once it has waited for it.
[[nodiscard]] std::expected<pid_t, int> start_child(const ChildStart& start);

}  // namespace mirvak::adapters::detail
