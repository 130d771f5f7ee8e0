// Runs the built mirvak binary as a child process and collects what it printed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::e2e {

struct ProgramResult {
  int exit_code = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
  /// The child's peak resident set size in KiB, as the kernel reports it at its end.
  long peak_rss_kib = 0;
};

struct ProgramOptions {
  std::string cwd;                                   // empty: inherit
  std::map<std::string, std::string> env_overrides;  // set in the child's environment
  std::vector<std::string> env_removed;
  std::string stdin_text;
  /// Further input, written once its condition holds (polled in order, after `stdin_text`); standard
  /// input stays open until the last of them is written.
  std::vector<std::pair<std::function<bool()>, std::string>> stdin_later;
  int timeout_seconds = 60;
  /// Polled while the program runs; the first time it returns true the program gets one
  /// `interrupt_signal`.
  std::function<bool()> interrupt_when;
  /// RLIMIT_AS of the child, so a runaway allocation fails the test instead of exhausting the machine.
  std::optional<std::uint64_t> address_space_limit;
  /// RLIMIT_FSIZE of the child (its SIGXFSZ left at the default, as a shell leaves it): no file it
  /// writes can grow past this many bytes.
  std::optional<std::uint64_t> file_size_limit;
  int interrupt_signal = 2;  // SIGINT
  /// Polled after that signal; the first time it returns true the program gets the signal again.
  std::function<bool()> interrupt_again_when;
  /// Runs the program as this user and group (no supplementary groups); the test must be root.
  std::optional<unsigned> run_as_id;
  /// Given each piece of standard error as it arrives (on the thread that runs the program).
  std::function<void(std::string_view)> on_err;
  /// Given each piece of standard output as it arrives, as `on_err`.
  std::function<void(std::string_view)> on_out;
};

/// Runs MIRVAK_BINARY with `args`; kills it after the time-out. A sanitizer's report in what it printed, or
/// the sanitizers' exit status, fails the running case (e2e/sanitizer_report.hpp).
ProgramResult run_program(const std::vector<std::string>& args, const ProgramOptions& opts = {});

/// Runs `binary` as run_program runs mirvak.
ProgramResult run_binary(const std::string& binary, const std::vector<std::string>& args,
                         const ProgramOptions& opts = {});

/// The process id of a running MIRVAK_BINARY whose working folder is `cwd` (found through /proc).
std::optional<int> running_program_in(const std::string& cwd);

}  // namespace mirvak::e2e
