#include "app/scaffold_contract/scaffold_files.hpp"

#include "kernel/tools/workspace_file.hpp"
#include "kernel/util/regular_file.hpp"

#include <algorithm>
#include <fstream>

namespace mirvak::app::scaffold_contract {

namespace fs = std::filesystem;

namespace {

std::string single_quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

bool is_inside(const fs::path& path, const fs::path& root) {
  auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

}  // namespace

std::expected<fs::path, Error> resolve_scaffold_path(std::string_view declared, const fs::path& workspace_root,
                                                     ScaffoldPathKind kind) {
  if (declared.empty()) return fail_with(ErrorCode::Failed, "scaffold path must be non-empty");
  fs::path relative{std::string(declared)};
  bool is_dot = declared == ".";
  if (relative.is_absolute() || relative.has_root_name()) {
    return fail_with(ErrorCode::Failed, "scaffold path must be contained and relative: " + single_quoted(declared));
  }
  for (const auto& component : relative) {
    // A doubled or trailing "/" shows up as an empty component: read as one separator or none.
    if (component.empty() || (is_dot && component == ".")) continue;
    if (component == "." || component == "..") {
      return fail_with(ErrorCode::Failed, "scaffold path must be contained and relative: " + single_quoted(declared));
    }
  }

  if (!is_dot) {
    fs::path walked_full = workspace_root;
    fs::path walked;
    for (const auto& component : relative) {
      if (component.empty()) continue;
      walked_full /= component;
      walked /= component;
      std::error_code ec;
      auto status = fs::symlink_status(walked_full, ec);
      if (ec)
        return fail_with(ErrorCode::Failed,
                         "inspect scaffold path " + single_quoted(walked.string()) + ": " + ec.message());
      if (fs::is_symlink(status)) {
        return fail_with(ErrorCode::Failed,
                         "scaffold path may not traverse a symlink: " + single_quoted(walked.string()));
      }
    }
  }

  std::error_code ec;
  fs::path canonical = fs::canonical(workspace_root / relative, ec);
  if (ec) return fail_with(ErrorCode::Failed, "resolve scaffold path " + single_quoted(declared) + ": " + ec.message());
  if (!is_inside(canonical, workspace_root))
    return fail_with(ErrorCode::Failed, "scaffold path escapes workspace: " + single_quoted(declared));

  auto status = fs::status(canonical, ec);
  if (ec) return fail_with(ErrorCode::Failed, "inspect scaffold path " + single_quoted(declared) + ": " + ec.message());
  if (kind == ScaffoldPathKind::Folder && !fs::is_directory(status)) {
    return fail_with(ErrorCode::Failed, "scaffold working_directory is not a directory: " + single_quoted(declared));
  }
  if (kind == ScaffoldPathKind::File && !fs::is_regular_file(status)) {
    return fail_with(ErrorCode::Failed, "scaffold path is not a regular file: " + single_quoted(declared));
  }
  return canonical;
}

std::expected<std::string, Error> bounded_read(const fs::path& workspace_root, const fs::path& path, std::size_t limit,
                                               std::string_view label) {
  std::string shown = single_quoted(path.string());
  std::string what = "scaffold " + std::string(label) + " " + shown;
  // Read as every workspace file is: a link or a FIFO put in the file's place after it was checked is
  // refused, never followed out of the workspace or waited on.
  auto folder = kernel::tools::WorkspaceFolder::open(workspace_root.string());
  if (!folder) return fail_with(ErrorCode::Failed, "inspect " + what + ": " + folder.error().message());
  auto opened = kernel::tools::open_workspace_file(**folder, path.string());
  if (!opened) {
    // A file that is gone or of another kind fails its metadata; one that is there and refuses to
    // open (no read permission) fails its read.
    if (opened.error().kind != kernel::tools::WorkspaceFileError::Kind::failed) {
      return fail_with(ErrorCode::Failed, "inspect " + what + ": " + opened.error().text);
    }
    return fail_with(ErrorCode::Io, "read " + what + ": " + opened.error().text);
  }
  // Read up to one byte past the limit so a file that grew since it was checked is still refused.
  auto read = kernel::util::read_regular_fd_prefix(opened->get(), limit);
  if (!read) return fail_with(ErrorCode::Io, "read " + what + ": " + read.error());
  if (read->truncated) return fail_with(ErrorCode::Failed, what + " exceeds " + std::to_string(limit) + " bytes");
  return std::move(read->bytes);
}

}  // namespace mirvak::app::scaffold_contract
