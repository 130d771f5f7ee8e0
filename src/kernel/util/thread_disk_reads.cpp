// The calling thread's block input count.
#include "kernel/util/thread_disk_reads.hpp"

#include <sys/resource.h>

namespace mirvak::kernel::util {

ThreadDiskReads thread_disk_reads() {
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return {};
  return {static_cast<std::uint64_t>(usage.ru_inblock), static_cast<std::uint64_t>(usage.ru_majflt)};
}

}  // namespace mirvak::kernel::util
