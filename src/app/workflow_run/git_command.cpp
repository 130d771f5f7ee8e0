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

/// The folder a `.git` file at `file` names, relative to `base`; none when it names no folder.
std::optional<fs::path> named_git_folder(const fs::path& file, const fs::path& base) {
  const auto text = small_file_text(file);
  constexpr std::string_view lead = "gitdir: ";
  if (!text || !text->starts_with(lead)) return std::nullopt;
  auto folder = canonical_from(base, text->substr(lead.size()));
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return std::nullopt;
  return folder;
}

}  // namespace

std::expected<std::optional<GitRepository>, Error> workspace_repository(const fs::path& workspace) {
  std::error_code ec;
  const fs::path root = fs::canonical(workspace, ec);
  if (ec) return fail_with(ErrorCode::Io, "resolve workspace " + workspace.string() + ": " + ec.message());
  const fs::path dot_git = root / ".git";
  struct stat info {};
  if (::lstat(dot_git.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return fail_with(ErrorCode::Io,
                     "inspect " + kernel::tools::quote_path(dot_git.string()) + ": " + std::strerror(errno));
  }
  std::optional<fs::path> folder;
  if (S_ISDIR(info.st_mode)) {
    folder = dot_git;
  } else if (S_ISLNK(info.st_mode)) {
    const auto target = fs::canonical(dot_git, ec);
    if (!ec && fs::is_directory(target, ec)) {
      folder = target;
    } else if (!ec && fs::is_regular_file(target, ec)) {
      folder = named_git_folder(target, root);
    }
  } else if (S_ISREG(info.st_mode)) {
    folder = named_git_folder(dot_git, root);
  }
  if (!folder) return std::nullopt;
  GitRepository repository{*folder, *folder};
  // A linked worktree's folder names the repository whose objects and refs it shares.
  if (::lstat((*folder / "commondir").c_str(), &info) == 0) {
    const auto named = small_file_text(*folder / "commondir");
    if (auto common = named ? canonical_from(*folder, *named) : std::nullopt) repository.common_dir = *common;
  }
  return repository;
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
        std::string("gpg.x509.program="), std::string("core.useReplaceRefs=false"),
        // A stage's core.sharedRepository would make the checkpoint's refs and objects others' to write.
        std::string("core.sharedRepository=umask")}) {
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
  auto repository = workspace_repository(workspace);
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
  if (*repository && !ec && ::stat((*repository)->git_dir.c_str(), &owner) == 0 && owner.st_uid == ::geteuid()) {
    std::erase(command.env_unset, std::string("GIT_DIR"));
    std::erase(command.env_unset, std::string("GIT_WORK_TREE"));
    command.env_set["GIT_DIR"] = (*repository)->git_dir.string();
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
