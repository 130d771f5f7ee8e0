// The calling thread's processor affinity.
#include "kernel/util/usable_cpus.hpp"

#include <sched.h>

namespace mirvak::kernel::util {

std::size_t usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

}  // namespace mirvak::kernel::util
