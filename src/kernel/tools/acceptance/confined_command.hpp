// The one confinement for everything mirvak starts that runs workspace code or a program the
// workspace names, while acceptance protection or evidence capture is on.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "kernel/model/tool_context.hpp"
#include "kernel/tools/acceptance/confinement.hpp"
#include "kernel/tools/bash.hpp"
#include "kernel/tools/pathutil.hpp"

namespace mirvak::kernel::tools::acceptance {

/// The regimes on now.
struct Regimes {
  bool protection = false;
  bool capture = false;
  [[nodiscard]] bool any() const { return protection || capture; }
};

/// Protection as MIRVAK_PROTECTED_ACCEPTANCE says and capture as the capture variables say. Errors,
/// not executed: those of a broken capture configuration.
[[nodiscard]] ToolExpected<Regimes> regimes_now();

/// Where the program is found as the process runner would find it for a child in `cwd`: a name with a
/// "/" taken from `cwd`, any other looked up on PATH. The errno of the failure otherwise.
[[nodiscard]] std::expected<std::string, int> locate_program(std::string_view program, std::string_view cwd);

/// `line` unchanged while neither regime is on; otherwise confined like a bash command, with the
/// acceptance folders hidden under protection and the capture folder under capture. The program is
/// located first, from `cwd` where the child will run, so that one that is not there fails to start
/// as it would unconfined. Errors, not executed: a broken capture configuration, "spawn: {program}:
/// {cause}", "confinement unavailable: {}", a protected folder that is not where it was.
[[nodiscard]] boost::asio::awaitable<ToolExpected<CommandLine>> confined_command_line(CommandLine line,
                                                                                      model::ToolContext context,
                                                                                      std::string cwd);

/// The same for a caller outside the asynchronous runtime; `probe` runs the wrapper's probe once.
[[nodiscard]] ToolExpected<CommandLine> confined_command_line_with(
    CommandLine line, std::string_view workspace, std::string_view cwd,
    const std::function<ProbeRun(const CommandLine&)>& probe);

}  // namespace mirvak::kernel::tools::acceptance
