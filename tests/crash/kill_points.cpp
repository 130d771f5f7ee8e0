// Kill points for the crash harness, preloaded into mirvak (LD_PRELOAD): the process kills itself
// with SIGKILL at the Nth change it makes to a file, so a harness can end a run at every such point
// in turn. Changes are writes to regular files, flushes, renames and links. A write is two points:
// before it, and half of it written (a torn write); every other change is the point before it.
//
// Environment, read once at load and then removed so that child processes run without it:
//   MIRVAK_KILL_AT   the 0-based point to die at; absent or negative: never
//   MIRVAK_KILL_AIM  the 0-based aimed point to die at (see below), instead
//   MIRVAK_KILL_LOG  a file that gets every completed write to an append-only store ("journal.jsonl",
//                    "log.jsonl", the companion's "gateway.jsonl", "interactions.jsonl" and
//                    "companion-receipts.jsonl") as "W {path}\t{length}\n" and the bytes; "LOAD {pid}\n"
//                    once the library is in the process; "AIM {pid} {kind}\n" just before it dies at an
//                    aimed point; "A {kind}\n" for each aimed point as it is numbered; and at a normal
//                    exit "END {points} {aimed} {kind}={count}...\n", the aimed points of each kind
//
// Aimed points are those where a kill leaves a temporary behind: the rename of an atomic write's linked
// temporary (the instant between the link and the rename; "linked"), every change inside a content
// blob's pending folder ("blob"), and the rename of a hidden temporary (".{name}.tmp") over the
// enrollment's state "companion.json" ("state"), the home's "config.toml" ("config"), a file under
// "secrets" ("secret"), a session's "controller-lease.json" ("lease") or a record of a workspace's turn
// (the home's "workspace-turns/{key}.json" or the workspace's ".mirvak/runs/workspace-turn"; "turn"). They are numbered on their own
// as well, so that a harness can kill at each of them whatever order the threads of a program take their
// other points in.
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
std::atomic<long> g_aimed{0};
long g_kill_at = -1;
long g_kill_aim = -1;
int g_log = -1;
thread_local std::string t_last_link;

long raw_write(int fd, const void* data, size_t n) { return syscall(SYS_write, fd, data, n); }

void log_line(const std::string& line) {
  if (g_log >= 0) raw_write(g_log, line.data(), line.size());
}

[[noreturn]] void die() {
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

// Inside a content blob's pending folder: a kill at a change there leaves the folder.
bool in_pending_blob(const std::string& path) {
  return path.starts_with(".pending-") || path.find("/.pending-") != std::string::npos;
}

bool aimed_fd(int fd) { return in_pending_blob(path_of(fd)); }

// The kind of an aimed point, or none for a point that leaves no temporary.
enum class Aim { none, linked, blob, state, config, secret, lease, turn };
constexpr const char* kAimNames[] = {"", "linked", "blob", "state", "config", "secret", "lease", "turn"};
constexpr int kAims = sizeof kAimNames / sizeof kAimNames[0];
std::atomic<long> g_aimed_kind[kAims];

Aim blob_aim(bool in_blob) { return in_blob ? Aim::blob : Aim::none; }

bool names_file(const std::string& path, const char* name) {
  const std::string slashed = std::string("/") + name;
  return path == name || path.ends_with(slashed);
}

// The rename of a hidden temporary over one of the files a kill there must leave whole.
Aim rename_aim(const std::string& from, const std::string& to) {
  const std::string base = from.substr(from.rfind('/') == std::string::npos ? 0 : from.rfind('/') + 1);
  if (!base.starts_with(".") || !base.ends_with(".tmp")) return Aim::none;
  if (names_file(to, "companion.json")) return Aim::state;
  if (names_file(to, "config.toml")) return Aim::config;
  if (to.find("/secrets/") != std::string::npos || to.starts_with("secrets/")) return Aim::secret;
  if (names_file(to, "controller-lease.json")) return Aim::lease;
  if (names_file(to, "workspace-turn")) return Aim::turn;
  if (to.find("/workspace-turns/") != std::string::npos && to.ends_with(".json")) return Aim::turn;
  return Aim::none;
}

// The variant of `count` points from `first` on that is `kill` (0-based), else -1.
long variant_of(long first, long count, long kill) {
  if (kill < 0 || kill < first || kill >= first + count) return -1;
  return kill - first;
}

// Takes `count` points; the variant to die at (0-based) when the kill point is among them, else -1. A
// death at an aimed point says its kind in the log first.
long take_points(long count, Aim aim) {
  const long at = variant_of(g_points.fetch_add(count), count, g_kill_at);
  if (aim == Aim::none) return at;
  g_aimed_kind[static_cast<int>(aim)].fetch_add(count);
  // Each aimed point's kind, in the order they are numbered: a harness can then pick among those of a kind.
  for (long i = 0; i < count; ++i) log_line(std::string("A ") + kAimNames[static_cast<int>(aim)] + "\n");
  const long aimed = variant_of(g_aimed.fetch_add(count), count, g_kill_aim);
  if (aimed < 0) return at;
  log_line("AIM " + std::to_string(getpid()) + " " + kAimNames[static_cast<int>(aim)] + "\n");
  return aimed;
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
  const long variant = take_points(2, blob_aim(aimed_fd(fd)));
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

void before_change(Aim aim) {
  if (take_points(1, aim) >= 0) die();
}

struct Load {
  Load() {
    if (const char* at = std::getenv("MIRVAK_KILL_AT")) g_kill_at = std::strtol(at, nullptr, 10);
    if (const char* aim = std::getenv("MIRVAK_KILL_AIM")) g_kill_aim = std::strtol(aim, nullptr, 10);
    if (const char* log = std::getenv("MIRVAK_KILL_LOG")) {
      g_log = static_cast<int>(syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
      // The harness's proof that this process runs with its kill points.
      log_line("LOAD " + std::to_string(getpid()) + "\n");
    }
    unsetenv("MIRVAK_KILL_AT");
    unsetenv("MIRVAK_KILL_AIM");
    unsetenv("MIRVAK_KILL_LOG");
    unsetenv("LD_PRELOAD");
  }
  ~Load() {
    std::string end = "END " + std::to_string(g_points.load()) + " " + std::to_string(g_aimed.load());
    for (int kind = 1; kind < kAims; ++kind) {
      end += std::string(" ") + kAimNames[kind] + "=" + std::to_string(g_aimed_kind[kind].load());
    }
    log_line(end + "\n");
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
  before_change(blob_aim(aimed_fd(fd)));
  return static_cast<int>(syscall(SYS_fsync, fd));
}

int fdatasync(int fd) {
  before_change(blob_aim(aimed_fd(fd)));
  return static_cast<int>(syscall(SYS_fdatasync, fd));
}

int renameat2(int old_dir, const char* old_path, int new_dir, const char* new_path, unsigned flags) {
  // Between a link and its rename the temporary has its name.
  const bool linked = !t_last_link.empty() && t_last_link == old_path;
  t_last_link.clear();
  before_change(linked ? Aim::linked : in_pending_blob(old_path) ? Aim::blob : rename_aim(old_path, new_path));
  return static_cast<int>(syscall(SYS_renameat2, old_dir, old_path, new_dir, new_path, flags));
}

int renameat(int old_dir, const char* old_path, int new_dir, const char* new_path) {
  return renameat2(old_dir, old_path, new_dir, new_path, 0);
}

int rename(const char* old_path, const char* new_path) { return renameat2(AT_FDCWD, old_path, AT_FDCWD, new_path, 0); }

int linkat(int old_dir, const char* old_path, int new_dir, const char* new_path, int flags) {
  before_change(Aim::none);
  const int rc = static_cast<int>(syscall(SYS_linkat, old_dir, old_path, new_dir, new_path, flags));
  t_last_link = rc == 0 ? new_path : "";
  return rc;
}

}  // extern "C"
