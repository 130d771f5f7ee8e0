// Registers the built-in tools (bash, playwright_test, read_file, write_file, edit, grep, glob, list_dir, the goal
// tools, the task tools and agent_run) as factories of the default tool set.
#pragma once

namespace mirvak::kernel::tools {

/// Sets the default-registry factories of the built-in tools; idempotent and thread-safe.
/// Call it before building a session's registry.
void register_workspace_tools();

}  // namespace mirvak::kernel::tools
