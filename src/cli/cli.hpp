// The command tree: parsed values and the parser that produces them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace mirvak::cli {

using Path = std::filesystem::path;

namespace workflow {
struct Compile {
  Path file;
  std::string workflow_id;
  std::optional<Path> out;
};
struct Approve {
  Path ir;
  bool yes = false;
};
struct Verify {
  Path ir;
};
struct Diff {
  Path old_ir;
  Path new_ir;
};
struct Rebind {
  Path file;
  Path ir;
};
}  // namespace workflow
using WorkflowSub =
    std::variant<workflow::Compile, workflow::Approve, workflow::Verify, workflow::Diff, workflow::Rebind>;

namespace trajectory {
struct Export {
  std::string run_id;
  std::string workflow_id;
  std::string requirement_id;
  Path journal;
  std::optional<Path> workspace;
  std::optional<Path> home;
};
struct Verify {
  Path file;
};
}  // namespace trajectory
using TrajectorySub = std::variant<trajectory::Export, trajectory::Verify>;

namespace companion {
struct Connect {
  std::string bridge;
};
struct Revoke {
  std::string device_id;
};
struct RotateKey {};
struct Serve {
  std::optional<std::string> session_id;
};
}  // namespace companion
using CompanionSub = std::variant<companion::Connect, companion::Revoke, companion::RotateKey, companion::Serve>;

struct Run {
  std::string prompt;
};

using Command = std::variant<CompanionSub, Run, TrajectorySub, WorkflowSub>;

struct Cli {
  std::optional<Command> command;  // absent: the interactive session
};

/// What parsing asks of the process when it does not yield a `Cli`.
struct ParseExit {
  int status = 0;        // 0 for help and version, 2 for usage errors
  std::string out_text;  // printed on standard output
  std::string err_text;  // printed on standard error
};

/// Parses argv (argv[0] is the program). Returns the parsed command or what to print and the status.
std::variant<Cli, ParseExit> parse_command_line(int argc, const char* const* argv);

}  // namespace mirvak::cli
