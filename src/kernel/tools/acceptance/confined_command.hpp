// The one confinement for everything mirvak starts that runs workspace code or a program the
// workspace names, while acceptance protection or evidence capture is on.
#pragma once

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

/// `line` unchanged while neither regime is on; otherwise confined like a bash command, with the
/// acceptance folders hidden under protection and the capture folder under capture. Errors, not
/// executed: a broken capture configuration, "confinement unavailable: {}", a protected folder that
/// is not where it was.
[[nodiscard]] boost::asio::awaitable<ToolExpected<CommandLine>> confined_command_line(CommandLine line,
                                                                                     model::ToolContext context);

/// The same for a caller outside the asynchronous runtime; `probe` runs the wrapper's probe once.
[[nodiscard]] ToolExpected<CommandLine> confined_command_line_with(
    CommandLine line, std::string_view workspace, const std::function<ProbeRun(const CommandLine&)>& probe);

}  // namespace mirvak::kernel::tools::acceptance
