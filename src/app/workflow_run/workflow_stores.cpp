#include "app/workflow_run/workflow_stores.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

namespace {

/// The workspace's runs folder when `.mirvak` is a folder of its own (a link is judged where it is read).
std::optional<fs::path> runs_folder(const fs::path& workspace) {
  struct stat st {};
  const fs::path dot = workspace / ".mirvak";
  if (::lstat(dot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return dot / "runs";
}

}  // namespace

std::expected<SettledStores, config::StoreRefusal> settle_workflow_stores(const fs::path& home,
                                                                          const fs::path& workspace) {
  SettledStores settled;
  for (const auto& store : config::workflow_home_stores(home)) {
    // An approval record that does not read names approving again; a kept beginning that does not read
    // withdraws the approval of the stage that kept it.
    const bool told = store.filename() == "workflow-approvals" || store.filename() == "stage-snapshots";
    auto one = config::settle_store(store, /*private_store=*/true, /*shut_files_told=*/told);
    if (one) {
      settled.notes.insert(settled.notes.end(), one->begin(), one->end());
      continue;
    }
    const auto name = store.filename();
    if (name == "workspace-turns" || name == "stage-snapshots") return std::unexpected(std::move(one.error()));
    if (!settled.held) settled.held = std::move(one.error());
  }
  if (auto runs = settle_workspace_runs(workspace); !runs) return std::unexpected(std::move(runs.error()));
  return settled;
}

std::expected<void, config::StoreRefusal> settle_workspace_runs(const fs::path& workspace) {
  const auto runs = runs_folder(workspace);
  if (!runs) return {};
  auto settled = config::settle_store(*runs, /*private_store=*/false);
  if (!settled) return std::unexpected(std::move(settled.error()));
  return {};
}

void hand_back_workflow_stores(const fs::path& home, const fs::path& workspace) {
  if (::geteuid() != 0) return;
  config::hand_back_home(home);
  if (const auto runs = runs_folder(workspace)) config::hand_back_store(*runs);
}

}  // namespace mirvak::app::workflow_run
