// How much the calling thread has read from a disk.
#pragma once

#include <cstdint>

namespace mirvak::kernel::util {

/// The blocks the calling thread had read from a disk for it (not those found in memory), and the page
/// faults among those reads (pages of the program itself, or of a mapped file, brought in as they were
/// touched), as the system counts them; 0 when that cannot be read.
struct ThreadDiskReads {
  std::uint64_t blocks = 0;
  std::uint64_t page_faults = 0;

  bool operator==(const ThreadDiskReads&) const = default;
};

[[nodiscard]] ThreadDiskReads thread_disk_reads();

}  // namespace mirvak::kernel::util
