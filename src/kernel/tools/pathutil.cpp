// Workspace path rules shared by the built-in tools.
#include "kernel/tools/pathutil.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "kernel/json/value_tree.hpp"
#include "kernel/tools/quoted_path.hpp"
#include "kernel/tools/resolve_beneath.hpp"
#include "kernel/tools/workspace_folder.hpp"

namespace mirvak::kernel::tools {
namespace {

// Turns path texts into checked workspace locations and builds the answer for missing targets. The
// resolvers first pass through folder_for, which refuses NUL bytes and opens the workspace, then
// leave the walk to the beneath functions; apart from plan_path_for_write, which returns its plan,
// they hand back text and no descriptor. The protected-area check goes another way: it
// canonicalizes both texts with realpath and compares them component by component.
std::expected<std::string, int> canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

/// `path` below `base` as its components; none when it does not lie below (or at) `base`.
std::optional<std::vector<std::string_view>> strip_prefix(std::string_view path, std::string_view base) {
  const auto p = path_components(path);
  const auto b = path_components(base);
  // Splitting drops the leading "/", so without this test "/a/b" would count as lying below the
  // relative "a".
  if (path.starts_with('/') != base.starts_with('/')) return std::nullopt;
  if (b.size() > p.size()) return std::nullopt;
  // Whole components are compared, so "/ws2/x" is not below "/ws". A ".." is compared as plain
  // text, so callers that need the real location must canonicalize first.
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return std::nullopt;
  }
  // The views point into `path`, whose text must outlive the result.
  return std::vector<std::string_view>(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

ToolExpected<std::shared_ptr<const WorkspaceFolder>> folder_for(std::string_view workspace, std::string_view path) {
  // Must precede any opening: system calls end a path at the first NUL and would act on a shorter
  // path than the one given.
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(error::Error::tool_not_executed("path contains a NUL byte: " + quote_path(path)));
  }
  return WorkspaceFolder::open(workspace);
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Each round takes the text up to the next "/"; a final part without one ends at size(), which
  // moves start past the end and stops the loop. "a//./b/" gives "a" and "b".
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool path_starts_with(std::string_view path, std::string_view base) { return strip_prefix(path, base).has_value(); }

std::string join_path(std::string_view base, std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  std::string out(base);
  // An empty base gets the slash too, so joining "" and "a" gives "/a", not "a".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

ToolExpected<std::string> resolve_path(std::string_view workspace, std::string_view path) {
  auto folder = folder_for(workspace, path);
  if (!folder) return std::unexpected(folder.error());
  auto reached = open_beneath(**folder, path, OpenAs::any);
  if (!reached) return std::unexpected(reached.error());
  // Only the text survives; the opened descriptor ends with this call. The name may lead elsewhere
  // by the time the caller uses it.
  return std::move(reached->path);
}

ToolExpected<WriteTarget> plan_path_for_write(std::string_view workspace, std::string_view path) {
  auto folder = folder_for(workspace, path);
  if (!folder) return std::unexpected(folder.error());
  return plan_write_beneath(**folder, path);
}

ToolExpected<std::string> create_write_target(const WriteTarget& target) {
  auto place = make_write_place(target);
  if (!place) return std::unexpected(place.error());
  return std::move(place->path);
}

// Planning finishes before anything is created, so a path refused there leaves no folders behind.
ToolExpected<std::string> resolve_path_for_write(std::string_view workspace, std::string_view path) {
  auto target = plan_path_for_write(workspace, path);
  if (!target) return std::unexpected(target.error());
  return create_write_target(*target);
}

ToolExpected<PathState> resolve_path_state_allow_missing(std::string_view workspace, std::string_view path) {
  auto folder = folder_for(workspace, path);
  if (!folder) return std::unexpected(folder.error());
  auto state = open_beneath_allow_missing(**folder, path, OpenAs::any);
  if (!state) return std::unexpected(state.error());
  // The variant holds either the opened target or the path of one that does not exist; both are
  // successful results here.
  if (auto* reached = std::get_if<Reached>(&*state))
    return PathState{PathState::Kind::existing, std::move(reached->path)};
  return PathState{PathState::Kind::missing, std::move(std::get<Unreached>(*state).path)};
}

bool is_skipped_name(std::string_view name) {
  for (auto skipped : kSkippedFolders) {
    if (name == skipped) return true;
  }
  return false;
}

bool is_path_skipped(std::string_view relative) {
  // One matching component at any depth is enough: "src/build/x" is skipped, "src/builder/x" is
  // not.
  for (auto part : path_components(relative)) {
    if (is_skipped_name(part)) return true;
  }
  return false;
}

bool acceptance_protection_enabled() {
  const char* value = std::getenv("MIRVAK_PROTECTED_ACCEPTANCE");
  return value != nullptr && std::string_view(value) == "1";
}

bool is_protected_acceptance_path(std::string_view workspace, std::string_view path) {
  // Each side falls back to its own text when realpath fails, for example because the target does
  // not exist yet. The two may then be spelled differently, one with links resolved and one
  // without.
  const std::string ws = canonicalize(std::string(workspace)).value_or(std::string(workspace));
  const std::string target = canonicalize(std::string(path)).value_or(std::string(path));
  const auto rest = strip_prefix(target, ws);
  if (!rest) return false;
  const auto& parts = *rest;
  // The size tests guard the indexing and let the folder itself count as protected, not just its
  // contents. ".mirvak/acceptance-results" alone is not protected; only "artifacts" inside it is.
  if (parts.size() >= 2 && parts[0] == ".mirvak" && parts[1] == "acceptance") return true;
  return parts.size() >= 3 && parts[0] == ".mirvak" && parts[1] == "acceptance-results" && parts[2] == "artifacts";
}

ToolExpected<void> reject_protected_acceptance_path(std::string_view workspace, std::string_view path) {
  // The switch is tested first, so with protection off no path is canonicalized.
  if (acceptance_protection_enabled() && is_protected_acceptance_path(workspace, path)) {
    return std::unexpected(error::Error::tool_not_executed(kProtectedAssetMessage));
  }
  return {};
}

ToolExpected<std::string> missing_target_document(MissingTargetTool tool, std::string_view target,
                                                  std::string_view pattern) {
  nlohmann::json doc = nlohmann::json::object();
  doc["schema_version"] = 1;
  doc["target"] = std::string(target);
  // Used only in the error text below; the document itself does not name the tool.
  std::string_view tool_name;
  switch (tool) {
    case MissingTargetTool::read_file:
      tool_name = "read_file";
      doc["status"] = "absent";
      doc["target_state"] = "missing";
      break;
    case MissingTargetTool::list_dir:
      tool_name = "list_dir";
      doc["status"] = "empty";
      doc["root_state"] = "missing";
      doc["entries"] = nlohmann::json::array();
      break;
    case MissingTargetTool::glob:
    // Both tools share one document shape, the only one that carries the pattern.
    case MissingTargetTool::grep:
      tool_name = tool == MissingTargetTool::glob ? "glob" : "grep";
      doc["status"] = "empty";
      doc["root_state"] = "missing";
      doc["matches"] = nlohmann::json::array();
      doc["pattern"] = std::string(pattern);
      break;
  }
  auto text = json::value_text(doc);
  if (!text) {
    return std::unexpected(
        error::Error::tool("serialize " + std::string(tool_name) + " result: " + text.error().message));
  }
  return std::move(*text);
}

}  // namespace mirvak::kernel::tools
