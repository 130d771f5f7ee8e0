// Where the REPL keeps its sessions and which one it resumes.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/compose/reopened_session.hpp"

namespace mirvak::frontends::repl {

/// The current folder made canonical (unchanged when that fails), as text.
[[nodiscard]] std::string canonical_workspace_text(const std::filesystem::path& workspace);

/// The folder name of the workspace's root session whose "journal.jsonl" was modified last, or
/// none (a missing "sessions" folder included). Folders whose "session_kind" is not "root", and
/// folders without one that hold "output.json", are not root sessions.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> latest_session_for_workspace(
    const std::filesystem::path& home, const std::filesystem::path& workspace);

/// Why the stored session in `folder` cannot continue, once reopening has answered the calls a stop
/// cut off before they started: its journal does not read (the text names the file and line), a
/// receipt of its companion does not read (checked with `companion`), its history leaves a tool
/// execution whose outcome is unknown, so the model may not be asked again, or it breaks the
/// tool-call protocol, so every request would be refused. None when it can, or when another REPL
/// holds it (opening it reports that). Changes nothing.
[[nodiscard]] std::optional<std::string> resume_blocker(const std::filesystem::path& folder,
                                                        const std::string& session_id, bool companion);

/// What `resume_blocker` finds, with the session as reopening makes it (for `workspace`) whenever its
/// records read, so that opening it need not read the journal again.
struct ResumeCheck {
  std::optional<std::string> blocker;
  std::optional<app::ReopenedSession> reopened;
};
[[nodiscard]] ResumeCheck check_resume(const std::filesystem::path& folder, const std::string& session_id,
                                       const std::filesystem::path& workspace, bool companion);

}  // namespace mirvak::frontends::repl
