// How much the calling thread has read from a disk.
#pragma once

#include <cstdint>

namespace mirvak::kernel::util {

/// The blocks the calling thread had read from a disk for it (not those found in memory), as the system
/// counts them; 0 when that cannot be read.
[[nodiscard]] std::uint64_t thread_disk_reads();

}  // namespace mirvak::kernel::util
