// The calling thread's voluntary context switches.
#include "kernel/util/thread_waits.hpp"

#include <sys/resource.h>

namespace mirvak::kernel::util {

std::uint64_t thread_waits() {
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_nvcsw);
}

}  // namespace mirvak::kernel::util
