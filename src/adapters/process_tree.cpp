// Process table from /proc and the guarded signalling of a child's tree.
#include "adapters/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

#include "adapters/detail/posix_file.hpp"
#include "adapters/owned_processes.hpp"
#include "kernel/util/regular_file.hpp"

namespace mirvak::adapters {
namespace {

// Parses "/proc/<pid>/stat": pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt
// majflt cmajflt utime stime cutime cstime priority nice threads itrealvalue starttime ...
std::optional<ProcessRow> parse_stat(std::string_view text) {
  std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  ProcessRow row;
  {
    std::string_view head = text.substr(0, text.find(' '));
    auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), row.pid);
    if (ec != std::errc()) return std::nullopt;
  }
  std::string_view rest = text.substr(close + 1);
  // Field 3 (state) is the first token after the command; starttime is field 22.
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    std::size_t end = rest.find(' ');
    std::string_view token = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    ++field;
    auto parse = [&](auto& out) {
      return std::from_chars(token.data(), token.data() + token.size(), out).ec == std::errc();
    };
    if (field == 3) row.state = token.front();
    if (field == 4 && !parse(row.ppid)) return std::nullopt;
    if (field == 5 && !parse(row.pgid)) return std::nullopt;
    if (field == 22) {
      if (!parse(row.start_ticks)) return std::nullopt;
      return row;
    }
  }
  return std::nullopt;
}

const ProcessRow* find_row(const std::vector<ProcessRow>& table, pid_t pid) {
  for (const auto& row : table) {
    if (row.pid == pid) return &row;
  }
  return nullptr;
}

}  // namespace

std::optional<std::vector<pid_t>> read_proc_ids(const char* folder) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return std::nullopt;
  std::vector<pid_t> ids;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    pid_t id = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
    if (ec == std::errc() && p == name.data() + name.size() && id > 0) ids.push_back(id);
  }
  ::closedir(dir);
  return ids;
}

std::optional<std::vector<ProcessRow>> read_process_table() {
  auto pids = read_proc_ids("/proc");
  if (!pids) return std::nullopt;
  std::vector<ProcessRow> rows;
  for (const pid_t pid : *pids) {
    if (auto row = read_process_row(pid)) rows.push_back(*row);  // none: ended meanwhile
  }
  return rows;
}

namespace {

// Room for every id a thread's children list can hold.
constexpr std::uint64_t kMaxChildrenListBytes = 4 * 1024 * 1024;
// Passes over this process's own children before a walk that keeps missing some gives up.
constexpr int kDescendantPasses = 4;

// The ids in a "/proc/<pid>/task/<tid>/children" file, or none when it cannot be read.
std::optional<std::vector<pid_t>> read_children_file(const std::string& path) {
  auto text = kernel::util::read_regular_file_prefix(path, kMaxChildrenListBytes, kernel::util::FinalLink::refuse);
  if (!text || text->truncated) return std::nullopt;
  std::vector<pid_t> ids;
  const char* at = text->bytes.data();
  const char* const end = at + text->bytes.size();
  while (at < end) {
    if (*at == ' ' || *at == '\n') {
      ++at;
      continue;
    }
    pid_t pid = 0;
    auto [next, ec] = std::from_chars(at, end, pid);
    if (ec != std::errc()) return std::nullopt;
    if (pid > 0) ids.push_back(pid);
    at = next;
  }
  return ids;
}

}  // namespace

std::optional<std::vector<pid_t>> read_child_ids(pid_t pid) {
  const std::string base = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
  const std::string tasks = base + "/task";
  const auto before = read_proc_ids(tasks.c_str());
  if (!before) return std::nullopt;
  std::vector<pid_t> ids;
  for (const pid_t tid : *before) {
    auto listed = read_children_file(tasks + "/" + std::to_string(tid) + "/children");
    if (!listed) return std::nullopt;
    ids.insert(ids.end(), listed->begin(), listed->end());
  }
  // A thread that ended meanwhile handed its children to another, perhaps one already read.
  auto after = read_proc_ids(tasks.c_str());
  if (!after) return std::nullopt;
  std::sort(after->begin(), after->end());
  auto sorted_before = *before;
  std::sort(sorted_before.begin(), sorted_before.end());
  if (*after != sorted_before) return std::nullopt;
  return ids;
}

std::optional<std::vector<ProcessRow>> read_descendant_rows(std::span<const pid_t> also) {
  std::unordered_map<pid_t, ProcessRow> found;
  std::vector<ProcessRow> rows;
  const auto walk_from = [&](const std::vector<pid_t>& roots) {
    std::vector<pid_t> pending(roots.begin(), roots.end());
    while (!pending.empty()) {
      const pid_t pid = pending.back();
      pending.pop_back();
      if (found.contains(pid)) continue;
      auto row = read_process_row(pid);
      if (!row) continue;  // ended meanwhile: what it left came to us, and the next pass finds it
      found.emplace(pid, *row);
      // A process that ends while it is read leaves its list unreadable; its children came to us too.
      if (auto children = read_child_ids(pid)) pending.insert(pending.end(), children->begin(), children->end());
    }
  };
  // What leaves the tree while it is walked is handed to this process, its subreaper: the walk goes on
  // until a pass over this process's children finds no new one.
  bool settled = false;
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD) {
    settled = true;  // no child at all, started or adopted (one call, the usual case): nothing to walk
  }
  for (int pass = 0; pass < kDescendantPasses && !settled; ++pass) {
    auto own = read_child_ids(0);
    if (!own) return std::nullopt;
    settled = std::all_of(own->begin(), own->end(), [&](pid_t pid) { return found.contains(pid); });
    if (!settled) walk_from(*own);
  }
  if (!settled) return std::nullopt;
  rows.reserve(found.size() + also.size());
  for (const auto& [pid, row] : found) rows.push_back(row);
  for (const pid_t pid : also) {
    if (pid <= 0 || found.contains(pid)) continue;
    if (auto row = read_process_row(pid)) {
      found.emplace(pid, *row);
      rows.push_back(*row);
    }
  }
  return rows;
}

std::optional<ProcessRow> read_process_row(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  detail::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return parse_stat(std::string_view(buf, static_cast<std::size_t>(n)));
}

bool signal_process(pid_t pid, int signal) {
  if (pid <= 1 || pid == ::getpid()) return false;
  return ::kill(pid, signal) == 0;
}

bool signal_group_id(pid_t pgid, int signal) {
  if (pgid <= 1 || pgid == ::getpgrp()) return false;
  return ::kill(-pgid, signal) == 0;
}

ProcessScope ProcessScope::for_child(pid_t pid) {
  ProcessScope scope;
  if (pid <= 0) return scope;
  scope.group_id = pid;
  scope.tracked.insert(pid);
  if (auto row = read_process_row(pid)) scope.identity[pid] = row->start_ticks;
  return scope;
}

bool ProcessScope::id_is_ours(pid_t pid, const std::optional<std::vector<ProcessRow>>& table) const {
  if (pid <= 1 || pid == ::getpid()) return false;
  if (pid == group_id && leader_reaped) return false;  // reaped: the id may belong to anyone now
  auto known = identity.find(pid);
  if (!table) {
    // Without a table only the unreaped child can be vouched for: it cannot be reused before we
    // wait for it.
    return pid == group_id && !leader_reaped;
  }
  const ProcessRow* row = find_row(*table, pid);
  if (row == nullptr) return false;
  if (known == identity.end()) return pid == group_id && !leader_reaped;
  return row->start_ticks == known->second;
}

bool ProcessScope::group_is_ours(const std::optional<std::vector<ProcessRow>>& table) const {
  if (group_id <= 1 || group_id == ::getpgrp()) return false;
  if (!leader_reaped) return true;  // the child (alive or a zombie) still holds its group
  if (!table) return true;          // a group id is not reused while any member of the group lives
  // Only the process with the group's id can found a group of that id: if it exists now as
  // another process, the group is no longer the child's.
  const ProcessRow* row = find_row(*table, group_id);
  if (row == nullptr) return true;
  auto known = identity.find(group_id);
  return known != identity.end() && row->start_ticks == known->second;
}

void ProcessScope::discover_in(const std::vector<ProcessRow>& table) {
  if (group_id == 0) return;
  std::unordered_map<pid_t, const ProcessRow*> by_pid;
  for (const auto& row : table) by_pid[row.pid] = &row;
  // A tracked parent counts only while it is still the process we found.
  auto parent_is_ours = [&](pid_t ppid) {
    if (!tracked.contains(ppid)) return false;
    auto it = by_pid.find(ppid);
    if (it == by_pid.end()) return false;
    auto known = identity.find(ppid);
    return known == identity.end() || known->second == it->second->start_ticks;
  };
  for (bool added = true; added;) {
    added = false;
    for (const auto& row : table) {
      if (tracked.contains(row.pid) || !parent_is_ours(row.ppid)) continue;
      tracked.insert(row.pid);
      identity[row.pid] = row.start_ticks;
      added = true;
    }
  }
}

std::optional<std::vector<ProcessRow>> ProcessScope::read_table() const {
  // Without a subreaper what leaves the tree goes to another process, out of this one's descendants.
  if (!is_child_subreaper()) return read_process_table();
  std::vector<pid_t> also(tracked.begin(), tracked.end());
  also.push_back(group_id);
  if (auto rows = read_descendant_rows(also)) return rows;
  return read_process_table();
}

void ProcessScope::discover() {
  if (auto table = read_table()) discover_in(*table);
}

void ProcessScope::signal_tree(int signal) {
  auto table = read_table();
  if (table) discover_in(*table);
  if (group_id != 0 && group_is_ours(table)) signal_group_id(group_id, signal);
  for (pid_t pid : tracked) {
    if (pid != group_id && id_is_ours(pid, table)) signal_process(pid, signal);
  }
  if (tracked.contains(group_id) && id_is_ours(group_id, table)) signal_process(group_id, signal);
}

void ProcessScope::signal_group(int signal) {
  auto table = read_table();
  if (table) discover_in(*table);
  if (group_id != 0 && group_is_ours(table)) signal_group_id(group_id, signal);
}

bool ProcessScope::probe_alive() {
  auto table = read_table();
  if (table) {
    discover_in(*table);
    // With the table a zombie can be told apart: it answers signal 0 but can do nothing more.
    const bool group_ours = group_id != 0 && group_is_ours(table);
    for (const auto& row : *table) {
      if (row.ended()) continue;
      if (group_ours && row.pgid == group_id) return true;
      if (tracked.contains(row.pid) && id_is_ours(row.pid, table)) return true;
    }
    return false;
  }
  if (group_id != 0 && group_is_ours(table) && signal_group_id(group_id, 0)) return true;
  for (pid_t pid : tracked) {
    if (id_is_ours(pid, table) && signal_process(pid, 0)) return true;
  }
  return false;
}

}  // namespace mirvak::adapters
