// A link on the way to a workspace's workflow file: one that leads out of the workspace is never read
// through (a stage or a cloned repository may have put it there), and a scaffold contract is read
// through none. The user is told the step that puts what it leads to in its place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace mirvak::workflow_compiler {

struct LinkOnWay {
  std::filesystem::path link;    ///< the link itself, below the workspace
  std::filesystem::path target;  ///< where it leads, resolved
  bool leads_out = false;        ///< the target lies outside the workspace
};

/// The first folder or file from `workspace` down to `path` (below it) that is a symbolic link, or with
/// `only_out` the first that leads out of the workspace; none when there is no such link, or it leads
/// nowhere.
[[nodiscard]] std::optional<LinkOnWay> link_on_way(const std::filesystem::path& workspace,
                                                   const std::filesystem::path& path, bool only_out);

/// The link replaced by what it leads to, as typed: "rm {link} && mv {target} {link}" for a target
/// inside the workspace, "rm {link} && cp -R {target} {link}" (a copy: the place outside is left as it
/// is) for one outside.
[[nodiscard]] std::string replace_link_step(const LinkOnWay& on_way);

}  // namespace mirvak::workflow_compiler
