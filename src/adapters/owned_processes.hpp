// What this process owns of its descendants, so that every way out of mirvak can end them.
//
// This is the Linux form of "background children are stopped when the session ends":
// - Every child the process runner starts leads a process group of its own, gets
//   PR_SET_PDEATHSIG(SIGKILL) and keeps no descriptor of ours above 2 (see process_runner.cpp).
//   Even a SIGKILL of mirvak therefore kills the command it was running. The kernel ties that
//   signal to the thread that started the child: the runner's threads live as long as the
//   scheduler that runs them.
// - The program makes itself the child subreaper of its descendants (`become_child_subreaper`).
//   A process that leaves its tree by setsid, a double fork or a new process group is then
//   reparented to mirvak instead of init: an adopted orphan. Each child is in turn the subreaper of its
//   own descendants (detail/child_start), so while a command runs what leaves its tree stays its own,
//   and only once it ended does that reach mirvak. The runner's clean-up of a session ends the adopted
//   orphans whose environment names that session (MIRVAK_SESSION_ID, which bash commands get), and
//   every other one that started since the session's first command and belongs to no tree still owned,
//   whatever session it names: any process may set the variable, so it never spares one.
//   What a child run to its end leaves behind is ended the same way (`end_left_behind`);
//   `kill_owned_processes` ends all of them on the way out.
// - Adopted orphans that end are reaped here, as they end once `start_orphan_reaper` ran; the children
//   mirvak started itself are noted as such, so that their owners alone wait for them.
//
// Thread safety: every function may be called from any thread; none is async-signal-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "adapters/process_tree.hpp"

namespace mirvak::adapters {

/// Makes this process the child subreaper of its descendants (PR_SET_CHILD_SUBREAPER). The
/// program calls it once at start. False when the system refuses; nothing else changes then.
bool become_child_subreaper();

/// Whether `become_child_subreaper` succeeded in this process.
[[nodiscard]] bool is_child_subreaper();

/// Reaps adopted orphans as they end: a SIGCHLD handler wakes a thread of its own that waits for every
/// ended child that is not a direct child (`start_direct_child`). The program calls it once, after
/// `become_child_subreaper`; every child of the process must then be started through
/// `start_direct_child`, or its status may be taken. False when it could not be started.
bool start_orphan_reaper();

/// Runs `start`, which starts one direct child and returns its id (0 or less: nothing started),
/// and notes the child as started by us before any reaping of adopted orphans can see it.
pid_t start_direct_child(const std::function<pid_t()>& start);

/// The direct child was waited for by its owner.
void forget_direct_child(pid_t pid);

/// Notes a process tree as ours, or replaces the note of the same group.
void own_scope(const ProcessScope& scope);

/// The tree of `group_id` is gone or was handed to another owner.
void disown_scope(pid_t group_id);

/// The adopted orphans now alive, each as a scope of its own (its descendants are found by the
/// scope). With a session id, only those whose environment holds MIRVAK_SESSION_ID with exactly
/// that value, and, with `unnamed_since`, every other that started at or after that time (clock ticks
/// since boot, as `ProcessRow::start_ticks`) and belongs to no owned tree. Empty when this process is
/// no subreaper.
[[nodiscard]] std::vector<ProcessScope> adopted_orphans(const std::optional<std::string>& session_id,
                                                        std::optional<std::uint64_t> unnamed_since = std::nullopt);

/// Ends the tree of a child that was run to its end (`scope`, taken as it started) and every adopted
/// orphan that started since the child did and belongs to no owned tree, then
/// waits until they have ended (polled, bounded). What a program left running never outlives its run.
void end_left_behind(ProcessScope scope);

/// Reaps the adopted orphans that have ended. Never waits.
void reap_adopted_orphans();

/// SIGKILL to every owned tree and every adopted orphan with its descendants, then reaps what it
/// can without waiting. Every way out of the program calls it: the end of `main`, and the paths
/// that end the process early (a second interrupt, a fatal error).
void kill_owned_processes();

/// The way out on a second termination request or hang-up: every owned process is ended, the output
/// flushed, and the process dies of `number` itself, so its parent sees why.
[[noreturn]] void end_with_signal(int number);

}  // namespace mirvak::adapters
