// Which folder a session's workspace is, whatever path reaches it: kept beside the "workspace" marker.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::app {

/// The session folder's file that holds the identity.
inline constexpr const char* kWorkspaceIdentityFileName = "workspace_identity";

/// A folder's device and inode, and the path the "workspace" marker written with them names.
struct WorkspaceIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::string path;
  friend bool operator==(const WorkspaceIdentity&, const WorkspaceIdentity&) = default;
};

/// The identity of the folder `workspace` reaches (links followed), recorded with `marker_text`; none
/// when it cannot be looked at or is no folder.
[[nodiscard]] std::optional<WorkspaceIdentity> workspace_identity_of(const std::filesystem::path& workspace,
                                                                     std::string marker_text);

/// The file's text: "{device} {inode} {path}" on one line.
[[nodiscard]] std::string workspace_identity_text(const WorkspaceIdentity& identity);

/// The identity a session folder keeps; none when the file is gone (a session an earlier build made), is
/// no regular file or does not read as one: the session is then known by its marker's path alone.
[[nodiscard]] std::optional<WorkspaceIdentity> read_workspace_identity(const std::filesystem::path& session_folder);

/// Whether `recorded` is the folder `current` is. The inode names a folder within its file system; a
/// device number that changed (a file system mounted again) with the inode and path kept is the same folder.
[[nodiscard]] bool same_workspace_folder(const WorkspaceIdentity& recorded, const WorkspaceIdentity& current);

}  // namespace mirvak::app
