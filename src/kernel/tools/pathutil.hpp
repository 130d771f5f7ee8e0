// Workspace path rules shared by the built-in tools: resolution for reading, writing and possibly
// missing targets, skipped folders, the protected acceptance area and the missing-target document.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/util/fd.hpp"

namespace mirvak::kernel::tools {

template <class T>
using ToolExpected = std::expected<T, error::Error>;

/// A target that may not exist yet, resolved inside the workspace.
struct PathState {
  enum class Kind { existing, missing };
  Kind kind;
  /// Existing: the canonical path. Missing: the canonical nearest existing ancestor joined with
  /// the remaining, not yet existing, names.
  std::string path;
  [[nodiscard]] bool exists() const { return kind == Kind::existing; }
  friend bool operator==(const PathState&, const PathState&) = default;
};

/// Folders that recursive walks do not enter and that list_dir never shows.
inline constexpr std::array<std::string_view, 10> kSkippedFolders{
    ".git", "target", "node_modules", ".mirvak", "dist", "build", ".next", "__pycache__", ".venv", ".pytest_cache"};

/// Returned whenever a protected acceptance path or command is refused in a session that does not
/// offer playwright_test: the hidden suite is never run from inside a session.
inline constexpr std::string_view kProtectedAssetMessage =
    "protected acceptance asset; do not inspect or wrap it. The hidden acceptance suite cannot be run "
    "here.";

/// Every resolution refusal below is `Error::tool_not_executed`: resolving changes nothing. A path
/// holding a NUL byte is refused first: "path contains a NUL byte: {}".
///
/// These take the workspace by its text and open it for the one call; the file tools resolve from
/// the folder their session opened once (kernel/tools/resolve_beneath.hpp), by the same rules:
/// every name is opened relative to the folder above it, links are read and followed inside the
/// workspace, and a path whose way leaves it is refused, whatever its canonical text says.

/// The path text as seen from the workspace (a relative text is joined to the workspace as it is
/// given), canonicalized, and refused when it does not exist or lies outside the workspace.
/// Errors: "canonicalize {}: {}", "canonicalize workspace: {}", "path escapes workspace: {}".
[[nodiscard]] ToolExpected<std::string> resolve_path(std::string_view workspace, std::string_view path);

/// Where a write would go, settled before any folder is created.
struct WriteTarget {
  /// The absolute target: canonical when it exists, else the canonical nearest existing folder
  /// joined with the missing names (".." resolved lexically).
  std::string path;
  /// False when the target exists and no folder is needed.
  bool creates_parents = false;
  /// The nearest existing folder (an O_PATH descriptor), the folders to create below it and the
  /// target's name in the last of them.
  util::Fd folder;
  std::vector<std::string> missing_folders;
  std::string name;
  // The texts of messages.
  std::string shown_parent;
  std::string shown;
};

/// Checks a write target without creating anything: the whole target must stay inside the
/// workspace, names below the nearest existing folder resolved lexically first ("a/../b" is "b").
/// Errors: those of `resolve_path`, "write path has no parent: {}", "write path has no file name:
/// {}".
[[nodiscard]] ToolExpected<WriteTarget> plan_path_for_write(std::string_view workspace, std::string_view path);
/// Creates the missing folders of a planned target, each relative to the folder above it and never
/// through a link; gives its canonical absolute path. "mkdir {}: {}" is a not-executed refusal only
/// while no folder has been created yet, and `Error::tool` after.
[[nodiscard]] ToolExpected<std::string> create_write_target(const WriteTarget& target);

/// `plan_path_for_write`, then `create_write_target`.
[[nodiscard]] ToolExpected<std::string> resolve_path_for_write(std::string_view workspace, std::string_view path);

/// Resolves a target that may not exist; creates nothing. A missing target must be named by plain
/// names below the workspace ("." and ".." refused). Errors additionally: "inspect path {}: {}",
/// "inspect path component {}: {}", "missing path has a non-directory ancestor: {}".
[[nodiscard]] ToolExpected<PathState> resolve_path_state_allow_missing(std::string_view workspace,
                                                                       std::string_view path);

/// True when any "/"-separated component of `relative` is a skipped folder name.
[[nodiscard]] bool is_path_skipped(std::string_view relative);
/// True when `name` itself is a skipped folder name.
[[nodiscard]] bool is_skipped_name(std::string_view name);

/// MIRVAK_PROTECTED_ACCEPTANCE is exactly "1"; read on every call.
[[nodiscard]] bool acceptance_protection_enabled();
/// The path lies in ".mirvak/acceptance" or ".mirvak/acceptance-results/artifacts" of the
/// workspace (judged literally when it cannot be canonicalized).
[[nodiscard]] bool is_protected_acceptance_path(std::string_view workspace, std::string_view path);
/// The protected-asset message as a not-executed refusal when protection is on and the path is
/// protected.
[[nodiscard]] ToolExpected<void> reject_protected_acceptance_path(std::string_view workspace, std::string_view path);

/// The tools that answer a missing target on their prepared path.
enum class MissingTargetTool { read_file, list_dir, glob, grep };

/// The compact missing-target document, such as
/// {"schema_version":1,"status":"absent","target":T,"target_state":"missing"}. `pattern` is used
/// by glob and grep only.
[[nodiscard]] ToolExpected<std::string> missing_target_document(MissingTargetTool tool, std::string_view target,
                                                                std::string_view pattern = {});

// Lexical helpers, exposed for the tools that split paths the same way.

/// The components of a "/"-separated path with empty and "." components dropped (".." kept).
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view path);
/// True when `path` equals `base` or lies below it, compared component by component.
[[nodiscard]] bool path_starts_with(std::string_view path, std::string_view base);
/// `base` joined with `name` by one "/"; `name` replaces `base` when absolute.
[[nodiscard]] std::string join_path(std::string_view base, std::string_view name);

}  // namespace mirvak::kernel::tools
