// Which folder a session's workspace is, whatever path reaches it: kept beside the "workspace" marker.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::app {

/// The session folder's file that holds the identity.
inline constexpr const char* kWorkspaceIdentityFileName = "workspace_identity";

/// A folder's device and inode, what tells it from a later folder given the same inode (its birth time,
/// its file system's generation number, where the system keeps them), and the path the "workspace"
/// marker written with them names.
struct WorkspaceIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  /// "{seconds}.{nanoseconds, nine digits}".
  std::optional<std::string> birth;
  std::optional<std::uint64_t> generation;
  std::string path;
  friend bool operator==(const WorkspaceIdentity&, const WorkspaceIdentity&) = default;
};

/// The identity of the folder `workspace` reaches (links followed), recorded with `marker_text`; none
/// when it cannot be looked at or is no folder.
[[nodiscard]] std::optional<WorkspaceIdentity> workspace_identity_of(const std::filesystem::path& workspace,
                                                                     std::string marker_text);

/// The file's text: "{device} {inode} [birth={birth} ][generation={generation} ]{path}" on one line.
[[nodiscard]] std::string workspace_identity_text(const WorkspaceIdentity& identity);

/// The identity a session folder keeps; none when the file is gone (a session an earlier build made), is
/// no regular file or does not read as one: the session is then known by its marker's path alone.
[[nodiscard]] std::optional<WorkspaceIdentity> read_workspace_identity(const std::filesystem::path& session_folder);

/// What the identity file of a session folder holds: none when it is gone or this user may not read it;
/// else the identity, or why it is damaged ("{path}: {why}": not a regular file, empty, zero-filled,
/// junk or cut short).
[[nodiscard]] std::expected<std::optional<WorkspaceIdentity>, std::string> read_workspace_identity_record(
    const std::filesystem::path& session_folder);

/// Whether `recorded` is the folder `current` is, at another path: the same device and inode and, since
/// a new folder is often given a deleted one's inode at once, the same birth time and generation where
/// both sides know them. A record that holds neither never matches.
[[nodiscard]] bool same_folder_moved(const WorkspaceIdentity& recorded, const WorkspaceIdentity& current);

/// Whether `recorded`, of the folder at `current`'s path, names another folder than `current`: one made
/// again at that path since (restored, copied back, cloned again). A device number that changed with the
/// inode kept (a file system mounted again) is the same folder.
[[nodiscard]] bool made_again_at_path(const WorkspaceIdentity& recorded, const WorkspaceIdentity& current);

}  // namespace mirvak::app
