// Filter-free staging of checkpoint roots.
#include "app/workflow_run/git_staging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "kernel/tools/acceptance/protected_folders.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoObject = "0000000000000000000000000000000000000000";
// Arguments per hash-object run, well below any system's limit.
constexpr std::size_t kArgumentBytes = 64 * 1024;

std::string staging_trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

bool staging_succeeded(const ChildResult& r) { return r.exit_code && *r.exit_code == 0; }

std::expected<ChildResult, Error> staging_checked(std::expected<ChildResult, Error> run, std::string_view what) {
  if (!run) return run;
  if (!staging_succeeded(*run))
    return fail_with(ErrorCode::Failed, std::string(what) + ": " + staging_trimmed(run->stderr_bytes));
  return run;
}

std::vector<std::string_view> nul_separated_records(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\0');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

struct TrackedEntry {
  std::string mode;
};

struct StagedUpdate {
  std::string path;
  std::string mode;
  /// What is hashed: the file itself, or a file holding a link's target.
  std::string source;
};

}  // namespace

std::expected<void, Error> stage_without_filters(const fs::path& workspace, const GitScratch& scratch,
                                                 const std::vector<std::string>& roots) {
  // The listings name paths from the top of the repository, which may lie above the workspace.
  auto cdup = staging_checked(run_git(workspace, nullptr, {"rev-parse", "--show-cdup"}), "locate repository top");
  if (!cdup) return std::unexpected(cdup.error());
  const fs::path top = (workspace / staging_trimmed(cdup->stdout_bytes)).lexically_normal();

  std::vector<std::string> pathspec{"--"};
  pathspec.insert(pathspec.end(), roots.begin(), roots.end());
  std::vector<std::string> args{"ls-files", "-s", "-z", "--full-name"};
  args.insert(args.end(), pathspec.begin(), pathspec.end());
  auto staged = staging_checked(run_git(workspace, &scratch, args), "list checkpoint base paths");
  if (!staged) return std::unexpected(staged.error());
  args = {"ls-files", "-o", "-z", "--exclude-standard", "--full-name"};
  args.insert(args.end(), pathspec.begin(), pathspec.end());
  auto untracked = staging_checked(run_git(workspace, &scratch, args), "list new checkpoint paths");
  if (!untracked) return std::unexpected(untracked.error());
  auto file_mode = run_git(workspace, nullptr, {"config", "--bool", "core.fileMode"});
  if (!file_mode) return std::unexpected(file_mode.error());
  const bool modes_count = staging_trimmed(file_mode->stdout_bytes) != "false";

  std::map<std::string, std::optional<TrackedEntry>> paths;
  for (const std::string_view record : nul_separated_records(staged->stdout_bytes)) {
    // "mode sha stage\tpath"
    const auto tab = record.find('\t');
    if (tab == std::string_view::npos) continue;
    paths[std::string(record.substr(tab + 1))] = TrackedEntry{std::string(record.substr(0, record.find(' ')))};
  }
  for (const std::string_view path : nul_separated_records(untracked->stdout_bytes)) {
    // A nested repository is listed as its folder; `git add` would record a gitlink, this leaves it out.
    if (path.empty() || path.ends_with('/')) continue;
    paths.try_emplace(std::string(path));
  }

  const bool guarded = kernel::tools::acceptance::any_regime_asked();
  const auto protected_folders =
      guarded ? kernel::tools::acceptance::ProtectedFolders::of_workspace(workspace.string()) : nullptr;
  std::vector<std::string> removals;
  std::vector<StagedUpdate> updates;
  std::size_t links = 0;
  for (const auto& [path, tracked] : paths) {
    const fs::path full = top / path;
    if (protected_folders && protected_folders->holds_path(full.string())) continue;
    struct stat info {};
    if (::lstat(full.c_str(), &info) != 0) {
      if ((errno == ENOENT || errno == ENOTDIR) && tracked) removals.push_back(path);
      continue;
    }
    if (tracked && tracked->mode == "160000") continue;
    if (S_ISREG(info.st_mode)) {
      std::string mode = (info.st_mode & S_IXUSR) != 0 ? "100755" : "100644";
      if (!modes_count && tracked && (tracked->mode == "100644" || tracked->mode == "100755")) mode = tracked->mode;
      updates.push_back(StagedUpdate{path, std::move(mode), full.string()});
    } else if (S_ISLNK(info.st_mode)) {
      std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 0) + 1, '\0');
      const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
      if (n < 0) return fail_with(ErrorCode::Io, "read link " + full.string() + ": " + std::strerror(errno));
      target.resize(static_cast<std::size_t>(n));
      const fs::path holder = scratch.folder() / ("link-" + std::to_string(links++));
      std::ofstream(holder, std::ios::binary) << target;
      updates.push_back(StagedUpdate{path, "120000", holder.string()});
    } else if (S_ISDIR(info.st_mode) && tracked) {
      // A tracked file became a folder: its files are listed as new paths.
      removals.push_back(path);
    }
  }

  std::string info_lines;
  for (const std::string& path : removals) info_lines += "0 " + std::string(kNoObject) + "\t" + path + '\0';
  for (std::size_t start = 0; start < updates.size();) {
    std::vector<std::string> hash{"hash-object", "-w", "--no-filters", "--"};
    std::size_t bytes = 0;
    std::size_t end = start;
    while (end < updates.size() && (end == start || bytes + updates[end].source.size() < kArgumentBytes)) {
      bytes += updates[end].source.size() + 1;
      hash.push_back(updates[end++].source);
    }
    auto hashed = staging_checked(run_git(workspace, nullptr, hash), "hash checkpoint files");
    if (!hashed) return std::unexpected(hashed.error());
    std::string_view out = hashed->stdout_bytes;
    for (std::size_t i = start; i < end; ++i) {
      const auto line_end = out.find('\n');
      const std::string id = staging_trimmed(out.substr(0, line_end));
      if (id.empty()) return fail_with(ErrorCode::Failed, "hash checkpoint files: missing object id");
      info_lines += updates[i].mode + " " + id + "\t" + updates[i].path + '\0';
      out.remove_prefix(line_end == std::string_view::npos ? out.size() : line_end + 1);
    }
    start = end;
  }
  if (info_lines.empty()) return {};
  auto updated = staging_checked(run_git(workspace, &scratch, {"update-index", "-z", "--index-info"}, info_lines),
                                 "update checkpoint index");
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace mirvak::app::workflow_run
