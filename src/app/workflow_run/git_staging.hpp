// Staging workspace paths into a private index without `git add`: files are hashed as they are
// (hash-object --no-filters), so no clean, smudge or process filter a repository declares ever runs.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/error/error.hpp"
#include "app/workflow_run/git_command.hpp"

namespace mirvak::app::workflow_run {

/// Brings the scratch's index, holding a base tree, to what the workspace holds under `roots`, as
/// `git add -A -- roots` would: tracked paths are updated or removed, untracked ones that git does not
/// ignore are added. Each path is reached from the workspace without following a link: one below a
/// link counts as removed, a link itself is recorded as a link, and a file is hashed from a copy taken
/// through its own descriptor. Left as the base has them: paths outside the workspace, nested
/// repositories, special files and whatever lies in a protected folder. Error: the failing step's text.
[[nodiscard]] std::expected<void, Error> stage_without_filters(const std::filesystem::path& workspace,
                                                               const GitScratch& scratch,
                                                               const std::vector<std::string>& roots);

}  // namespace mirvak::app::workflow_run
