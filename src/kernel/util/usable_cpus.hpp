// How many processors this process may run on.
#pragma once

#include <cstddef>

namespace mirvak::kernel::util {

/// The processors the calling thread may run on (its affinity, as `taskset` sets it); 1 when that
/// cannot be read.
[[nodiscard]] std::size_t usable_cpus();

}  // namespace mirvak::kernel::util
