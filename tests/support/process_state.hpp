// Whether a process still runs, for tests that check what outlived a run.
#pragma once

#include <sys/types.h>

namespace mirvak::test_support {

/// Running, and not a zombie waiting for whoever adopted it (the container's init may reap late).
[[nodiscard]] bool pid_alive(pid_t pid);

}  // namespace mirvak::test_support
