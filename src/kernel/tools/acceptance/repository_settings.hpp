// The files by which git decides what to run in a workspace's repositories: git outside the room reads
// them as the user (a shell prompt's `git status` at every Enter), so a confined command may read them
// but never change them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kernel::tools::acceptance {

/// Remembers the working trees (absolute, canonical) of the repositories nested in the canonical
/// `workspace`, as a stage's beginning found them; replaces what was remembered for it.
void set_nested_repositories(std::string_view workspace, std::vector<std::string> trees);

/// The existing files and folders inside the canonical `workspace` (itself left out) by which git
/// decides what to run there, canonical and sorted: of the workspace's repository and of each nested
/// one remembered, its `.git` when that is a file, and in its repository folder, its common folder,
/// their worktrees and modules, "config", "config.worktree", "commondir", "hooks" and "info"; the files
/// their configuration includes (include.path, includeIf.*.path) and the folder core.hooksPath names.
/// Links are never bound, nor what lies outside the workspace (read-only in the room as it is).
[[nodiscard]] std::vector<std::string> repository_settings(std::string_view workspace);

/// The values of `section.key` (section and key in any case, no subsection) and, with `any_subsection`,
/// of `section.<subsection>.key` in git configuration text, in order; quotes, escapes, comments and
/// continued lines read as git reads them.
[[nodiscard]] std::vector<std::string> git_config_values(std::string_view text, std::string_view section,
                                                         std::string_view key, bool any_subsection);

}  // namespace mirvak::kernel::tools::acceptance
