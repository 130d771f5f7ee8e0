// AsyncProcessRunner: runs child programs in process groups of their own, with a time limit,
// bounded output and clean-up of what a session's commands left running.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "adapters/process_tree.hpp"
#include "kernel/ports/port_errors.hpp"
#include "kernel/ports/subprocess_runner.hpp"

namespace mirvak::adapters {

/// What the child reads as standard input.
enum class ChildStdin { Null, Piped, Inherit };

/// One run, as the subprocess port hands it over.
struct ChildRequest {
  std::string program;
  std::vector<std::string> args;
  std::string cwd;
  std::map<std::string, std::string> env;           ///< set in the child
  std::vector<std::string> env_remove;              ///< removed from the child, after `env`
  std::optional<std::string> session_id;            ///< key for processes left running
  std::optional<std::chrono::nanoseconds> timeout;  ///< absent: 300 seconds
  bool kill_on_drop = false;
  ChildStdin stdin_mode = ChildStdin::Null;
};

struct ChildOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  std::optional<int> exit_code;  ///< absent after a signal and after every time-out
  bool timed_out = false;
};

/// Background children are stopped when the session ends, on Linux by these means (the whole rule
/// is in owned_processes.hpp): each child leads its own process group, dies with mirvak
/// (PR_SET_PDEATHSIG), inherits no descriptor above 2 and keeps what leaves its tree while it runs;
/// what a child that ended left by setsid or a double fork is reparented to mirvak, its subreaper, and
/// `cleanup` ends it by the session named in its environment or by its start since the session's
/// first command, whatever session it names;
/// `kill_owned_processes` ends every tree still owned on the way out.
///
/// Thread safety: shared by every tool of a session; runs may overlap. The registry mutex is held
/// only to add or take scopes, never while waiting or signalling.
class AsyncProcessRunner final : public kernel::ports::SubprocessRunner {
 public:
  struct Options {
    std::chrono::nanoseconds default_timeout = std::chrono::seconds(300);
    std::chrono::nanoseconds term_grace = std::chrono::seconds(2);
    std::chrono::nanoseconds pump_join = std::chrono::milliseconds(250);
    std::chrono::nanoseconds cleanup_grace = std::chrono::milliseconds(100);
    /// Bytes kept of each output stream; the rest is read and dropped so the child never blocks.
    std::size_t max_output_bytes = 16 * 1024 * 1024;
  };

  AsyncProcessRunner();
  explicit AsyncProcessRunner(Options options);

  /// Runs one child to its end. `Spawn` ("{program}: {cause}") when it cannot start, `Io`
  /// ("wait: {}") when waiting fails; a time-out is reported through `timed_out`.
  [[nodiscard]] boost::asio::awaitable<std::expected<ChildOutput, kernel::ports::SubprocessError>> run_child(
      ChildRequest request);

  /// Ends the processes that runs under `session_id` left running, and the adopted orphans that name the
  /// session or name none and started since its first command: SIGTERM, a short grace, then SIGKILL to
  /// what is still alive, and returns once all of it has ended (or a few seconds passed). Never fails.
  [[nodiscard]] boost::asio::awaitable<void> cleanup_session(std::string session_id);

  /// The port's run: standard input the null device; GIT_EDITOR, EDITOR and VISUAL set to `false`,
  /// GIT_TERMINAL_PROMPT to 0, PAGER and GIT_PAGER to `cat`, then the request's environment changes
  /// applied in order (a value sets, none removes); the child killed if the run is abandoned.
  [[nodiscard]] boost::asio::awaitable<std::expected<kernel::ports::RunOutcome, kernel::ports::SubprocessError>> run(
      kernel::ports::RunRequest request) override;
  [[nodiscard]] boost::asio::awaitable<void> cleanup(std::string session_id) override;

  /// The scopes registered under a key (for tests and diagnostics).
  [[nodiscard]] std::size_t registered_scopes(const std::string& session_id) const;

 private:
  Options options_;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<ProcessScope>> registry_;
  /// When each session's first command since its last clean-up started (ticks since boot).
  std::map<std::string, std::uint64_t> first_started_;
};

}  // namespace mirvak::adapters
