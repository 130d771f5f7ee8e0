/*
 * Holds one process-wide hook in an atomic, stored with release and loaded with acquire, so
 * whatever the setter wrote beforehand is visible to the thread that runs it.
 */
#include "kernel/util/memory_release.hpp"

#include <malloc.h>

#include <atomic>

namespace mirvak::kernel::util {
namespace {

std::atomic<void (*)()> releaser_{nullptr};

}  // namespace

void release_free_memory() {
  if (auto* release = releaser_.load(std::memory_order_acquire)) {
    release();
  } else {
    (void)::malloc_trim(0);
  }
}

void set_free_memory_releaser(void (*releaser)()) { releaser_.store(releaser, std::memory_order_release); }

}  // namespace mirvak::kernel::util
