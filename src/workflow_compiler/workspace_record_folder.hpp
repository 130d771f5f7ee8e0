// The folders mirvak keeps its records in inside a workspace (`.mirvak/runs` and below), reached only
// through folders of the workspace's own.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>

namespace mirvak::workflow_compiler {

/// `workspace` joined with `names`, one folder each, when every one of them is a folder and no link
/// (made, 0755, where missing with `create`); none when one is a link or of another form, or cannot be
/// made: a record kept there never leads out of the workspace.
[[nodiscard]] std::optional<std::filesystem::path> own_workspace_folder(const std::filesystem::path& workspace,
                                                                        std::initializer_list<const char*> names,
                                                                        bool create);

}  // namespace mirvak::workflow_compiler
