// Rebuilding a stored session's conversation from its journal.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "kernel/engine/session.hpp"

namespace mirvak::frontends::repl {

/// A resumed `Session` (history cap 4096) with every journal entry of `folder` applied in file
/// order. Fails with "session {} not found (no journal at {})" or "resume session {}: {}".
[[nodiscard]] std::expected<kernel::engine::Session, std::string> replay_session(
    const std::filesystem::path& folder, const std::string& session_id, const std::filesystem::path& workspace);

}  // namespace mirvak::frontends::repl
