// What the file tools and the shell screening tell the model about the protected folders, and the
// check every file tool makes on a path it resolved.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "kernel/model/tool_context.hpp"
#include "kernel/tools/acceptance/protected_folders.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/resolve_beneath.hpp"
#include "kernel/tools/walker.hpp"

namespace mirvak::kernel::tools::acceptance {

inline constexpr std::string_view kProtectedAssetLead = "protected acceptance asset; do not inspect or wrap it.";

/// The protected-asset message for the call's session. While the session offers playwright_test,
/// whose route refuses Playwright typed into bash, it is the lead followed by that tool's own
/// instruction; otherwise the message that says the hidden suite cannot be run here.
[[nodiscard]] std::string protected_asset_message(const model::ToolContext& context);

/// The protected-asset message as a not-executed refusal when `path` (absolute, as the tool resolved
/// it) lies in a protected folder of a regime now on: where such a folder belongs, or inside the held
/// folder wherever it has been moved to.
[[nodiscard]] ToolExpected<void> reject_protected_path(const model::ToolContext& context, std::string_view path);

/// The same for a target a resolver reached: `enclosing_fd` is the folder it opened (the target, or
/// the folder holding it) and `path` the canonical path, which may name folders not made yet. The
/// check starts from the descriptor, so it judges what the tool then works on.
[[nodiscard]] ToolExpected<void> reject_protected_reached(const model::ToolContext& context, int enclosing_fd,
                                                          std::string_view path);

/// `reject_protected_reached` for a target a resolver opened, refused as well when the target is one
/// of the protected files under another name (a hard link).
[[nodiscard]] ToolExpected<void> reject_protected_target(const model::ToolContext& context, const Reached& reached);

/// Refused when `name` in the open `folder`, not followed if it is a link, is one of the protected
/// files; nothing there is no refusal.
[[nodiscard]] ToolExpected<void> reject_protected_name(const model::ToolContext& context, int folder,
                                                       const std::string& name);

/// Leaves the protected folders out of a recursive walk, whatever their names are now.
class ProtectedWalk {
 public:
  explicit ProtectedWalk(const model::ToolContext& context);
  /// True for a folder entry where a protected folder belongs.
  [[nodiscard]] bool prunes(const WalkEntry& entry) const;
  /// False for an opened folder that is a protected folder (under any name): for the walk's
  /// `FolderAdmission`.
  [[nodiscard]] bool admits(int folder) const;
  /// False for an opened file that is one of the protected files, under whatever name.
  [[nodiscard]] bool admits_file(int fd) const { return !snapshot_.holds_file(fd); }
  /// `admits` as the walk takes it; empty when nothing is protected.
  [[nodiscard]] FolderAdmission admission() const;

 private:
  ProtectedSnapshot snapshot_;
};

}  // namespace mirvak::kernel::tools::acceptance
