// How often the calling thread has waited.
#pragma once

#include <cstdint>

namespace mirvak::kernel::util {

/// The times the calling thread gave up its processor to wait (for the disk, a lock, a sleep), as the
/// system counts them; 0 when that cannot be read.
[[nodiscard]] std::uint64_t thread_waits();

}  // namespace mirvak::kernel::util
