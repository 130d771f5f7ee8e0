// File gates read through the workspace file reader, as mirvak reads every workspace file it uses.
#pragma once

#include "kernel/model/workflow/gate_file_reader.hpp"

namespace mirvak::kernel::tools {

/// Reads a gate's file as `read_workspace_file` does: a regular file inside the workspace, through no
/// link that leads out, never waiting on a FIFO, and none larger than the bound ("larger than {n}
/// bytes"). A workspace that does not open is a file that does not read.
[[nodiscard]] const model::workflow::GateFileReader& workspace_gate_files();

}  // namespace mirvak::kernel::tools
