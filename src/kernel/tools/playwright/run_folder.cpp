// A run folder reached from its own descriptor only.
#include "kernel/tools/playwright/run_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/text/utf8.hpp"
#include "kernel/tools/atomic_write.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/playwright/file_facts.hpp"
#include "kernel/tools/quoted_path.hpp"
#include "kernel/tools/resolve_beneath.hpp"
#include "kernel/tools/workspace_folder.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

using error::Error;

// Creates the folder of one run and carries out file operations inside it relative to an open
// descriptor. RunFolder::create must come first: it walks from the workspace down to the new
// folder and keeps a descriptor to it, which the other members pass to the *at system calls.
// Reading and copying share open_single_file, which vets a file after opening it, and copy_to
// hands the bytes to write_new of the target folder. Path strings are kept beside the descriptor
// for messages and for display.
constexpr std::string_view kRunsFolder = ".mirvak/playwright-runs";

// Copied into a string at once, because strerror may reuse its buffer on the next call.
std::string system_text(int err) { return std::strerror(err); }

/// `name` in the folder, opened for reading without following a link, when it is a regular file with
/// one link; else why not.
std::expected<util::Fd, std::string> open_single_file(int folder, const std::string& name, const std::string& shown) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOCTTY keeps a terminal
  // from becoming the controlling one. The checks below use fstat on this descriptor, so they
  // describe the very file that is read, even if its name is replaced meanwhile.
  util::Fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  const auto refused = [&](const std::string& what) {
    return std::unexpected(quote_path(shown) + " " + what + "; only a regular file with one link is copied");
  };
  if (!fd.valid()) {
    // With O_NOFOLLOW, opening a name that is itself a symbolic link fails with ELOOP.
    if (errno == ELOOP) return refused("is a link");
    return std::unexpected(system_text(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(system_text(errno));
  if (!S_ISREG(info.st_mode)) return refused("is not a regular file");
  // A second hard link could be the name of a file elsewhere, which no path check would reveal. A
  // file unlinked since the open has a count of 0 and is refused too.
  if (info.st_nlink != 1) return refused("has " + std::to_string(info.st_nlink) + " links");
  return fd;
}

}  // namespace

ToolExpected<std::shared_ptr<const RunFolder>> RunFolder::create(std::string_view workspace,
                                                                 std::string_view working_directory,
                                                                 const std::string& name) {
  const auto outside = [](const std::string& why) {
    return std::unexpected(
        Error::tool_not_executed("playwright_test run folder must stay within the workspace: " + why));
  };
  auto root = WorkspaceFolder::open(workspace);
  if (!root) return outside(root.error().message());
  const std::string& canonical = (*root)->canonical();
  // If the working directory cannot be made canonical, its given spelling is compared instead.
  // With workspace /w and working directory /w/app, `below` is "app" and the run folder becomes
  // /w/app/.mirvak/playwright-runs/{name}.
  const auto below =
      relative_below(canonical, canonical_path(working_directory).value_or(std::string(working_directory)));
  if (!below) return outside(quote_path(working_directory) + " is not in the workspace");
  // The working directory is the project's, as it stands; only the folders below it are made.
  // A link on the way is refused before anything is made through it; a folder that cannot be made is
  // the system's failure.
  const auto failed = [](const Error& why) {
    // The error's kind picks the wrapper: a refusal stays "not executed", anything else is
    // reported as a failure of the tool.
    if (why.kind() == error::ErrorKind::ToolNotExecuted) {
      return std::unexpected(Error::tool_not_executed(
          "playwright_test run folder must lie below the working directory without a link: " + why.message()));
    }
    return std::unexpected(Error::tool("create Playwright run directory: " + why.message()));
  };
  auto base = open_folder_no_links((*root)->fd(), *below, /*create=*/false, canonical);
  if (!base) return failed(base.error());
  const std::string base_path = join_path(canonical, *below);
  auto parent = open_folder_no_links(base->get(), kRunsFolder, /*create=*/true, base_path);
  if (!parent) return failed(parent.error());
  // mkdirat fails when the name exists in any form, so an earlier run's folder is never reused.
  if (::mkdirat(parent->get(), name.c_str(), 0777) != 0) {
    return std::unexpected(Error::tool("create Playwright result directory: " + system_text(errno)));
  }
  // O_PATH gives a handle that serves as a base for *at calls but cannot itself be read.
  // O_DIRECTORY and O_NOFOLLOW make the open fail if a file or link has taken the name since
  // mkdirat.
  util::Fd fd(::openat(parent->get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(Error::tool("create Playwright result directory: " + system_text(errno)));
  const std::string path = join_path(join_path(base_path, kRunsFolder), name);
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<const RunFolder>(new RunFolder(std::move(fd), path, canonical));
}

// Falls back to the full path when it does not lie below the workspace; bytes that are not UTF-8
// are replaced, as the text goes into results.
std::string RunFolder::shown(std::string_view name) const {
  const std::string path = file(name);
  return text::utf8_lossy(relative_below(workspace_, path).value_or(path));
}

ToolExpected<void> RunFolder::write(const std::string& name, std::string_view bytes) const {
  return atomic_write_at(fd_.get(), name, file(name), bytes);
}

// Every failure looks the same to the caller; copy_to is the member that tells the reason.
std::optional<std::string> RunFolder::read(const std::string& name, std::uint64_t limit) const {
  auto fd = open_single_file(fd_.get(), name, file(name));
  if (!fd) return std::nullopt;
  auto bytes = read_fd_bounded(fd->get(), limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Looks at the type only, not at the link count, so it can be true for a file that read() refuses.
bool RunFolder::holds_file(const std::string& name) const {
  struct stat info {};
  return ::fstatat(fd_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

// unlinkat removes a link itself, not its target, and without AT_REMOVEDIR it fails on a folder.
std::expected<void, std::string> RunFolder::remove(const std::string& name) const {
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(system_text(errno));
  return {};
}

// Makes and opens in the same two steps as create, so an existing name is an error. The result
// owns its own descriptor and inherits the workspace, so shown() works the same way in it.
std::expected<RunFolder, std::string> RunFolder::make_folder(const std::string& name) const {
  if (::mkdirat(fd_.get(), name.c_str(), 0777) != 0) return std::unexpected(system_text(errno));
  util::Fd fd(::openat(fd_.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(system_text(errno));
  return RunFolder(std::move(fd), file(name), workspace_);
}

// The source is checked and read whole into memory before the target is created, so a refused or
// oversized source leaves nothing in `into`.
std::expected<std::uint64_t, std::string> RunFolder::copy_to(const std::string& name, const RunFolder& into,
                                                             const std::string& as, std::uint64_t limit) const {
  auto source = open_single_file(fd_.get(), name, file(name));
  if (!source) return std::unexpected(source.error());
  auto bytes = read_fd_bounded(source->get(), limit);
  if (!bytes) {
    if (bytes.error().too_large) {
      return std::unexpected(quote_path(file(name)) + " is larger than " + std::to_string(limit) + " bytes");
    }
    return std::unexpected(bytes.error().os_text);
  }
  return into.write_new(as, *bytes);
}

std::expected<std::uint64_t, std::string> RunFolder::write_new(const std::string& name, std::string_view bytes) const {
  // O_EXCL fails on any existing name, a dangling link included, so nothing is overwritten or
  // written through.
  util::Fd out(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out.valid()) return std::unexpected(system_text(errno));
  // A file system may report a failed write only when the file is closed.
  if (!util::write_all(out.get(), bytes) || ::close(out.release()) != 0) {
    // errno is saved first because unlinkat may change it. The partial file is removed, so a
    // failed write normally leaves no truncated copy behind.
    const int err = errno;
    ::unlinkat(fd_.get(), name.c_str(), 0);
    return std::unexpected(system_text(err));
  }
  return bytes.size();
}

}  // namespace mirvak::kernel::tools::playwright
