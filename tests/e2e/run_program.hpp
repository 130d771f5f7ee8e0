// Runs the built mirvak binary as a child process and collects what it printed.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace mirvak::e2e {

struct ProgramResult {
  int exit_code = -1;  // 128 + signal when killed by a signal
  std::string out;
  std::string err;
};

struct ProgramOptions {
  std::string cwd;                                  // empty: inherit
  std::map<std::string, std::string> env_overrides;  // set in the child's environment
  std::vector<std::string> env_removed;
  std::string stdin_text;
  int timeout_seconds = 60;
  /// Polled while the program runs; the first time it returns true the program gets one SIGINT.
  std::function<bool()> interrupt_when;
  /// The signal `interrupt_when` sends.
  int interrupt_signal = 2;  // SIGINT
};

/// Runs MIRVAK_BINARY with `args`; kills it after the time-out.
ProgramResult run_program(const std::vector<std::string>& args, const ProgramOptions& opts = {});

}  // namespace mirvak::e2e
