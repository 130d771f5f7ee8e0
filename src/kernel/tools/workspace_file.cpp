// Reading a workspace file for mirvak itself: the resolver's way in, a regular file only, never waiting.
#include "kernel/tools/workspace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "kernel/tools/resolve_beneath.hpp"

namespace mirvak::kernel::tools {

namespace {

// The reason is taken by value and moved into the error, so callers can hand over a text they
// already own without another copy.
WorkspaceFileError workspace_file_failure(WorkspaceFileError::Kind kind, std::string text) {
  return WorkspaceFileError{kind, std::move(text)};
}

}  // namespace

// The resolver has three outcomes: an error becomes `refused`, `Unreached` becomes `missing`, and
// `Reached` may still lack a descriptor, which is sorted out before the type check.
std::expected<util::Fd, WorkspaceFileError> open_workspace_file(const WorkspaceFolder& workspace,
                                                                std::string_view path) {
  using Kind = WorkspaceFileError::Kind;
  // OpenAs::file opens without waiting for a FIFO's writer and never makes a terminal the controlling one.
  auto state = open_beneath_allow_missing(workspace, path, OpenAs::file);
  if (!state) return std::unexpected(workspace_file_failure(Kind::refused, state.error().message()));
  // A name that does not exist comes back as a value rather than an error, which is what lets
  // callers tell `missing` from `refused`.
  if (std::holds_alternative<Unreached>(*state)) {
    return std::unexpected(workspace_file_failure(Kind::missing, std::strerror(ENOENT)));
  }
  Reached reached = std::move(std::get<Reached>(*state));
  if (!reached.fd.valid()) {
    // A socket cannot be opened at all: named by its kind like the others.
    struct stat info {};
    // The name is looked up in the held folder without following a link. A socket is not a regular
    // file and ends as `refused`; a regular file that would not open, or a lookup that fails,
    // falls through to `failed`.
    if (reached.folder.valid() &&
        ::fstatat(reached.folder.get(), reached.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(info.st_mode)) {
      return std::unexpected(workspace_file_failure(Kind::refused, util::not_regular_text(info.st_mode)));
    }
    // The error kept in `reached` is used because the `fstatat` above may have overwritten errno.
    return std::unexpected(workspace_file_failure(Kind::failed, std::strerror(reached.open_error)));
  }
  // An open can succeed on a folder or a FIFO, so the type is checked before the descriptor is
  // handed out.
  if (!S_ISREG(reached.info.st_mode)) {
    return std::unexpected(workspace_file_failure(Kind::refused, util::not_regular_text(reached.info.st_mode)));
  }
  // A regular file never blocks; a later reader of the descriptor need not know it was opened so.
  const int status = ::fcntl(reached.fd.get(), F_GETFL);
  // Only O_NONBLOCK is cleared; the other status flags are written back as they were read.
  if (status < 0 || ::fcntl(reached.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return std::unexpected(workspace_file_failure(Kind::failed, std::strerror(errno)));
  }
  // Ownership passes to the caller; without the explicit move this would try to copy, which `Fd`
  // forbids.
  return std::move(reached.fd);
}

std::expected<util::FilePrefix, WorkspaceFileError> read_workspace_file_prefix(const WorkspaceFolder& workspace,
                                                                               std::string_view path,
                                                                               std::uint64_t max_bytes) {
  auto fd = open_workspace_file(workspace, path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  auto read = util::read_regular_fd_prefix(fd->get(), max_bytes);
  // Whatever goes wrong after a successful open is `failed`. The descriptor closes when `fd`
  // leaves scope, so only the bytes outlive this call.
  if (!read) return std::unexpected(workspace_file_failure(WorkspaceFileError::Kind::failed, std::move(read.error())));
  return std::move(*read);
}

std::expected<std::string, WorkspaceFileError> read_workspace_file(const WorkspaceFolder& workspace,
                                                                   std::string_view path, std::uint64_t max_bytes) {
  auto read = read_workspace_file_prefix(workspace, path, max_bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  // The size is judged by the read itself, so a cut text is never returned as the whole file. With
  // `max_bytes` 10, a file of 11 bytes gives "larger than 10 bytes".
  if (read->truncated) {
    return std::unexpected(workspace_file_failure(WorkspaceFileError::Kind::too_large,
                                                  "larger than " + std::to_string(max_bytes) + " bytes"));
  }
  return std::move(read->bytes);
}

std::expected<std::string, WorkspaceFileError> read_workspace_file(const std::string& workspace,
                                                                   std::string_view path, std::uint64_t max_bytes) {
  auto folder = WorkspaceFolder::open(workspace);
  if (!folder) {
    return std::unexpected(workspace_file_failure(WorkspaceFileError::Kind::failed, folder.error().message()));
  }
  // One dereference opens the expected, the other the shared pointer. `folder` keeps the workspace
  // descriptor open until the read returns.
  return read_workspace_file(**folder, path, max_bytes);
}

std::expected<std::string, WorkspaceFileError> workspace_file_sha256(const WorkspaceFolder& workspace,
                                                                     std::string_view path) {
  auto fd = open_workspace_file(workspace, path);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // No byte limit is passed, unlike the reads above, so the work grows with the file.
  auto digest = util::fd_sha256(fd->get());
  if (!digest) {
    return std::unexpected(workspace_file_failure(WorkspaceFileError::Kind::failed, std::move(digest.error())));
  }
  return std::move(*digest);
}

}  // namespace mirvak::kernel::tools
