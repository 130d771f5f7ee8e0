// Workspace path rules shared by the built-in tools.
#include "kernel/tools/pathutil.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "kernel/json/value_tree.hpp"
#include "kernel/tools/quoted_path.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;

std::string os_text(int err) { return std::strerror(err); }

std::expected<std::string, int> canonicalize(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Resolution only looks: its refusals come before anything changed.
Error refused(std::string text) { return Error::tool_not_executed(text); }

ToolExpected<std::string> canonical_workspace(std::string_view workspace) {
  auto canon = canonicalize(std::string(workspace));
  if (!canon) return std::unexpected(refused("canonicalize workspace: " + os_text(canon.error())));
  return std::move(*canon);
}

ToolExpected<std::string> canonical_or_error(const std::string& path) {
  auto canon = canonicalize(path);
  if (!canon) return std::unexpected(refused("canonicalize " + quote_path(path) + ": " + os_text(canon.error())));
  return std::move(*canon);
}

Error escapes(std::string_view named) { return refused("path escapes workspace: " + quote_path(named)); }

// The operating system reads a path up to its first NUL: "a\0b" would silently become "a".
ToolExpected<void> reject_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(refused("path contains a NUL byte: " + quote_path(path)));
  }
  return {};
}

/// Whether a path exists (following links): ENOENT and ENOTDIR mean no; other failures are errors.
std::expected<bool, int> try_exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(errno);
}

bool exists(const std::string& path) {
  auto r = try_exists(path);
  return r && *r;
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// The path without trailing "/" and "/." pieces (the root stays "/").
std::string_view trim_trailing(std::string_view path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.remove_suffix(1);
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.remove_suffix(2);
    } else {
      return path;
    }
  }
}

/// The parent of a path, lexically, as the standard "parent" rule: none for the root or an
/// empty text; "" for a single relative name.
std::optional<std::string> parent_of(std::string_view path) {
  path = trim_trailing(path);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(trim_trailing(parent));
}

std::optional<std::string> file_name_of(std::string_view path) {
  path = trim_trailing(path);
  if (path.empty() || path == "/") return std::nullopt;
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == ".." || name == "." || name.empty()) return std::nullopt;
  return std::string(name);
}

/// `path` below `base` as its components; none when it does not lie below (or at) `base`.
std::optional<std::vector<std::string_view>> strip_prefix(std::string_view path,
                                                          std::string_view base) {
  const auto p = path_components(path);
  const auto b = path_components(base);
  if (path.starts_with('/') != base.starts_with('/')) return std::nullopt;
  if (b.size() > p.size()) return std::nullopt;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (p[i] != b[i]) return std::nullopt;
  }
  return std::vector<std::string_view>(p.begin() + static_cast<std::ptrdiff_t>(b.size()), p.end());
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool path_starts_with(std::string_view path, std::string_view base) {
  return strip_prefix(path, base).has_value();
}

std::string join_path(std::string_view base, std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  std::string out(base);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

ToolExpected<std::string> resolve_path(std::string_view workspace, std::string_view path) {
  if (auto clean = reject_nul(path); !clean) return std::unexpected(clean.error());
  const std::string candidate = join_path(workspace, path);
  auto canon = canonical_or_error(candidate);
  if (!canon) return std::unexpected(canon.error());
  auto ws = canonical_workspace(workspace);
  if (!ws) return std::unexpected(ws.error());
  if (!path_starts_with(*canon, *ws)) return std::unexpected(escapes(*canon));
  return std::move(*canon);
}

ToolExpected<WriteTarget> plan_path_for_write(std::string_view workspace, std::string_view path) {
  if (auto clean = reject_nul(path); !clean) return std::unexpected(clean.error());
  auto ws = canonical_workspace(workspace);
  if (!ws) return std::unexpected(ws.error());
  const std::string candidate = join_path(*ws, path);

  if (exists(candidate)) {
    auto canon = canonical_or_error(candidate);
    if (!canon) return std::unexpected(canon.error());
    if (!path_starts_with(*canon, *ws)) return std::unexpected(escapes(*canon));
    WriteTarget out;
    out.path = std::move(*canon);
    return out;
  }

  const auto parent = parent_of(candidate);
  if (!parent) return std::unexpected(refused("write path has no parent: " + quote_path(candidate)));
  const auto name = file_name_of(candidate);
  if (!name) return std::unexpected(refused("write path has no file name: " + quote_path(candidate)));

  std::optional<std::string> ancestor = *parent;
  while (ancestor && !exists(*ancestor)) ancestor = parent_of(*ancestor);
  if (!ancestor) return std::unexpected(escapes(candidate));
  auto canon_ancestor = canonical_or_error(*ancestor);
  if (!canon_ancestor) return std::unexpected(canon_ancestor.error());
  if (!path_starts_with(*canon_ancestor, *ws)) return std::unexpected(escapes(candidate));

  // Settle where the missing folders would go before creating any of them, so that a path such
  // as "missing/../../x/f" cannot create folders outside the workspace on its way to a refusal.
  const auto rest = strip_prefix(*parent, *ancestor);
  WriteTarget out;
  for (auto part : path_components(*canon_ancestor)) out.parent_parts.emplace_back(part);
  out.existing_depth = out.parent_parts.size();
  for (auto part : rest.value_or(std::vector<std::string_view>{})) {
    if (part == "..") {
      if (!out.parent_parts.empty()) out.parent_parts.pop_back();
      out.existing_depth = std::min(out.existing_depth, out.parent_parts.size());
    } else {
      out.parent_parts.emplace_back(part);
    }
  }
  std::string target_parent = "/";
  for (std::size_t i = 0; i < out.parent_parts.size(); ++i) {
    if (i > 0) target_parent.push_back('/');
    target_parent.append(out.parent_parts[i]);
  }
  if (!path_starts_with(target_parent, *ws)) return std::unexpected(escapes(candidate));
  out.path = join_path(target_parent, *name);
  out.workspace = std::move(*ws);
  out.shown_parent = *parent;
  out.shown = candidate;
  out.name = *name;
  out.creates_parents = true;
  return out;
}

ToolExpected<std::string> create_write_target(const WriteTarget& target) {
  if (!target.creates_parents) return target.path;
  // Until the first folder exists nothing has changed; after it a failure leaves a change behind.
  bool created = false;
  auto failed = [&](std::string text) { return created ? Error::tool(text) : refused(std::move(text)); };
  std::string cursor = "/";
  for (std::size_t i = 0; i < target.parent_parts.size(); ++i) {
    cursor = i == 0 ? "/" + target.parent_parts[0] : cursor + "/" + target.parent_parts[i];
    if (i < target.existing_depth) continue;
    if (::mkdir(cursor.c_str(), 0777) == 0) {
      created = true;
      continue;
    }
    const int err = errno;
    if (err == EEXIST && is_directory(cursor)) continue;
    return std::unexpected(failed("mkdir " + quote_path(target.shown_parent) + ": " + os_text(err)));
  }

  auto canon_parent = canonicalize(cursor);
  if (!canon_parent) {
    return std::unexpected(failed("canonicalize " + quote_path(cursor) + ": " + os_text(canon_parent.error())));
  }
  if (!path_starts_with(*canon_parent, target.workspace)) {
    return std::unexpected(failed("path escapes workspace: " + quote_path(target.shown)));
  }
  return join_path(*canon_parent, target.name);
}

ToolExpected<std::string> resolve_path_for_write(std::string_view workspace, std::string_view path) {
  auto target = plan_path_for_write(workspace, path);
  if (!target) return std::unexpected(target.error());
  return create_write_target(*target);
}

ToolExpected<PathState> resolve_path_state_allow_missing(std::string_view workspace,
                                                         std::string_view path) {
  if (auto clean = reject_nul(path); !clean) return std::unexpected(clean.error());
  auto ws = canonical_workspace(workspace);
  if (!ws) return std::unexpected(ws.error());
  const std::string candidate = join_path(*ws, path);
  auto found = try_exists(candidate);
  if (!found) {
    return std::unexpected(refused("inspect path " + quote_path(candidate) + ": " + os_text(found.error())));
  }
  if (*found) {
    auto canon = canonical_or_error(candidate);
    if (!canon) return std::unexpected(canon.error());
    if (!path_starts_with(*canon, *ws)) return std::unexpected(escapes(*canon));
    return PathState{PathState::Kind::existing, std::move(*canon)};
  }

  const auto rest = strip_prefix(candidate, *ws);
  if (!rest) return std::unexpected(escapes(candidate));
  std::string cursor = *ws;
  for (auto part : *rest) {
    if (part == "..") return std::unexpected(escapes(candidate));
    cursor = join_path(cursor, part);
    struct stat st {};
    if (::lstat(cursor.c_str(), &st) != 0) {
      const int err = errno;
      if (err == ENOENT || err == ENOTDIR) break;
      return std::unexpected(refused("inspect path component " + quote_path(cursor) + ": " + os_text(err)));
    }
    if (S_ISLNK(st.st_mode)) {
      auto canon = canonical_or_error(cursor);
      if (!canon) return std::unexpected(canon.error());
      if (!path_starts_with(*canon, *ws)) return std::unexpected(escapes(candidate));
      cursor = std::move(*canon);
    }
  }

  std::optional<std::string> ancestor = parent_of(candidate);
  while (ancestor) {
    auto there = try_exists(*ancestor);
    if (!there) {
      return std::unexpected(refused("inspect path " + quote_path(*ancestor) + ": " + os_text(there.error())));
    }
    if (*there) break;
    ancestor = parent_of(*ancestor);
  }
  if (!ancestor) return std::unexpected(escapes(candidate));
  const auto below = strip_prefix(candidate, *ancestor);
  if (!below) return std::unexpected(escapes(candidate));
  for (auto part : *below) {
    if (part == "..") return std::unexpected(escapes(candidate));
  }
  auto canon_ancestor = canonical_or_error(*ancestor);
  if (!canon_ancestor) return std::unexpected(canon_ancestor.error());
  if (!path_starts_with(*canon_ancestor, *ws)) return std::unexpected(escapes(candidate));
  if (!is_directory(*canon_ancestor)) {
    return std::unexpected(refused("missing path has a non-directory ancestor: " + quote_path(*ancestor)));
  }
  std::string out = *canon_ancestor;
  for (auto part : *below) out = join_path(out, part);
  return PathState{PathState::Kind::missing, std::move(out)};
}

bool is_skipped_name(std::string_view name) {
  for (auto skipped : kSkippedFolders) {
    if (name == skipped) return true;
  }
  return false;
}

bool is_path_skipped(std::string_view relative) {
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
  const std::string ws = canonicalize(std::string(workspace)).value_or(std::string(workspace));
  const std::string target = canonicalize(std::string(path)).value_or(std::string(path));
  const auto rest = strip_prefix(target, ws);
  if (!rest) return false;
  const auto& parts = *rest;
  if (parts.size() >= 2 && parts[0] == ".mirvak" && parts[1] == "acceptance") return true;
  return parts.size() >= 3 && parts[0] == ".mirvak" && parts[1] == "acceptance-results" &&
         parts[2] == "artifacts";
}

ToolExpected<void> reject_protected_acceptance_path(std::string_view workspace,
                                                    std::string_view path) {
  if (acceptance_protection_enabled() && is_protected_acceptance_path(workspace, path)) {
    return std::unexpected(refused(std::string(kProtectedAssetMessage)));
  }
  return {};
}

ToolExpected<std::string> missing_target_document(MissingTargetTool tool, std::string_view target,
                                                  std::string_view pattern) {
  nlohmann::json doc = nlohmann::json::object();
  doc["schema_version"] = 1;
  doc["target"] = std::string(target);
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
        Error::tool("serialize " + std::string(tool_name) + " result: " + text.error().message));
  }
  return std::move(*text);
}

}  // namespace mirvak::kernel::tools
