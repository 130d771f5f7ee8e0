// The process tree of one child run: its group, the descendants found so far, and signalling
// that reaches only processes this runner still owns.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace mirvak::adapters {

/// One row of the process table.
struct ProcessRow {
  pid_t pid = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
  std::uint64_t start_ticks = 0;  ///< start time since boot; tells a recycled id apart
  char state = 'R';               ///< 'Z' for a process that ended and waits to be reaped

  [[nodiscard]] bool ended() const { return state == 'Z' || state == 'X' || state == 'x'; }
};

/// The numeric entries of a /proc folder ("/proc" itself: the processes; "/proc/self/task": this
/// process's threads), or nothing when it cannot be listed.
[[nodiscard]] std::optional<std::vector<pid_t>> read_proc_ids(const char* folder);

/// The whole process table, or nothing when it cannot be read. Reads /proc (the Linux source of
/// the pairs that "ps -axo pid=,ppid=" lists elsewhere).
[[nodiscard]] std::optional<std::vector<ProcessRow>> read_process_table();

/// The ids the kernel lists as children of the threads of process `pid` (0: this process), from
/// "/proc/<pid>/task/<tid>/children"; nothing when a list cannot be read (the process ended, or the
/// system keeps no such lists) or a thread came or went meanwhile.
[[nodiscard]] std::optional<std::vector<pid_t>> read_child_ids(pid_t pid);

/// The rows of this process's descendants, walked down the children lists, with the rows of the ids of
/// `also` that are not among them; nothing when its own children cannot be listed, or when processes
/// kept coming to it (as their parents ended) faster than the walk settled. Costs what this process's
/// own tree holds, however many processes the machine runs.
[[nodiscard]] std::optional<std::vector<ProcessRow>> read_descendant_rows(std::span<const pid_t> also);

/// The processes of one child tree.
///
/// Process ids are recycled by the system, so every tracked id keeps the start time it had when it
/// was found: an id whose current process started at another time is no longer ours and is never
/// signalled. The direct child is forgotten for signalling once it has been reaped.
struct ProcessScope {
  pid_t group_id = 0;                       ///< the child's group (= the child's id); 0 means none
  std::set<pid_t> tracked;                  ///< the child and every descendant found; never shrinks
  std::map<pid_t, std::uint64_t> identity;  ///< start time of each tracked id when found
  bool leader_reaped = false;               ///< the direct child was waited for; its id may be reused

  /// A scope for a freshly started child (group 0 and an empty set when `pid` is not positive).
  [[nodiscard]] static ProcessScope for_child(pid_t pid);

  /// Adds every descendant of a tracked process to `tracked` (whole passes until none is added).
  /// An unreadable process table leaves the set unchanged.
  void discover();
  /// Discovery, then `signal` to the group and to each tracked id still ours, the child last.
  void signal_tree(int signal);
  /// Discovery, then `signal` to the group only.
  void signal_group(int signal);
  /// Discovery, then whether any process of the tree can still be reached. A process that ended
  /// and only waits to be reaped does not count.
  [[nodiscard]] bool probe_alive();

 private:
  /// The rows the scope judges by: while this process is the subreaper of its descendants, every
  /// process of the tree is one of them (what leaves the tree is handed to it), so those and the rows of
  /// the scope's own ids do; else, or when they cannot be listed, the whole table.
  [[nodiscard]] std::optional<std::vector<ProcessRow>> read_table() const;
  void discover_in(const std::vector<ProcessRow>& table);
  [[nodiscard]] bool group_is_ours(const std::optional<std::vector<ProcessRow>>& table) const;
  [[nodiscard]] bool id_is_ours(pid_t pid, const std::optional<std::vector<ProcessRow>>& table) const;
};

/// One row of "/proc/<pid>/stat", or none when the process is gone.
[[nodiscard]] std::optional<ProcessRow> read_process_row(pid_t pid);

/// Sends a signal to a process, refusing ids that never belong to a child: 0, 1, negative ids and
/// the runner's own process. Returns whether the signal was delivered.
bool signal_process(pid_t pid, int signal);
/// Sends a signal to a process group, refusing groups 0 and 1 and the runner's own group.
bool signal_group_id(pid_t pgid, int signal);

}  // namespace mirvak::adapters
