// Rebuilding a stored session's conversation from its journal.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "app/compose/reopened_session.hpp"

namespace mirvak::frontends::repl {

/// The stored session of `folder` as reopening makes it (history cap 4096, every journal entry
/// applied in file order, the calls a stop cut off before they started answered, the task list
/// settled against the journal); nothing is written. Fails with "session {} not found (no journal
/// at {})" or "resume session {}: {}".
[[nodiscard]] std::expected<app::ReopenedSession, std::string> replay_session(const std::filesystem::path& folder,
                                                                              const std::string& session_id,
                                                                              const std::filesystem::path& workspace);

}  // namespace mirvak::frontends::repl
