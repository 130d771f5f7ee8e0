// The command line bash runs: screened, confined and recorded as acceptance protection and
// evidence capture require.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "kernel/model/tool_context.hpp"
#include "kernel/tools/bash.hpp"
#include "kernel/tools/pathutil.hpp"

namespace mirvak::kernel::tools::acceptance {

/// With protection and capture off: `shell_command_line(command)`, nothing else happens.
///
/// Protection on (MIRVAK_PROTECTED_ACCEPTANCE=1): a command naming a protected marker is refused
/// with the protected-asset message, the allowed acceptance run included (the hidden suite is not run
/// from inside a session); every other command is confined with ".mirvak/acceptance" and
/// ".mirvak/acceptance-results/artifacts" hidden. Capture configured: a signed manifest is recorded,
/// then the capture folder is hidden as well. Confinement that cannot be had fails the call
/// ("confinement unavailable: {}") before anything is created or recorded, and so does a protected
/// folder that is not where it was; a command is never run unconfined while either regime is on.
[[nodiscard]] boost::asio::awaitable<ToolExpected<CommandLine>> guarded_command_line(std::string command,
                                                                                     model::ToolContext context);

}  // namespace mirvak::kernel::tools::acceptance
