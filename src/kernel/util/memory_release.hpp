// Handing the memory a burst of work freed back to the system at once.
#pragma once

namespace mirvak::kernel::util {

/// Returns the free memory the allocator holds to the system now, instead of whenever the allocator
/// next looks: after a burst such as a resume, a process that then waits idle would otherwise keep it.
/// A few milliseconds; not for a hot path. Without a releaser set, the C library's allocator is trimmed.
void release_free_memory();

/// Sets how the program's allocator gives its free memory back (once, at the start of `main`).
void set_free_memory_releaser(void (*releaser)());

}  // namespace mirvak::kernel::util
