/*
 * Reopens a stored session for the REPL: it makes sure the folder holds a journal, leaves the
 * reading to app::read_stored_session and turns either failure into one line of text.
 */
#include "frontends/repl/session_replay.hpp"

namespace mirvak::frontends::repl {

std::expected<app::ReopenedSession, std::string> replay_session(const std::filesystem::path& folder,
                                                                const std::string& session_id,
                                                                const std::filesystem::path& workspace) {
  const auto journal = folder / "journal.jsonl";
  std::error_code ec;
  // With ec given, exists does not throw; a lookup that errors counts as not found too.
  if (!std::filesystem::exists(journal, ec)) {
    return std::unexpected("session " + session_id + " not found (no journal at " + journal.string() + ")");
  }
  auto reopened = app::read_stored_session(folder, session_id, workspace);
  if (!reopened) return std::unexpected("resume session " + session_id + ": " + reopened.error().to_string());
  return std::move(*reopened);
}

}  // namespace mirvak::frontends::repl
