// Private folders and files through POSIX calls, never following a final symbolic link.
#include "adapters/vault/private_files.hpp"

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/detail/posix_file.hpp"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirvak::adapters::vault {

namespace fs = std::filesystem;

// Takes the error number as an argument, so callers pass `errno` straight after the failing call,
// or a fixed code such as ENOTDIR where no call failed.
std::string system_error_text(int error) { return std::generic_category().message(error); }

// Missing parents are created too, but only the last folder is set to 0700; parents keep the mode
// they were made with. A folder that already exists is no error and has its mode reset on every
// call.
std::expected<void, std::string> ensure_private_directory(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return std::unexpected("create private directory " + path.string() + ": " + ec.message());
  // `create_directories` accepts a link that leads to a folder. `lstat` looks at the link itself,
  // so such a path fails here, before `chmod` could change the link's target.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected("secure private directory " + path.string() + ": " + system_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected("secure private directory " + path.string() + ": " + system_error_text(ENOTDIR));
  }
  if (::chmod(path.c_str(), 0700) != 0) {
    return std::unexpected("secure private directory " + path.string() + ": " + system_error_text(errno));
  }
  return {};
}

// The counterpart of `ensure_private_directory` that changes nothing: it tests the kind of entry
// but not its mode, since the other call would reset that anyway.
std::expected<void, std::string> check_private_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only a missing path counts as success, because it can still be created; other errors, such
    // as a parent that may not be searched, are reported.
    if (errno == ENOENT) return {};
    return std::unexpected("secure private directory " + path.string() + ": " + system_error_text(errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected("secure private directory " + path.string() + ": " + system_error_text(ENOTDIR));
  }
  return {};
}

std::expected<void, std::string> check_private_file(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected("inspect private file " + path.string() + ": " + system_error_text(errno));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected("private file " + path.string() + " must be a regular file");
  // The mask keeps the group and world bits: 0640 & 077 leaves 040 and is refused, while 0600
  // leaves 0 and passes.
  if ((st.st_mode & 077) != 0) {
    return std::unexpected("private file " + path.string() + " must not be group/world accessible");
  }
  return {};
}

// A missing file gives an empty optional, while an existing file of zero bytes gives an empty
// string, so callers can tell the two apart.
std::expected<std::optional<std::string>, std::string> read_private_file(const fs::path& path, std::size_t max_bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected("inspect private file " + path.string() + ": " + system_error_text(errno));
  }
  if (auto checked = check_private_file(path); !checked) return std::unexpected(checked.error());
  auto file = detail::open_read(path);
  if (!file) return std::unexpected("open private file " + path.string() + ": " + file.error().text);
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file->get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal arrived before any data was read, so the same read is tried again.
      if (errno == EINTR) continue;
      return std::unexpected("read private file " + path.string() + ": " + system_error_text(errno));
    }
    if (n == 0) break;
    // Tested before appending, so `text` never grows past the limit. With a limit of 64, a file of
    // 64 bytes passes and one of 65 fails instead of being cut short.
    if (text.size() + static_cast<std::size_t>(n) > max_bytes) {
      return std::unexpected("read private file " + path.string() + ": file exceeds " + std::to_string(max_bytes) +
                             " bytes");
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return std::optional<std::string>(std::move(text));
}

// The two verbs only label failures of the open and write steps; a failed privacy check returns
// its own text. An empty `reads` skips the tail step.
std::expected<void, std::string> append_private_file(const fs::path& path, std::string_view bytes,
                                                     std::string_view open_verb, std::string_view write_verb,
                                                     const std::function<bool(std::string_view)>& reads) {
  // A file made here has its folder synced before the first line goes in, as the other stores do.
  auto opened = detail::open_append(path);
  if (!opened) return std::unexpected(std::string(open_verb) + ": " + opened.error());
  detail::Fd file = std::move(*opened);
  // Comes after the open, which may have just created the file, and before any of `bytes` is
  // written.
  if (auto checked = check_private_file(path); !checked) return std::unexpected(checked.error());
  if (reads) {
    // Must precede the append, since the new bytes land directly behind whatever the file ends
    // with.
    if (auto settled = detail::settle_tail(file.get(), path, reads); !settled) {
      return std::unexpected(std::string(write_verb) + ": " + settled.error());
    }
  }
  // A line cut short (a full disk) is cut off again: a torn line would make every later read of
  // the file, or of the receipt chain, fail.
  if (auto appended = detail::append_or_cut_back(file.get(), bytes); !appended) {
    return std::unexpected(std::string(write_verb) + ": " + appended.error().text);
  }
  // Closed by hand because a write error can surface only at close, and a destructor could not
  // report it. `release` gives up ownership first, so the descriptor is not closed twice. An error
  // here comes after the bytes were appended.
  const int fd = file.release();
  if (::close(fd) != 0) return std::unexpected(std::string(write_verb) + ": " + system_error_text(errno));
  return {};
}

// Syncing a folder makes the names in it durable, such as a newly created file, not the files'
// contents. The error text carries no path, so the caller has to add it.
std::expected<void, std::string> sync_directory(const fs::path& path) {
  detail::Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) return std::unexpected(system_error_text(errno));
  return {};
}

}  // namespace mirvak::adapters::vault
