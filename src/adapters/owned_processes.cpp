// The process-wide record of owned process trees, direct children and adopted orphans (Linux).
#include "adapters/owned_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "kernel/util/regular_file.hpp"

namespace mirvak::adapters {
namespace {

constexpr std::uint64_t kMaxEnvironmentBytes = 1024 * 1024;
constexpr std::string_view kSessionEntry = "MIRVAK_SESSION_ID=";
/// Ended orphans waited for one by one before the reaper looks past a direct child's end.
constexpr int kQuickReaps = 4096;
/// How often, and how many times, what a child left behind is looked for again until it has ended.
constexpr auto kLeftBehindPoll = std::chrono::milliseconds(10);
constexpr int kLeftBehindPasses = 500;

std::atomic<bool> g_subreaper{false};
/// The write end of the pipe that wakes the reaper; -1 until it runs.
std::atomic<int> g_reaper_wake{-1};

// The records below are never destroyed: the reaper's thread may still read them while the program's
// statics are torn down on its way out.

// Held while a direct child is started and noted, and while an adopted orphan is checked and
// reaped: an orphan is never mistaken for a child that was just started.
std::mutex& direct_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::set<pid_t>& direct_children() {
  static auto* s = new std::set<pid_t>;
  return *s;
}

std::mutex& owned_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::map<pid_t, ProcessScope>& owned() {
  static auto* m = new std::map<pid_t, ProcessScope>;
  return *m;
}

bool is_direct_child(pid_t pid) {
  std::lock_guard lock(direct_mutex());
  return direct_children().contains(pid);
}

// Whether the environment a process was started with names `session_id` by its MIRVAK_SESSION_ID entry.
// Any process may set the variable, so it only ever adds a process to that session's clean-up; it never
// spares one from another's.
bool environment_names(const ProcessRow& row, const std::string& session_id) {
  auto env = kernel::util::read_regular_file_prefix("/proc/" + std::to_string(row.pid) + "/environ",
                                                    kMaxEnvironmentBytes, kernel::util::FinalLink::refuse);
  if (!env) return false;
  std::string_view rest = env->bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    if (entry.starts_with(kSessionEntry) && entry.substr(kSessionEntry.size()) == session_id) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// Whether the process belongs to a tree still owned: its group's, or one of its tracked processes.
bool in_owned_tree(const ProcessRow& row) {
  std::lock_guard lock(owned_mutex());
  for (const auto& [group, scope] : owned()) {
    if (group > 0 && row.pgid == group) return true;
    if (!scope.tracked.contains(row.pid)) continue;
    const auto known = scope.identity.find(row.pid);
    if (known == scope.identity.end() || known->second == row.start_ticks) return true;
  }
  return false;
}

void wake_reaper(int) {
  const int saved = errno;
  const int fd = g_reaper_wake.load();
  const char byte = 0;
  // A full pipe already holds a wake-up.
  if (fd >= 0) (void)!::write(fd, &byte, 1);
  errno = saved;
}

// The rows of this process's children: those it started and the orphans it adopted, each listed by the
// kernel under one of its threads. Reading their few rows instead of every process's keeps the clean-up
// that runs on every way out cheap on a machine with many processes. The whole table when the kernel
// offers no such lists (they are a build option), and when a thread ended during the reading: its
// children then moved to another thread, perhaps one already read.
std::optional<std::vector<ProcessRow>> own_children_rows() {
  // No child at all, started or adopted (one call, and the usual case of a run that started no process):
  // nothing to list. The child is left as it is either way.
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
    return std::vector<ProcessRow>{};
  }
  const auto listed = read_child_ids(0);
  if (!listed) return read_process_table();
  const std::set<pid_t> ids(listed->begin(), listed->end());
  std::vector<ProcessRow> rows;
  for (const pid_t pid : ids) {
    if (auto row = read_process_row(pid)) rows.push_back(*row);  // none: reaped meanwhile
  }
  return rows;
}

}  // namespace

bool become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) return false;
  g_subreaper.store(true);
  return true;
}

bool is_child_subreaper() { return g_subreaper.load(); }

bool start_orphan_reaper() {
  if (!is_child_subreaper() || g_reaper_wake.load() >= 0) return false;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return false;
  (void)::fcntl(wake[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread([read_end = wake[0]] {
      char drained[256];
      for (;;) {
        const ssize_t n = ::read(read_end, drained, sizeof drained);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        reap_adopted_orphans();
      }
    }).detach();
  } catch (const std::system_error&) {
    ::close(wake[0]);
    ::close(wake[1]);
    return false;
  }
  g_reaper_wake.store(wake[1]);
  struct sigaction action {};
  action.sa_handler = wake_reaper;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  if (::sigaction(SIGCHLD, &action, nullptr) != 0) return false;
  // What ended before the handler was there.
  wake_reaper(SIGCHLD);
  return true;
}

pid_t start_direct_child(const std::function<pid_t()>& start) {
  std::lock_guard lock(direct_mutex());
  const pid_t pid = start();
  if (pid > 0) direct_children().insert(pid);
  return pid;
}

void forget_direct_child(pid_t pid) {
  std::lock_guard lock(direct_mutex());
  direct_children().erase(pid);
}

void own_scope(const ProcessScope& scope) {
  if (scope.group_id <= 0) return;
  std::lock_guard lock(owned_mutex());
  owned().insert_or_assign(scope.group_id, scope);
}

void disown_scope(pid_t group_id) {
  std::lock_guard lock(owned_mutex());
  owned().erase(group_id);
}

std::vector<ProcessScope> adopted_orphans(const std::optional<std::string>& session_id,
                                          std::optional<std::uint64_t> unnamed_since) {
  std::vector<ProcessScope> out;
  if (!is_child_subreaper()) return out;
  auto table = own_children_rows();
  if (!table) return out;
  const pid_t self = ::getpid();
  for (const auto& row : *table) {
    if (row.ppid != self || row.ended() || is_direct_child(row.pid)) continue;
    if (session_id && !environment_names(row, *session_id)) {
      // Whose an orphan that names another session or none is, only its start tells: one started before
      // the session's first command, or still in a tree another run owns, is not the session's. What a
      // command running now started is no orphan of ours: the command is its subreaper.
      if (!unnamed_since || row.start_ticks < *unnamed_since || in_owned_tree(row)) continue;
    }
    out.push_back(ProcessScope::for_child(row.pid));
  }
  return out;
}

void end_left_behind(ProcessScope scope) {
  const auto started = scope.identity.find(scope.group_id);
  // Unknown when the child ended before its start was read: only its tree is ended then.
  const bool known = started != scope.identity.end();
  const std::uint64_t since = known ? started->second : 0;
  std::vector<ProcessScope> scopes;
  scopes.push_back(std::move(scope));
  std::set<pid_t> taken;
  for (int pass = 0; pass < kLeftBehindPasses; ++pass) {
    bool running = false;
    if (known && is_child_subreaper()) {
      // What left the child's tree started after the child did and was handed to us, whatever session its
      // environment names: a command running now keeps its own escapees, so none of these is its.
      auto table = own_children_rows();
      const pid_t self = ::getpid();
      for (const auto& row : table.value_or(std::vector<ProcessRow>{})) {
        if (row.ppid != self || row.ended() || row.start_ticks < since || is_direct_child(row.pid)) continue;
        if (taken.contains(row.pid) || in_owned_tree(row)) continue;
        taken.insert(row.pid);
        scopes.push_back(ProcessScope::for_child(row.pid));
        running = true;
      }
    }
    for (auto& each : scopes) {
      if (!each.probe_alive()) continue;
      each.signal_tree(SIGKILL);
      running = true;
    }
    if (!running) break;
    std::this_thread::sleep_for(kLeftBehindPoll);
  }
  reap_adopted_orphans();
}

void reap_adopted_orphans() {
  if (!is_child_subreaper()) return;
  // The ended children one at a time, without reading a list, until the next one is a direct child,
  // which its owner waits for.
  for (int i = 0; i < kQuickReaps; ++i) {
    siginfo_t info{};
    if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid <= 0) return;
    std::lock_guard lock(direct_mutex());
    if (direct_children().contains(info.si_pid)) break;
    ::waitpid(info.si_pid, nullptr, WNOHANG);
  }
  // Past a direct child's end: every child is looked at.
  auto listed = read_child_ids(0);
  if (listed) {
    std::lock_guard lock(direct_mutex());
    for (const pid_t pid : *listed) {
      if (!direct_children().contains(pid)) ::waitpid(pid, nullptr, WNOHANG);
    }
    return;
  }
  auto table = own_children_rows();
  if (!table) return;
  const pid_t self = ::getpid();
  std::lock_guard lock(direct_mutex());
  for (const auto& row : *table) {
    if (row.ppid != self || !row.ended() || direct_children().contains(row.pid)) continue;
    ::waitpid(row.pid, nullptr, WNOHANG);
  }
}

void end_with_signal(int number) {
  kill_owned_processes();
  std::fflush(stdout);
  std::fflush(stderr);
  std::signal(number, SIG_DFL);
  std::raise(number);
  std::_Exit(128 + number);
}

void kill_owned_processes() {
  std::map<pid_t, ProcessScope> scopes;
  {
    std::lock_guard lock(owned_mutex());
    scopes.swap(owned());
  }
  for (auto& [group, scope] : scopes) scope.signal_tree(SIGKILL);
  for (auto& orphan : adopted_orphans(std::nullopt)) orphan.signal_tree(SIGKILL);
  reap_adopted_orphans();
}

}  // namespace mirvak::adapters
