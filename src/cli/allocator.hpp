// The allocator's settings for the program and the benchmarks that stand for it (mimalloc; the
// sanitizer builds bring their own allocator and leave these out).
#pragma once

#ifdef MIRVAK_MIMALLOC
#include <mimalloc.h>

#include <cstdlib>
#endif

namespace mirvak::cli {

/// Large OS pages (transparent huge pages where the system offers them on request). On a virtual
/// machine every first touch of a 4 KiB page is a costly fault: a resumed journal of 100,000 entries
/// touched about 40,000 of them, and its resume took 1.9 s instead of 0.8 s. A one-turn run's peak
/// memory grows by about 2 MiB. MIMALLOC_LARGE_OS_PAGES in the environment still decides. Called
/// first thing in `main`, so that the memory taken after it comes in large pages.
inline void tune_allocator() {
#ifdef MIRVAK_MIMALLOC
  if (std::getenv("MIMALLOC_LARGE_OS_PAGES") == nullptr) mi_option_set(mi_option_large_os_pages, 1);
#endif
}

}  // namespace mirvak::cli
