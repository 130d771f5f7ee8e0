// The session folders of the supervisor's host: which ones it may host, the titles it lists and
// the "mobile-session.json" that `start_session` writes.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/companion/supervisor/session_metadata.hpp"
#include "app/error/error.hpp"

namespace mirvak::app::companion::supervisor {

inline constexpr const char* kSessionNotAvailable = "Session is not available on this Host";
inline constexpr std::size_t kMaxTitleCharacters = 256;

/// The canonical workspace's last component as UTF-8 text, or "workspace" when it has none.
[[nodiscard]] std::string workspace_display_name(const std::filesystem::path& canonical_workspace);

/// The title the phone is shown: trimmed of white space, cut to its first 256 characters;
/// "New Session" when none is given.
[[nodiscard]] std::string session_title(const std::optional<std::string>& requested);

/// Whether the host may host this folder. It must be a real folder (a symbolic link is refused by
/// its own metadata), and a session of this host: its "workspace" marker names the canonical
/// workspace and its "session_kind" marker is "root", or it has no workspace marker yet and holds
/// the metadata `start_session` wrote for this id and workspace. Anything else is "Session is not
/// available on this Host"; an error reading the folder's own metadata gives its text. Nothing is
/// written.
[[nodiscard]] std::expected<void, Error> check_hostable_folder(const std::filesystem::path& folder,
                                                               std::string_view session_id,
                                                               const std::filesystem::path& canonical_workspace,
                                                               std::string_view display_name);

/// The folder's metadata when it reads, has schema 1 and names this id; nothing otherwise.
[[nodiscard]] std::optional<session::SessionMetadata> read_listed_metadata(const std::filesystem::path& folder,
                                                                           std::string_view session_id);

/// Creates the folder privately and writes the record as compact JSON to a private
/// ".mobile-session-{id}.tmp" sibling, flushed, then renamed over "mobile-session.json".
[[nodiscard]] std::expected<void, Error> write_session_metadata(const std::filesystem::path& metadata_path,
                                                                const session::SessionMetadata& metadata);

}  // namespace mirvak::app::companion::supervisor
