// Counts the syncs a process asks for, preloaded into it (LD_PRELOAD) by the sync benchmark: every
// fsync and fdatasync is counted by what it syncs (the event log, the journal, a folder, anything
// else) in counters that another process reads while this one runs.
//
// Environment, read once at load and then removed so that child processes run without it:
//   MIRVAK_SYNC_COUNTS  a file of at least kSyncCounters 64-bit counters, mapped shared
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sync_counts.hpp"

namespace {

std::uint64_t* g_counts = nullptr;

bool ends_with(const char* text, long n, const char* suffix) {
  const long k = static_cast<long>(std::strlen(suffix));
  return n >= k && std::memcmp(text + n - k, suffix, static_cast<std::size_t>(k)) == 0;
}

int kind_of(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return kSyncFolder;
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const long n = syscall(SYS_readlink, link, target, sizeof target);
  if (n > 0 && ends_with(target, n, "/log.jsonl")) return kSyncEventLog;
  if (n > 0 && ends_with(target, n, "/journal.jsonl")) return kSyncJournal;
  return kSyncOther;
}

void count(int fd) {
  if (g_counts == nullptr) return;
  __atomic_fetch_add(&g_counts[kSyncAll], 1, __ATOMIC_SEQ_CST);
  __atomic_fetch_add(&g_counts[kind_of(fd)], 1, __ATOMIC_SEQ_CST);
}

struct Load {
  Load() {
    if (const char* path = std::getenv("MIRVAK_SYNC_COUNTS")) {
      const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_RDWR | O_CLOEXEC));
      if (fd >= 0) {
        void* at = mmap(nullptr, kSyncCounters * sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (at != MAP_FAILED) g_counts = static_cast<std::uint64_t*>(at);
        close(fd);
      }
    }
    unsetenv("MIRVAK_SYNC_COUNTS");
    unsetenv("LD_PRELOAD");
  }
};
Load g_load;

}  // namespace

extern "C" {

int fsync(int fd) {
  count(fd);
  return static_cast<int>(syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
  count(fd);
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

}  // extern "C"
