// Filter-free staging of checkpoint roots.
#include "app/workflow_run/git_staging.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>

#include "kernel/tools/acceptance/protected_folders.hpp"
#include "kernel/tools/resolve_beneath.hpp"
#include "kernel/tools/workspace_folder.hpp"
#include "kernel/util/fd.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace util = kernel::util;

namespace {

// Brings a private index up to what the workspace holds now by copying each file into the scratch
// folder, hashing the copies and handing git the resulting ids as index lines.
// `stage_without_filters` lists tracked and untracked paths, walks them in sorted order and gives
// each one to a `StagedCopies`, which hashes in batches and gathers the lines. The index changes
// only in the last git run, so an error before that leaves it as it was, though blobs already
// hashed may remain in the object store.
constexpr std::string_view kNoObject = "0000000000000000000000000000000000000000";
// Arguments per hash-object run, well below any system's limit.
constexpr std::size_t kArgumentBytes = 64 * 1024;

// A text of blanks alone gives an empty string, which `flush` reads as a missing object id.
std::string staging_trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// A child that left no exit code counts as failed, just like one with a nonzero code.
bool staging_succeeded(const ChildResult& r) { return r.exit_code && *r.exit_code == 0; }

// Lets callers test one thing: a failure to start passes through unchanged, and a git that ran but
// failed becomes `what` followed by its trimmed stderr.
std::expected<ChildResult, Error> staging_checked(std::expected<ChildResult, Error> run, std::string_view what) {
  if (!run) return run;
  if (!staging_succeeded(*run))
    return fail_with(ErrorCode::Failed, std::string(what) + ": " + staging_trimmed(run->stderr_bytes));
  return run;
}

// The views point into `text`, so the child result that owns the output must outlive them. A
// closing NUL adds no empty record: both "a\0b\0" and "a\0b" give a and b.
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

// What the index says of a path, with the mode as the octal text git prints. In the path map an
// empty optional stands for an untracked path.
struct TrackedEntry {
  std::string mode;
};

/// The checkpoint's files as the workspace holds them now, each reached from the workspace's
/// descriptor without following a link and copied into the scratch folder from its own descriptor,
/// then hashed there in batches: nothing the stage made can lead git to a file elsewhere.
class StagedCopies {
 public:
  // Both arguments are kept by reference and must outlive this object.
  StagedCopies(const fs::path& workspace, const GitScratch& scratch) : workspace_(workspace), scratch_(scratch) {}

  /// Copies the open regular file for `path`.
  std::expected<void, Error> add_file(const std::string& path, std::string mode, int fd) {
    const fs::path holder = next_holder();
    // O_EXCL and O_NOFOLLOW make sure the bytes go into a newly made file, not through something
    // already standing at that name.
    util::Fd out(::open(holder.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return fail_with(ErrorCode::Io, "copy " + path + ": " + std::strerror(errno));
    char block[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd, block, sizeof block);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail_with(ErrorCode::Io, "read " + path + ": " + std::strerror(errno));
      if (n == 0) break;
      if (!util::write_all(out.get(), std::string_view(block, static_cast<std::size_t>(n)))) {
        return fail_with(ErrorCode::Io, "copy " + path + ": " + std::strerror(errno));
      }
    }
    return add(path, std::move(mode), holder);
  }

  /// Records a link as git does: a blob of its target text.
  std::expected<void, Error> add_link(const std::string& path, const std::string& target) {
    const fs::path holder = next_holder();
    // The temporary stream closes at the end of this statement, so the text is flushed before
    // `add`, which may hash the holder at once.
    std::ofstream(holder, std::ios::binary) << target;
    return add(path, "120000", holder);
  }

  // Mode 0 tells `update-index --index-info` to drop the path. Nothing needs hashing, so the line
  // is written at once and may precede those of copies still pending.
  void remove(const std::string& path) { info_lines_ += "0 " + std::string(kNoObject) + "\t" + path + '\0'; }

  /// Hashes what is pending; gives the index lines of every path.
  std::expected<std::string, Error> finish() {
    // Copies of a batch that never reached the limit are still waiting here; without this their
    // paths would get no index line.
    if (auto flushed = flush(); !flushed) return std::unexpected(flushed.error());
    return std::move(info_lines_);
  }

 private:
  // A copy waiting for its object id. The order in `pending_` is all that ties an output line of
  // git to its path.
  struct Pending {
    std::string path;
    std::string mode;
    fs::path holder;
  };

  // The counter is not reset between batches, so a holder name is not used twice, and repository
  // paths play no part in it.
  fs::path next_holder() { return scratch_.folder() / ("staged-" + std::to_string(holders_++)); }

  std::expected<void, Error> add(const std::string& path, std::string mode, const fs::path& holder) {
    // Counts the argument with its terminating byte. With holders of 30 characters each adds 31,
    // so the batch is hashed at the 2115th copy, when the sum reaches 65565.
    pending_bytes_ += holder.native().size() + 1;
    pending_.push_back(Pending{path, std::move(mode), holder});
    // Arguments per hash-object run stay well below any system's limit; the copies go once hashed.
    if (pending_bytes_ >= kArgumentBytes) return flush();
    return {};
  }

  // Hashes the batch in one git run and pairs the nth output line with the nth pending copy. After
  // an error the batch may be half turned into lines, so the staging must be given up, as the
  // callers do.
  std::expected<void, Error> flush() {
    if (pending_.empty()) return {};
    std::vector<std::string> hash{"hash-object", "-w", "--no-filters", "--"};
    for (const Pending& p : pending_) hash.push_back(p.holder.string());
    auto hashed = staging_checked(run_git(workspace_, nullptr, hash), "hash checkpoint files");
    if (!hashed) return std::unexpected(hashed.error());
    std::string_view out = hashed->stdout_bytes;
    for (const Pending& p : pending_) {
      const auto line_end = out.find('\n');
      const std::string id = staging_trimmed(out.substr(0, line_end));
      // Fewer output lines than copies end up here, because the id is empty once the output is
      // used up.
      if (id.empty()) return fail_with(ErrorCode::Failed, "hash checkpoint files: missing object id");
      info_lines_ += p.mode + " " + id + "\t" + p.path + '\0';
      out.remove_prefix(line_end == std::string_view::npos ? out.size() : line_end + 1);
      std::error_code ec;
      // A failed removal is ignored, since the scratch folder takes any leftover with it.
      fs::remove(p.holder, ec);
    }
    pending_.clear();
    pending_bytes_ = 0;
    return {};
  }

  const fs::path& workspace_;
  const GitScratch& scratch_;
  std::vector<Pending> pending_;
  std::size_t pending_bytes_ = 0;
  std::size_t holders_ = 0;
  std::string info_lines_;
};

// readlinkat neither terminates the text nor reports that it was cut, so a result that fills the
// whole buffer gives none.
std::optional<std::string> link_text(int folder, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
  if (n < 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  return target;
}

}  // namespace

std::expected<void, Error> stage_without_filters(const fs::path& workspace, const GitScratch& scratch,
                                                 const std::vector<std::string>& roots) {
  // The listings name paths from the top of the repository, which may lie above the workspace.
  auto prefix_run = staging_checked(run_git(workspace, nullptr, {"rev-parse", "--show-prefix"}), "locate workspace");
  if (!prefix_run) return std::unexpected(prefix_run.error());
  const std::string prefix = staging_trimmed(prefix_run->stdout_bytes);

  // The "--" keeps a root that begins with a dash from being read as an option.
  std::vector<std::string> pathspec{"--"};
  pathspec.insert(pathspec.end(), roots.begin(), roots.end());
  std::vector<std::string> args{"ls-files", "-s", "-z", "--full-name"};
  args.insert(args.end(), pathspec.begin(), pathspec.end());
  // Both listings read the private index, so "tracked" means present in the base tree there, not
  // in the user's own index.
  auto staged = staging_checked(run_git(workspace, &scratch, args), "list checkpoint base paths");
  if (!staged) return std::unexpected(staged.error());
  args = {"ls-files", "-o", "-z", "--exclude-standard", "--full-name"};
  args.insert(args.end(), pathspec.begin(), pathspec.end());
  auto untracked = staging_checked(run_git(workspace, &scratch, args), "list new checkpoint paths");
  if (!untracked) return std::unexpected(untracked.error());
  // The exit code is not tested: git config exits nonzero for an unset key, and the empty output
  // then leaves modes counting. Only an explicit "false" turns them off.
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
    // A path already tracked keeps its entry; a new one gets the empty optional.
    paths.try_emplace(std::string(path));
  }

  auto root = kernel::tools::WorkspaceFolder::open(workspace.string());
  if (!root) return fail_with(ErrorCode::Io, "open workspace: " + root.error().message());
  // When this is false the pointer stays null, which switches off both protected-folder tests in
  // the loop.
  const bool guarded = kernel::tools::acceptance::any_regime_asked();
  const auto protected_folders =
      guarded ? kernel::tools::acceptance::ProtectedFolders::of_workspace(workspace.string()) : nullptr;
  StagedCopies copies(workspace, scratch);
  for (const auto& [path, tracked] : paths) {
    // Only what lies beneath the workspace is the stage's.
    if (!path.starts_with(prefix)) continue;
    // With the prefix "sub/", "sub/src/a.c" becomes "src/a.c". At the top of the repository the
    // prefix is empty and nothing is cut.
    const std::string relative = path.substr(prefix.size());
    const fs::path below(relative);
    if (protected_folders && protected_folders->holds_path(((*root)->canonical() / below).string())) continue;
    // Mode 160000 is a gitlink, so a submodule's recorded commit stays as the base has it.
    if (tracked && tracked->mode == "160000") continue;
    // Every folder on the way is reached without a link; a link among them removes the path.
    auto folder = kernel::tools::open_folder_no_links((*root)->fd(), below.parent_path().string(), /*create=*/false,
                                                      (*root)->canonical());
    if (!folder) {
      // Other kinds of failure leave the base entry alone. An untracked path needs no removal, as
      // the index does not hold it.
      if (folder.error().kind() == kernel::error::ErrorKind::ToolNotExecuted && tracked) copies.remove(path);
      continue;
    }
    // The earlier test judged the path's text; this one judges the folder actually opened.
    if (protected_folders && protected_folders->holds_fd(folder->get())) continue;
    const std::string name = below.filename().string();
    struct stat info {};
    if (::fstatat(folder->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      // Only a path that is really gone is removed. A failure such as denied access does not count
      // as a deletion.
      if ((errno == ENOENT || errno == ENOTDIR) && tracked) copies.remove(path);
      continue;
    }
    if (S_ISREG(info.st_mode)) {
      // O_NONBLOCK keeps the open from hanging if a FIFO took the file's place after the fstatat,
      // and O_NOFOLLOW makes it fail on a link. The fstat that follows then describes the very
      // file that is read.
      util::Fd file(::openat(folder->get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
      if (!file.valid() || ::fstat(file.get(), &info) != 0) {
        return fail_with(ErrorCode::Io, "read " + path + ": " + std::strerror(errno));
      }
      // Replaced by something else meanwhile: left as the base has it.
      if (!S_ISREG(info.st_mode)) continue;
      // Git records just the owner's execute bit: 0744 gives 100755, while 0654 gives 100644.
      std::string mode = (info.st_mode & S_IXUSR) != 0 ? "100755" : "100644";
      // With core.fileMode off the bit on disk is not used for a tracked regular file. A path the
      // base held as a link has no such mode to keep and takes the one computed above.
      if (!modes_count && tracked && (tracked->mode == "100644" || tracked->mode == "100755")) mode = tracked->mode;
      if (auto added = copies.add_file(path, std::move(mode), file.get()); !added) return added;
    } else if (S_ISLNK(info.st_mode)) {
      auto target = link_text(folder->get(), name);
      if (!target) return fail_with(ErrorCode::Io, "read link " + path + ": " + std::strerror(errno));
      if (auto added = copies.add_link(path, *target); !added) return added;
    } else if (S_ISDIR(info.st_mode) && tracked) {
      // A tracked file became a folder: its files are listed as new paths.
      copies.remove(path);
    }
  }

  auto info_lines = copies.finish();
  if (!info_lines) return std::unexpected(info_lines.error());
  if (info_lines->empty()) return {};
  // The lines travel over stdin, so their number meets no argument limit, and -z matches their NUL
  // endings, so a path may contain a newline.
  auto updated = staging_checked(run_git(workspace, &scratch, {"update-index", "-z", "--index-info"}, *info_lines),
                                 "update checkpoint index");
  if (!updated) return std::unexpected(updated.error());
  return {};
}

}  // namespace mirvak::app::workflow_run
