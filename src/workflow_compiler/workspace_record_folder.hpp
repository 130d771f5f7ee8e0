// The folders mirvak keeps its records in inside a workspace (`.mirvak/runs` and below), reached only
// through folders of the workspace's own.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>

namespace mirvak::workflow_compiler {

/// `workspace` joined with `names`, one folder each, when every one of them is a folder and no link
/// (made, 0755, where missing with `create`); none when one is a link or of another form, or cannot be
/// made: a record kept there never leads out of the workspace.
[[nodiscard]] std::optional<std::filesystem::path> own_workspace_folder(const std::filesystem::path& workspace,
                                                                        std::initializer_list<const char*> names,
                                                                        bool create);

/// Why a folder of the workspace's records cannot be read: `text` names it and what it is, `way_out` the
/// step that mends it as the user types it ("move {} aside", the chmod that opens it again, or for a
/// link to a folder of the workspace the step that puts that folder in its place).
struct RecordFolderFault {
  std::filesystem::path path;
  std::string text;
  std::string way_out;
};

/// The same folders looked at without making any: the folder when each is a folder of its own that
/// opens; none when one is missing; else what stands in the way (a link, a file, a FIFO, a folder that
/// does not open). What a record there would say cannot be known then, so the caller must not take it
/// for "nothing recorded".
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, RecordFolderFault> inspect_workspace_folder(
    const std::filesystem::path& workspace, std::initializer_list<const char*> names);

}  // namespace mirvak::workflow_compiler
