// The protected-asset message and the path check of the file tools.
#include "kernel/tools/acceptance/protected_access.hpp"

#include <fcntl.h>

#include <algorithm>

#include "kernel/ports/tool_session.hpp"
#include "kernel/tools/playwright/result.hpp"

namespace mirvak::kernel::tools::acceptance {

std::string protected_asset_message(const model::ToolContext& context) {
  if (context.session) {
    const auto tools = context.session->effective_tool_inventory();
    // binary_search needs the inventory in ascending order; in another order the tool could be
    // missed and the general message given.
    if (std::binary_search(tools.begin(), tools.end(), std::string(playwright::kToolName))) {
      return std::string(kProtectedAssetLead) + " " + std::string(playwright::kExecutorInstruction);
    }
  }
  return std::string(kProtectedAssetMessage);
}

ToolExpected<void> reject_protected_path(const model::ToolContext& context, std::string_view path) {
  // The regime test comes first, so with nothing asked the workspace is neither resolved nor
  // entered in the registry.
  if (any_regime_asked() && ProtectedFolders::of_workspace(context.workspace_root)->holds_path(path)) {
    return std::unexpected(error::Error::tool_not_executed(protected_asset_message(context)));
  }
  return {};
}

ToolExpected<void> reject_protected_reached(const model::ToolContext& context, int enclosing_fd,
                                            std::string_view path) {
  if (any_regime_asked() &&
      ProtectedFolders::of_workspace(context.workspace_root)->holds_resolved(enclosing_fd, path)) {
    return std::unexpected(error::Error::tool_not_executed(protected_asset_message(context)));
  }
  return {};
}

ToolExpected<void> reject_protected_target(const model::ToolContext& context, const Reached& reached) {
  if (any_regime_asked() && ProtectedFolders::of_workspace(context.workspace_root)
                                ->holds_reached(reached.enclosing_fd(), reached.path, reached.fd.get())) {
    return std::unexpected(error::Error::tool_not_executed(protected_asset_message(context)));
  }
  return {};
}

ToolExpected<void> reject_protected_name(const model::ToolContext& context, int folder, const std::string& name) {
  if (!any_regime_asked()) return {};
  // O_PATH needs no read permission on the file, and with O_NOFOLLOW it opens a link itself. A
  // link is then judged by its own inode, which the list of regular files does not hold.
  util::Fd target(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (target.valid() && ProtectedFolders::of_workspace(context.workspace_root)->snapshot().holds_file(target.get())) {
    return std::unexpected(error::Error::tool_not_executed(protected_asset_message(context)));
  }
  return {};
}

ProtectedWalk::ProtectedWalk(const model::ToolContext& context) {
  // Taken once, so the whole walk is judged against the same state without a lock per entry. With
  // no regime asked it stays empty and nothing is pruned.
  if (any_regime_asked()) snapshot_ = ProtectedFolders::of_workspace(context.workspace_root)->snapshot();
}

bool ProtectedWalk::prunes(const WalkEntry& entry) const {
  if (entry.kind != EntryKind::directory || snapshot_.empty()) return false;
  return snapshot_.covers_place(entry.path);
}

// Goes by device and inode, so a protected folder that was renamed, which prunes() cannot tell by
// its path, is still kept out.
bool ProtectedWalk::admits(int folder) const { return !snapshot_.holds_folder(folder); }

FolderAdmission ProtectedWalk::admission() const {
  if (snapshot_.identities.empty()) return {};
  // The callback keeps a pointer to this object, which must stay alive and in place until the walk
  // has ended.
  return [this](int folder) { return admits(folder); };
}

}  // namespace mirvak::kernel::tools::acceptance
