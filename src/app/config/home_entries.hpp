// What mirvak itself keeps directly in its home folder, told apart from what else a folder used as the
// home holds (a workspace that is its own home).
#pragma once

#include <string_view>

namespace mirvak::app::config {

/// Whether `name`, one name in the home folder, is mirvak's own: the configuration, the sessions, the
/// workflow approvals and stage snapshots, the vault, the companion's files and locks, the scratch
/// folders, the room's filters, and the temporaries an atomic write of one of those leaves.
[[nodiscard]] bool is_home_entry(std::string_view name);

}  // namespace mirvak::app::config
