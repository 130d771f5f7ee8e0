// The process-wide record of owned process trees, direct children and adopted orphans (Linux).
#include "adapters/owned_processes.hpp"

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
#include <map>
#include <mutex>
#include <set>
#include <string_view>

#include "kernel/util/regular_file.hpp"

namespace mirvak::adapters {
namespace {

constexpr std::uint64_t kMaxEnvironmentBytes = 1024 * 1024;

std::atomic<bool> g_subreaper{false};

// Held while a direct child is started and noted, and while an adopted orphan is checked and
// reaped: an orphan is never mistaken for a child that was just started.
std::mutex& direct_mutex() {
  static std::mutex m;
  return m;
}
std::set<pid_t>& direct_children() {
  static std::set<pid_t> s;
  return s;
}

std::mutex& owned_mutex() {
  static std::mutex m;
  return m;
}
std::map<pid_t, ProcessScope>& owned() {
  static std::map<pid_t, ProcessScope> m;
  return m;
}

bool is_direct_child(pid_t pid) {
  std::lock_guard lock(direct_mutex());
  return direct_children().contains(pid);
}

// The environment a process was started with holds "MIRVAK_SESSION_ID=<id>".
bool environment_names_session(pid_t pid, const std::string& session_id) {
  auto env = kernel::util::read_regular_file_prefix("/proc/" + std::to_string(pid) + "/environ", kMaxEnvironmentBytes,
                                                    kernel::util::FinalLink::refuse);
  if (!env) return false;
  const std::string wanted = "MIRVAK_SESSION_ID=" + session_id;
  std::string_view rest = env->bytes;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (rest.substr(0, end) == wanted) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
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

std::vector<ProcessScope> adopted_orphans(const std::optional<std::string>& session_id) {
  std::vector<ProcessScope> out;
  if (!is_child_subreaper()) return out;
  auto table = own_children_rows();
  if (!table) return out;
  const pid_t self = ::getpid();
  for (const auto& row : *table) {
    if (row.ppid != self || row.ended() || is_direct_child(row.pid)) continue;
    if (session_id && !environment_names_session(row.pid, *session_id)) continue;
    out.push_back(ProcessScope::for_child(row.pid));
  }
  return out;
}

void reap_adopted_orphans() {
  if (!is_child_subreaper()) return;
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
