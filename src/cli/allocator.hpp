// The allocator's settings for the program and the benchmarks that stand for it (mimalloc; the
// sanitizer builds bring their own allocator and leave these out).
#pragma once

#ifdef MIRVAK_MIMALLOC
#include <mimalloc.h>

#include <cstdlib>
#endif

#include "kernel/util/memory_release.hpp"

namespace mirvak::cli {

/// Large OS pages (transparent huge pages where the system offers them on request). On a virtual
/// machine every first touch of a 4 KiB page is a costly fault: a resumed journal of 100,000 entries
/// touched about 40,000 of them, and its resume took 1.9 s instead of 0.8 s. A one-turn run's peak
/// memory grows by about 2 MiB. MIMALLOC_LARGE_OS_PAGES in the environment still decides. Called
/// first thing in `main`, so that the memory taken after it comes in large pages.
///
/// Freed pages go back to the system only after a second unused, not after the allocator's default
/// 25 ms: a model's stream is handled in bursts 32 ms apart, and each burst otherwise faulted in
/// again the pages the last one had just given back (about 40 `madvise` calls and 500 more page
/// faults for 2,000 tokens, a tenth of the run's CPU). MIMALLOC_DECOMMIT_DELAY (or its older name
/// MIMALLOC_RESET_DELAY) in the environment still decides.
///
/// A release of free memory (after a resume) gives the freed pages back at once: the delay is for a
/// stream's bursts, and an idle prompt would otherwise keep them until the allocator next looks.
inline void tune_allocator() {
#ifdef MIRVAK_MIMALLOC
  kernel::util::set_free_memory_releaser([] {
    const long delay = mi_option_get(mi_option_decommit_delay);
    mi_option_set(mi_option_decommit_delay, 0);
    mi_collect(true);
    mi_option_set(mi_option_decommit_delay, delay);
  });
  if (std::getenv("MIMALLOC_LARGE_OS_PAGES") == nullptr) mi_option_set(mi_option_large_os_pages, 1);
  if (std::getenv("MIMALLOC_DECOMMIT_DELAY") == nullptr && std::getenv("MIMALLOC_RESET_DELAY") == nullptr) {
    mi_option_set(mi_option_decommit_delay, 1000);
  }
#endif
}

}  // namespace mirvak::cli
