// The room's system-call filter: the kernel's key management refused. Keyrings belong to the
// session and the user, not to a mount, pid or user namespace, so a confined command would
// otherwise read and change the keys of the user's session and user keyrings.
#pragma once

#include <optional>
#include <string>

#include "kernel/tools/pathutil.hpp"

namespace mirvak::kernel::tools::acceptance {

/// The filter as bubblewrap loads it (a classic BPF program for seccomp): add_key, request_key and
/// keyctl fail with EPERM in every system-call table this machine runs; everything else is allowed.
/// None on an architecture whose tables are not known here.
[[nodiscard]] std::optional<std::string> key_filter_program();

/// The filter in a private file of mirvak's canonical home `home`, where nothing confined can write
/// ("{home}/room-filter-{digest}.bpf"), written when it is missing or differs. Errors, not
/// executed: "confinement unavailable: {cause}".
[[nodiscard]] ToolExpected<std::string> key_filter_file(const std::string& home);

}  // namespace mirvak::kernel::tools::acceptance
