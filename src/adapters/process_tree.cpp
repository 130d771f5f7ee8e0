// Process table from /proc and the guarded signalling of a child's tree.
#include "adapters/process_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>

#include "adapters/detail/posix_file.hpp"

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

void ProcessScope::discover() {
  if (auto table = read_process_table()) discover_in(*table);
}

void ProcessScope::signal_tree(int signal) {
  auto table = read_process_table();
  if (table) discover_in(*table);
  if (group_id != 0 && group_is_ours(table)) signal_group_id(group_id, signal);
  for (pid_t pid : tracked) {
    if (pid != group_id && id_is_ours(pid, table)) signal_process(pid, signal);
  }
  if (tracked.contains(group_id) && id_is_ours(group_id, table)) signal_process(group_id, signal);
}

void ProcessScope::signal_group(int signal) {
  auto table = read_process_table();
  if (table) discover_in(*table);
  if (group_id != 0 && group_is_ours(table)) signal_group_id(group_id, signal);
}

bool ProcessScope::probe_alive() {
  auto table = read_process_table();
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
