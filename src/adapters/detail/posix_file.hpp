// Small POSIX helpers shared by the file stores: an owning descriptor, full writes, error texts.
#pragma once

#include "kernel/util/fd.hpp"
#include "kernel/util/regular_file.hpp"

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::adapters::detail {

using kernel::util::Fd;
using kernel::util::flock_retry;
using kernel::util::write_all;

/// The operating system's text for an errno value ("No such file or directory").
[[nodiscard]] std::string os_text(int err);
/// os_text(errno).
[[nodiscard]] std::string last_os_text();

/// Writes every byte, retrying short writes and interruptions. False with errno set on failure.

/// Appends up to `count` bytes read from `fd` to `out`, into new room that is not zeroed first;
/// returns read(2)'s result (errno set when negative).
[[nodiscard]] ssize_t read_appending(int fd, std::string& out, std::size_t count);

/// Reads a descriptor to its end. False with errno set on failure.
[[nodiscard]] bool read_all(int fd, std::string& out);

/// fsync, retried on interruption. False with errno set on failure.
[[nodiscard]] bool sync_fd(int fd);

/// The step of an append that failed ("write" or "sync"; a store's append adds "open", "settle" and
/// "close") and the operating system's text.
struct AppendFailure {
  std::string_view step;
  std::string text;
};

/// Appends `bytes` to the file open for appending and syncs it. When either step fails (a full disk,
/// a file-size limit) the file is cut back to the size it had, so no part of the bytes stays to be
/// mistaken for a crash's leftover.
[[nodiscard]] std::expected<void, AppendFailure> append_or_cut_back(int fd, std::string_view bytes);

/// Opens a folder read-only and forces it to stable storage. False with errno set on failure.
[[nodiscard]] bool sync_directory(const std::filesystem::path& dir);

/// Opens `path` for appending (`kernel::util::open_regular_file`: never through a link, never waiting,
/// a regular file only), creating it with mode 0600 when it is missing. A file this call creates has
/// its folder synced before it is handed out, so lines later synced into it are not lost with a
/// directory entry that never reached the disk; when that sync fails the new file is removed again.
/// The error is the system's text, or the kind of file found ("not a regular file (a FIFO)").
[[nodiscard]] std::expected<Fd, std::string> open_append(const std::filesystem::path& path);

/// Opens `path` for reading the way `open_append` does (`kernel::util::open_regular_file`).
[[nodiscard]] std::expected<Fd, kernel::util::FileOpenError> open_read(const std::filesystem::path& path);

}  // namespace mirvak::adapters::detail
