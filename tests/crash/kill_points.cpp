// Kill points for the crash harness, preloaded into mirvak (LD_PRELOAD): the process kills itself
// with SIGKILL at the Nth change it makes to a file, so a harness can end a run at every such point
// in turn. Changes are writes to regular files, flushes, renames and links. A write is two points:
// before it, and half of it written (a torn write); every other change is the point before it.
//
// Environment, read once at load and then removed so that child processes run without it:
//   MIRVAK_KILL_AT   the 0-based point to die at; absent or negative: never
//   MIRVAK_KILL_LOG  a file that gets every completed write to an append-only store ("journal.jsonl",
//                    "log.jsonl", the companion's "gateway.jsonl", "interactions.jsonl" and
//                    "companion-receipts.jsonl") as "W {path}\t{length}\n" and the bytes; "LOAD {pid}\n"
//                    once the library is in the process, and at a normal exit "END {points}\n"
//
// The link of an unnamed temporary and the rename that follows it are one step: the instant
// between them is the one place where an atomic workspace write may leave its temporary, and no
// code runs there. A kill point another thread reaches meanwhile waits for that rename.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<long> g_points{0};
long g_kill_at = -1;
int g_log = -1;
thread_local std::string t_last_link;
// Links made and not yet renamed, in any thread.
std::atomic<int> g_links_pending{0};

long raw_write(int fd, const void* data, size_t n) { return syscall(SYS_write, fd, data, n); }

[[noreturn]] void die() {
  // Bounded: a link whose rename never comes must not hang the run.
  for (int waited = 0; g_links_pending.load() > 0 && waited < 5000; ++waited) {
    const struct timespec ms{0, 1000000};
    syscall(SYS_nanosleep, &ms, nullptr);
  }
  syscall(SYS_kill, getpid(), SIGKILL);
  for (;;) pause();
}

bool is_regular(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::string path_of(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const long n = syscall(SYS_readlink, link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool is_logged_store(const std::string& path) {
  for (const char* name :
       {"/journal.jsonl", "/log.jsonl", "/gateway.jsonl", "/interactions.jsonl", "/companion-receipts.jsonl"}) {
    if (path.ends_with(name)) return true;
  }
  return false;
}

// Takes `count` points; the variant to die at (0-based) when the kill point is among them, else -1.
long take_points(long count) {
  const long first = g_points.fetch_add(count);
  if (g_kill_at < 0 || g_kill_at < first || g_kill_at >= first + count) return -1;
  return g_kill_at - first;
}

void log_write(int fd, const char* data, size_t n) {
  if (g_log < 0 || n == 0) return;
  const std::string path = path_of(fd);
  if (!is_logged_store(path)) return;
  std::string record = "W " + path + "\t" + std::to_string(n) + "\n";
  record.append(data, n);
  raw_write(g_log, record.data(), record.size());
}

// A write of `n` bytes at `data` about to happen on `fd`: dies here when this is the point.
void before_write(int fd, const char* data, size_t n, long offset) {
  if (!is_regular(fd)) return;
  const long variant = take_points(2);
  if (variant < 0) return;
  if (variant == 1 && n >= 2) {
    if (offset < 0) {
      raw_write(fd, data, n / 2);
    } else {
      syscall(SYS_pwrite64, fd, data, n / 2, offset);
    }
  }
  die();
}

void before_change() {
  if (take_points(1) >= 0) die();
}

struct Load {
  Load() {
    if (const char* at = std::getenv("MIRVAK_KILL_AT")) g_kill_at = std::strtol(at, nullptr, 10);
    if (const char* log = std::getenv("MIRVAK_KILL_LOG")) {
      g_log = static_cast<int>(syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
      // The harness's proof that this process runs with its kill points.
      const std::string loaded = "LOAD " + std::to_string(getpid()) + "\n";
      if (g_log >= 0) raw_write(g_log, loaded.data(), loaded.size());
    }
    unsetenv("MIRVAK_KILL_AT");
    unsetenv("MIRVAK_KILL_LOG");
    unsetenv("LD_PRELOAD");
  }
  ~Load() {
    if (g_log < 0) return;
    const std::string end = "END " + std::to_string(g_points.load()) + "\n";
    raw_write(g_log, end.data(), end.size());
  }
};
Load g_load;

}  // namespace

extern "C" {

ssize_t write(int fd, const void* data, size_t n) {
  before_write(fd, static_cast<const char*>(data), n, -1);
  const long done = raw_write(fd, data, n);
  if (done > 0 && is_regular(fd)) log_write(fd, static_cast<const char*>(data), static_cast<size_t>(done));
  return done;
}

ssize_t pwrite64(int fd, const void* data, size_t n, off_t offset) {
  before_write(fd, static_cast<const char*>(data), n, offset);
  return syscall(SYS_pwrite64, fd, data, n, offset);
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) { return pwrite64(fd, data, n, offset); }

ssize_t writev(int fd, const struct iovec* iov, int count) {
  // Gathered into one buffer so that the torn variant cuts the whole write in half.
  std::string all;
  for (int i = 0; i < count; ++i) all.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  before_write(fd, all.data(), all.size(), -1);
  const long done = syscall(SYS_writev, fd, iov, count);
  if (done > 0 && is_regular(fd)) log_write(fd, all.data(), static_cast<size_t>(done));
  return done;
}

int fsync(int fd) {
  before_change();
  return static_cast<int>(syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
  before_change();
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned flags) {
  const bool linked = !t_last_link.empty() && t_last_link == old_path;
  if (!linked) before_change();
  t_last_link.clear();
  const int rc = static_cast<int>(syscall(SYS_renameat2, old_dir, old_path, new_dir, new_path, flags));
  if (linked) g_links_pending.fetch_sub(1);
  return rc;
}

int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
  return renameat2(old_dir, old_path, new_dir, new_path, 0);
}

int rename(const char* old_path, const char* new_path) { return renameat2(AT_FDCWD, old_path, AT_FDCWD, new_path, 0); }

int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
  before_change();
  // A link whose rename did not follow (a failed rename's temporary is removed) is no longer waited for.
  if (!t_last_link.empty()) g_links_pending.fetch_sub(1);
  const int rc = static_cast<int>(syscall(SYS_linkat, old_dir, old_path, new_dir, new_path, flags));
  t_last_link = rc == 0 ? new_path : "";
  if (rc == 0) g_links_pending.fetch_add(1);
  return rc;
}

}  // extern "C"
