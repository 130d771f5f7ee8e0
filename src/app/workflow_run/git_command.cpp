// The one way mirvak starts git.
#include "app/workflow_run/git_command.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kernel/tools/acceptance/sealed_room.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/quoted_path.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/regular_file.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

namespace {

std::string git_args_text(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

constexpr std::string_view kOwnGitFolder = "; a checkpoint uses only the workspace's own .git folder";

std::unexpected<Error> not_own_git(const std::string& what) {
  return fail_with(ErrorCode::Failed, what + std::string(kOwnGitFolder));
}

/// The text of a small regular file, opened without following a link and without waiting on a FIFO.
std::optional<std::string> small_file_text(const fs::path& path) {
  auto read = kernel::util::read_regular_file_prefix(path.string(), 4096, kernel::util::FinalLink::refuse);
  if (!read) return std::nullopt;
  std::string text = std::move(read->bytes);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

/// `path` made absolute against `base` and canonical, when it exists.
std::optional<fs::path> canonical_from(const fs::path& base, const std::string& path) {
  std::error_code ec;
  auto out = fs::canonical(fs::path(path).is_absolute() ? fs::path(path) : base / path, ec);
  if (ec) return std::nullopt;
  return out;
}

}  // namespace

std::expected<std::optional<fs::path>, Error> workspace_git_dir(const fs::path& workspace) {
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  if (ec) return fail_with(ErrorCode::Io, "resolve workspace " + workspace.string() + ": " + ec.message());
  const fs::path dot_git = root / ".git";
  const std::string shown = kernel::tools::quote_path(dot_git.string());
  struct stat info {};
  if (::lstat(dot_git.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail_with(ErrorCode::Io, "inspect " + shown + ": " + std::strerror(errno));
  }
  if (S_ISLNK(info.st_mode)) return not_own_git(shown + " is a link");
  if (S_ISDIR(info.st_mode)) {
    // A main repository has none; with one, its refs and objects would be another repository's.
    const fs::path common = dot_git / "commondir";
    if (::lstat(common.c_str(), &info) == 0) {
      const auto named = small_file_text(common);
      return not_own_git(kernel::tools::quote_path(common.string()) + " names " +
                         (named ? "the repository " + kernel::tools::quote_path(*named) : "another repository"));
    }
    return dot_git;
  }
  if (!S_ISREG(info.st_mode)) return not_own_git(shown + " is not a folder");
  // A linked worktree: its folder lies outside the workspace, where no stage writes, and names this
  // workspace back; a file naming anything else may have been written by a stage.
  const auto text = small_file_text(dot_git);
  const std::string_view lead = "gitdir: ";
  if (!text || !text->starts_with(lead)) return not_own_git(shown + " is a file naming no repository");
  const std::string named = text->substr(lead.size());
  const auto folder = canonical_from(root, named);
  bool worktree =
      folder && fs::is_directory(*folder, ec) && !kernel::tools::path_starts_with(folder->string(), root.string());
  if (worktree) {
    const auto back = small_file_text(*folder / "gitdir");
    const auto names = back ? canonical_from(*folder, *back) : std::nullopt;
    worktree = names && *names == dot_git;
  }
  if (!worktree) {
    return not_own_git(shown + " is a file naming " + kernel::tools::quote_path(named) +
                       ", no worktree of this workspace");
  }
  return *folder;
}

std::expected<GitScratch, Error> GitScratch::create() {
  // In mirvak's own home, which no confined command sees: in a shared temporary folder, something the
  // model left running could plant hooks or configuration in it while git runs.
  auto home = kernel::tools::acceptance::room_home();
  if (!home) return fail_with(ErrorCode::Io, "create private git folder: " + home.error().message());
  const fs::path base = fs::path(*home) / "git-scratch";
  if (auto made = kernel::util::create_private_dir(base); !made) {
    return fail_with(ErrorCode::Io, "create private git folder: " + made.error().to_string());
  }
  std::string pattern = (base / "git-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail_with(ErrorCode::Io, "create private git folder: " + std::string(std::strerror(errno)));
  }
  GitScratch scratch{fs::path(pattern)};
  if (::mkdir(scratch.hooks().c_str(), 0700) != 0) {
    return fail_with(ErrorCode::Io, "create private git folder: " + std::string(std::strerror(errno)));
  }
  return scratch;
}

GitScratch::~GitScratch() {
  if (folder_.empty()) return;
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

std::vector<std::string> git_safety_options(const fs::path& hooks) {
  std::vector<std::string> out;
  for (const std::string& setting :
       {"core.hooksPath=" + hooks.string(), std::string("core.fsmonitor=false"), std::string("commit.gpgSign=false"),
        std::string("tag.gpgSign=false"), std::string("credential.helper="), std::string("protocol.allow=never"),
        std::string("core.pager=cat"),
        // Showing a commit verifies its signature with log.showSignature; none of the verifiers may run,
        // and a replace ref must not swap the commit mirvak asks about for a signed one.
        std::string("log.showSignature=false"), std::string("gpg.program="), std::string("gpg.ssh.program="),
        std::string("gpg.x509.program="), std::string("core.useReplaceRefs=false")}) {
    out.push_back("-c");
    out.push_back(setting);
  }
  return out;
}

std::expected<ChildResult, Error> run_git(const fs::path& workspace, const GitScratch* index_in,
                                          const std::vector<std::string>& args, std::optional<std::string> stdin_bytes,
                                          const std::map<std::string, std::string>& extra_env) {
  std::optional<GitScratch> own;
  const GitScratch* scratch = index_in;
  if (scratch == nullptr) {
    auto made = GitScratch::create();
    if (!made) return fail_with(made.error().code(), "run git " + git_args_text(args) + ": " + made.error().message());
    own.emplace(std::move(*made));
    scratch = &*own;
  }
  auto repository = workspace_git_dir(workspace);
  if (!repository) {
    return fail_with(repository.error().code(), "run git " + git_args_text(args) + ": " + repository.error().message());
  }
  ChildCommand command;
  auto program = kernel::tools::acceptance::trusted_program(kernel::tools::acceptance::TrustedProgram::git,
                                                            workspace.string());
  if (!program) return fail_with(ErrorCode::Io, "run git " + git_args_text(args) + ": " + program.error().message());
  command.program = std::move(*program);
  command.args = {"--no-pager"};
  for (auto& option : git_safety_options(scratch->hooks())) command.args.push_back(std::move(option));
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = workspace;
  command.stdin_bytes = std::move(stdin_bytes);
  command.env_set = extra_env;
  // Declared roots are plain paths, never git path magic (":(exclude)..." must not narrow the snapshot).
  command.env_set["GIT_LITERAL_PATHSPECS"] = "1";
  command.env_set["GIT_TERMINAL_PROMPT"] = "0";
  command.env_set["GIT_OPTIONAL_LOCKS"] = "0";
  command.env_set["GIT_NO_REPLACE_OBJECTS"] = "1";
  command.env_unset = {"GIT_DIR",
                       "GIT_WORK_TREE",
                       "GIT_INDEX_FILE",
                       "GIT_OBJECT_DIRECTORY",
                       "GIT_NAMESPACE",
                       "GIT_COMMON_DIR",
                       "GIT_CONFIG",
                       "GIT_CONFIG_PARAMETERS",
                       "GIT_CONFIG_COUNT",
                       "GIT_EXTERNAL_DIFF",
                       "GIT_PAGER",
                       "PAGER",
                       "GIT_EDITOR",
                       "GIT_SSH",
                       "GIT_SSH_COMMAND",
                       "GIT_ASKPASS",
                       "SSH_ASKPASS",
                       "GIT_PROXY_COMMAND",
                       "MIRVAK_PLAYWRIGHT_CAPTURE_DIR",
                       "MIRVAK_PLAYWRIGHT_CAPTURE_KEY"};
  // Named, so that a .git a stage leaves below the workspace meanwhile, or a core.worktree, never
  // redirects git; where git would refuse a repository of another owner, it still decides.
  struct stat owner {};
  std::error_code ec;
  const fs::path top = fs::canonical(workspace, ec);
  if (*repository && !ec && ::stat((*repository)->c_str(), &owner) == 0 && owner.st_uid == ::geteuid()) {
    std::erase(command.env_unset, std::string("GIT_DIR"));
    std::erase(command.env_unset, std::string("GIT_WORK_TREE"));
    command.env_set["GIT_DIR"] = (*repository)->string();
    command.env_set["GIT_WORK_TREE"] = top.string();
  }
  if (index_in != nullptr) {
    std::erase(command.env_unset, std::string("GIT_INDEX_FILE"));
    command.env_set["GIT_INDEX_FILE"] = index_in->index().string();
  }
  auto result = run_child_to_end(command);
  // git writes the index with the default mode; only its owner may read it.
  if (index_in != nullptr) (void)::chmod(index_in->index().c_str(), 0600);
  if (!result)
    return fail_with(result.error().code(), "run git " + git_args_text(args) + ": " + result.error().message());
  return result;
}

}  // namespace mirvak::app::workflow_run
