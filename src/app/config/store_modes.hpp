// The modes and owners of mirvak's stores in its home and in a workspace, answered the same way for
// every store: what this user can close again is closed, what needs another hand is named with the one
// step that works as typed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::app::config {

/// Why a store cannot serve this user for a mode or an owner ("{path} belongs to another user" or "{path}
/// cannot be read by this user for its mode"), and the step that brings it back as typed: "sudo chown -R
/// {user} {store}", "chmod u+rwx {store}" for the store's own mode, or "chmod -R u+rwX {store}" for what
/// lies in it. None discards what it holds.
struct StoreRefusal {
  std::filesystem::path store;
  /// The part refused: the store, or what lies in it (or a folder above it).
  std::filesystem::path path;
  std::string text;
  std::string step;
};

/// Settles the folder `store` and everything below it; links are neither followed nor changed, and a
/// store that is no folder (or none) is left to the checks of whoever reads it. Run as root, what root owns below a folder another user owns is given to that
/// user first, so that a run with sudo never locks its user out. Then the group's and others' bits are
/// taken off whatever this user owns. Returns "{store} was open to the group or others; closed again
/// (chmod -R go-rwx {store})" when something was closed, nothing otherwise. A store of the workspace
/// (`private_store` false) may be read by others: only its owners and this user's own access are settled.
/// Where the store's reader tells a file it cannot read in its own words with a way out of its own
/// (`shut_files_told`), a file this user's mode keeps from them is left to that reader.
[[nodiscard]] std::expected<std::vector<std::string>, StoreRefusal> settle_store(const std::filesystem::path& store,
                                                                                bool private_store = true,
                                                                                bool shut_files_told = false);

/// Settles each of `stores` in turn: the notes of all, or the first refusal.
[[nodiscard]] std::expected<std::vector<std::string>, StoreRefusal> settle_stores(
    const std::vector<std::filesystem::path>& stores);

/// Run as root, gives what root owns of `store` (a folder and what it holds, or a file) to the owner of
/// the folder that holds it when that is another user (a folder of a user's home or workspace); nothing
/// otherwise. Links are not followed.
void hand_back_store(const std::filesystem::path& store);

/// Run as root, hands back (hand_back_store) the home's sessions folder and its workflow stores: what a
/// run with sudo wrote in a user's home stays theirs to read.
void hand_back_home(const std::filesystem::path& home);

/// The stores of mirvak's home a workflow request or approval reads and writes: the vault's folders, the
/// workflow approvals, the workspace turns, the stage snapshots and the private git folder.
[[nodiscard]] std::vector<std::filesystem::path> workflow_home_stores(const std::filesystem::path& home);

/// This user's name for a step, their id when they have none.
[[nodiscard]] std::string this_user_name();

}  // namespace mirvak::app::config
