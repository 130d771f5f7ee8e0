// Where the REPL keeps its sessions and which one it resumes.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapters/detail/posix_file.hpp"
#include "app/compose/reopened_session.hpp"
#include "frontends/repl/session_workspace.hpp"

namespace mirvak::frontends::repl {

/// The current folder made canonical (unchanged when that fails), as text.
[[nodiscard]] std::string canonical_workspace_text(const std::filesystem::path& workspace);

/// The folder name of the workspace's root session whose "journal.jsonl" was modified last, or
/// none (a missing "sessions" folder included). A session is the workspace's when its "workspace" marker
/// names the path, whatever folder stands there now; at another path only when its folder identity tells
/// that folder from any later one given the same inode (`app::same_folder_moved`), or its marker's path
/// leads to this folder (moved with a link left). Folders whose "session_kind" is another kind
/// ("sub-agent"), and folders without one that hold "output.json", are not root sessions. A folder whose
/// markers are damaged is a candidate too, for `check_resume` to tell of: one whose "workspace" marker
/// is missing, holds no path or names another workspace (cut, a letter changed), when its journal's
/// first entry names this workspace, and one whose
/// "session_kind" holds no kind. So is one whose journal is gone though its event log holds the
/// session's events (`app::missing_journal`), by the event log's last change.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> latest_session_for_workspace(
    const std::filesystem::path& home, const std::filesystem::path& workspace);

/// Why the stored session in `folder` cannot continue, once reopening has answered the calls a stop
/// cut off before they started: a marker is missing or junk ("{path}: missing", "{path}: holds no
/// workspace path", "{path}: names another workspace than the session's journal ({workspace})",
/// "{path}: holds no session kind", "read session kind {path}: {cause}"; a marker that names the folder of
/// the journal's workspace by another path, a workspace moved with a link left behind, is none), its
/// journal or event log is
/// gone beside the other (`app::missing_journal`, `app::missing_event_log`), its folder or a store in it
/// may not be written by
/// this process, its journal or its event log does not read or verify (the text names the file and
/// line), a receipt of its companion does not read (checked with `companion`),
/// its history leaves a tool execution whose outcome is unknown, so the model may not be asked again, or it breaks the
/// tool-call protocol, so every request would be refused. None when it can, or when another process
/// holds it (`check_resume` tells that apart). Changes nothing but the lock file of a session that can
/// continue, and what a kill left half-made (`app::remove_kill_leftovers`), whether it can or not. With
/// `companion`, a controller lease that does not read is set aside for a new one once the session can
/// continue (`ResumeCheck::set_aside`).
[[nodiscard]] std::optional<std::string> resume_blocker(const std::filesystem::path& folder,
                                                        const std::string& session_id, bool companion);

/// What `resume_blocker` finds, after its folder is closed to the group and others again, with the session as reopening makes it (for `workspace`) whenever its
/// records read, so that opening it need not read the journal again. The session's "session.lock" is
/// taken before anything is read: `unavailable` is the lock's refusal ("contended": another process
/// holds the session), and a session that can continue comes with the lock, held for its opening.
struct ResumeCheck {
  std::optional<std::string> blocker;
  std::optional<app::ReopenedSession> reopened;
  std::optional<std::string> unavailable;
  std::optional<adapters::detail::Fd> lock;
  /// A read the system refused for now (a blob of the session it may not read, an input/output error),
  /// with nothing that makes the session unable to go on: the start stops with it, and the session is
  /// left for the next start, which resumes it once the read passes.
  std::optional<std::string> passing;
  /// With `passing`, when a mode refused the read: the command that lets this user read the part again
  /// (`app::read_access_step`).
  std::optional<std::string> passing_step;
  /// For a session that can continue: the path its marker names when that is not `workspace` made
  /// canonical (the workspace moved since the session last opened).
  std::optional<std::string> moved_from;
  /// The call whose outcome is unknown when that is what stops the session, named as its row named it
  /// (`kernel::engine::unknown_outcome_call`).
  std::optional<std::string> unknown_call;
  /// For a session that can continue: each record the check set aside to be made again (a controller
  /// lease that does not read), told as "{what it was}; set aside as {path}, and {what follows}".
  std::vector<std::string> set_aside;
  /// For a session that can continue: its marker names this path, but the folder here is not the one it
  /// last ran in (made again there since: restored, copied back, cloned again).
  bool made_again = false;
  /// What was closed again of a session folder opened to the group or others, whatever else is found.
  std::vector<std::string> closed;
  /// A session folder left open that this process cannot close: the start stops, naming the command.
  std::optional<OpenFolderRefusal> closing;
};
[[nodiscard]] ResumeCheck check_resume(const std::filesystem::path& folder, const std::string& session_id,
                                       const std::filesystem::path& workspace, bool companion);

}  // namespace mirvak::frontends::repl
