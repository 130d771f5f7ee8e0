// The stores a workflow request or approval reads and writes, settled for their modes and owners
// before any of them is read.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/config/store_modes.hpp"

namespace mirvak::app::workflow_run {

/// The home's workflow stores and the workspace's `.mirvak/runs` settled (see `config::settle_store`):
/// the notes of what was closed again, or the first refusal with its step.
[[nodiscard]] std::expected<std::vector<std::string>, config::StoreRefusal> settle_workflow_stores(
    const std::filesystem::path& home, const std::filesystem::path& workspace);

/// The workspace's `.mirvak/runs` alone settled for its owners and this user's access; it may stay
/// readable by others.
[[nodiscard]] std::expected<void, config::StoreRefusal> settle_workspace_runs(const std::filesystem::path& workspace);

/// Run as root, gives what the run made in those stores and in the home's sessions to the user whose
/// home or workspace holds them.
void hand_back_workflow_stores(const std::filesystem::path& home, const std::filesystem::path& workspace);

}  // namespace mirvak::app::workflow_run
