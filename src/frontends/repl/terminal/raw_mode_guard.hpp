// Raw terminal input for the REPL, held by a guard that also keeps a per-process marker file.
#pragma once

#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace mirvak::frontends::repl {

/// The descriptors raw mode acts on: input modes on `input`, the terminal check on `output`.
struct TerminalFds {
  int input = STDIN_FILENO;
  int output = STDOUT_FILENO;
};

/// "mirvak" in XDG_RUNTIME_DIR, else ".mirvak/run" in HOME; fails with "no XDG_RUNTIME_DIR or
/// HOME for raw-mode marker directory" when neither is set (an empty value counts as unset).
[[nodiscard]] std::expected<std::filesystem::path, std::string> raw_mode_marker_dir();

/// The marker's JSON: pid, tty_dev (empty), started_at_ms and the nonce (the pid as 8 and the
/// start as 16 lower-case hexadecimal digits).
[[nodiscard]] std::string raw_mode_marker_json(std::uint32_t pid, std::uint64_t started_at_ms);

/// Lists the marker folder; the entries are neither read nor changed, and a failure is ignored.
void recover_stale(const std::filesystem::path& dir);

/// While it lives the terminal is in raw mode: no echo, no line editing, no signal keys, bytes as
/// typed, and bracketed paste is on ("\x1b[?2004h"), so a pasted block arrives between brackets
/// instead of as typed keys. Output post-processing stays on, so "\n" still returns the carriage.
///
/// Thread safety: owned by one session; moved, never shared.
class RawModeGuard {
 public:
  /// Checks that `output` is a terminal ("NO_FLICKER raw mode requires a TTY; stdout is not a
  /// terminal"), switches `input` to raw mode and writes the marker file; when the marker cannot
  /// be written the terminal is restored and the write error returned.
  [[nodiscard]] static std::expected<RawModeGuard, std::string> enable(TerminalFds fds = {});

  RawModeGuard(RawModeGuard&& other) noexcept;
  RawModeGuard& operator=(RawModeGuard&&) = delete;
  RawModeGuard(const RawModeGuard&) = delete;
  RawModeGuard& operator=(const RawModeGuard&) = delete;
  /// Turns bracketed paste off, restores the terminal and deletes the marker; failures are ignored.
  ~RawModeGuard();

  [[nodiscard]] const std::filesystem::path& marker_path() const { return marker_; }

 private:
  RawModeGuard(TerminalFds fds, const termios& saved, std::filesystem::path marker)
      : input_fd_(fds.input), output_fd_(fds.output), saved_(saved), marker_(std::move(marker)), active_(true) {}

  int input_fd_ = -1;
  int output_fd_ = -1;
  termios saved_{};
  std::filesystem::path marker_;
  bool active_ = false;
};

/// What the guard of this process would do when dropped, done now from any thread, for a process
/// that ends at once (a second termination request): bracketed paste off, the terminal's modes as
/// they were, the marker deleted. The guard, when it is dropped later, does nothing more. False, and
/// nothing done, when no guard is active.
bool restore_terminal_now();

}  // namespace mirvak::frontends::repl
