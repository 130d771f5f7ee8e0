// The stores a workflow request or approval reads and writes, settled for their modes and owners
// before any of them is read.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/config/store_modes.hpp"

namespace mirvak::app::workflow_run {

/// What settling the stores of a request found: the notes of what was closed again, and the first refusal
/// of a store the judgement of a killed stage does not read (the vault's, the approvals', the private git
/// folder), held so that such a stage is judged and told first.
struct SettledStores {
  std::vector<std::string> notes;
  std::optional<config::StoreRefusal> held;
};

/// The home's workflow stores and the workspace's `.mirvak/runs` settled (see `config::settle_store`);
/// the refusal of one a stage's judgement reads (`workspace-turns`, `stage-snapshots`, `.mirvak/runs`)
/// at once. An approval record or a kept beginning this user's mode keeps from them is left to its own
/// reading, which names approving again or withdraws the approval.
[[nodiscard]] std::expected<SettledStores, config::StoreRefusal> settle_workflow_stores(
    const std::filesystem::path& home, const std::filesystem::path& workspace);

/// The workspace's `.mirvak/runs` alone settled for its owners and this user's access; it may stay
/// readable by others.
[[nodiscard]] std::expected<void, config::StoreRefusal> settle_workspace_runs(const std::filesystem::path& workspace);

/// Run as root, gives what the run made in those stores and in the home's sessions to the user whose
/// home or workspace holds them.
void hand_back_workflow_stores(const std::filesystem::path& home, const std::filesystem::path& workspace);

}  // namespace mirvak::app::workflow_run
