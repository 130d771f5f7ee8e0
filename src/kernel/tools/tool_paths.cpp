// The file tools' paths: the session's workspace folder and the call's path scope.
#include "kernel/tools/tool_paths.hpp"

#include <algorithm>

#include "kernel/model/tool_context.hpp"
#include "kernel/tools/quoted_path.hpp"

namespace mirvak::kernel::tools {
namespace {

/// The scope's refusal of a place the call reached, as a not-executed error.
ToolExpected<void> within_scope(const model::ToolContext& context, const WorkspaceFolder& workspace,
                                std::string_view path) {
  // A context without a scope leaves the workspace folder as the only limit, already applied by
  // the caller's open or plan step.
  if (!context.path_scope) return {};
  const auto relative = workspace_relative(workspace, path);
  if (!relative) return std::unexpected(error::Error::tool_not_executed("path escapes workspace: " + quote_path(path)));
  // A value here means refusal and holds its message; an empty result means the place is admitted.
  // Reading it as a success flag would turn the scope around.
  if (auto refused = context.path_scope(*relative)) {
    return std::unexpected(error::Error::tool_not_executed(*refused));
  }
  return {};
}

}  // namespace

// Compares whole path components, not characters: with the workspace at /work/app,
// /work/app/src/a.cpp gives "src/a.cpp", while /work/app2/a.cpp gives none although the text
// begins alike. It is a comparison of names, so the path should already be canonical.
std::optional<std::string> workspace_relative(const WorkspaceFolder& workspace, std::string_view path) {
  const auto parts = path_components(path);
  const auto base = path_components(workspace.canonical());
  // The size test must come before std::equal, which reads as many parts as base has and would run
  // past the end of a shorter path. The leading slash is tested on its own because a split into
  // components need not show whether the path was absolute.
  if (!path.starts_with('/') || base.size() > parts.size() || !std::equal(base.begin(), base.end(), parts.begin())) {
    return std::nullopt;
  }
  std::string out;
  // When path is the workspace itself both sizes are equal, the loop does not run and the result
  // is "".
  for (std::size_t i = base.size(); i < parts.size(); ++i) {
    if (!out.empty()) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

ToolExpected<Reached> open_tool_path(const model::ToolContext& context, std::string_view path, OpenAs as) {
  auto folder = WorkspaceFolder::of(context);
  if (!folder) return std::unexpected(folder.error());
  auto reached = open_beneath(**folder, path, as);
  if (!reached) return std::unexpected(reached.error());
  // The scope is asked after the open because it judges the place reached, which is known only
  // then. If a request for docs/a leads to src/a, the scope is asked about src/a.
  if (auto scoped = within_scope(context, **folder, reached->path); !scoped) return std::unexpected(scoped.error());
  return reached;
}

ToolExpected<std::variant<Reached, Unreached>> open_tool_path_allow_missing(const model::ToolContext& context,
                                                                            std::string_view path, OpenAs as) {
  auto folder = WorkspaceFolder::of(context);
  if (!folder) return std::unexpected(folder.error());
  auto state = open_beneath_allow_missing(**folder, path, as);
  if (!state) return std::unexpected(state.error());
  // Both outcomes carry a path and both are held to the scope, so a name outside it is refused
  // whether or not something exists there.
  const std::string& reached_path =
      std::holds_alternative<Reached>(*state) ? std::get<Reached>(*state).path : std::get<Unreached>(*state).path;
  if (auto scoped = within_scope(context, **folder, reached_path); !scoped) return std::unexpected(scoped.error());
  return state;
}

ToolExpected<WriteTarget> plan_tool_write(const model::ToolContext& context, std::string_view path) {
  auto folder = WorkspaceFolder::of(context);
  if (!folder) return std::unexpected(folder.error());
  auto target = plan_write_beneath(**folder, path);
  if (!target) return std::unexpected(target.error());
  // The caller gets the target only after the scope has admitted its path, so a refused write ends
  // at the planning stage.
  if (auto scoped = within_scope(context, **folder, target->path); !scoped) return std::unexpected(scoped.error());
  return target;
}

ToolExpected<Reached> open_tool_workspace(const model::ToolContext& context, OpenAs as) {
  auto folder = WorkspaceFolder::of(context);
  if (!folder) return std::unexpected(folder.error());
  auto reached = open_workspace(**folder, context.workspace_root, as);
  if (!reached) return std::unexpected(reached.error());
  // The canonical folder is checked, not reached->path, because the reached place is shown by the
  // context's own workspace text, which can be spelled differently. The scope is asked about ""
  // here, so one that refuses "" also refuses tools called without a path.
  if (auto scoped = within_scope(context, **folder, (*folder)->canonical()); !scoped) {
    return std::unexpected(scoped.error());
  }
  return reached;
}

ToolExpected<Reached> open_tool_root(const model::ToolContext& context, const std::optional<std::string>& path) {
  // Only an absent path means the workspace; a present but empty string still goes through
  // open_tool_path.
  return path ? open_tool_path(context, *path, OpenAs::any) : open_tool_workspace(context, OpenAs::any);
}

ToolExpected<std::variant<Reached, Unreached>> open_tool_root_allow_missing(const model::ToolContext& context,
                                                                            const std::optional<std::string>& path) {
  if (path) return open_tool_path_allow_missing(context, *path, OpenAs::any);
  // The workspace has no missing case: if it cannot be opened the call fails, so without a path
  // the variant always holds Reached.
  auto workspace = open_tool_workspace(context, OpenAs::any);
  if (!workspace) return std::unexpected(workspace.error());
  return std::move(*workspace);
}

}  // namespace mirvak::kernel::tools
