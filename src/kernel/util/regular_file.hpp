// Opening and reading a file that outside input may have put anywhere: a regular file only, opened
// without waiting, never more than a set number of bytes.
#pragma once

#include "kernel/util/fd.hpp"

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace mirvak::kernel::util {

/// The first bytes of a file, and whether it holds more.
struct FilePrefix {
  std::string bytes;
  bool truncated = false;  ///< the file holds more than the bytes returned
};

/// Whether the last component of the path may be a symbolic link.
enum class FinalLink { follow, refuse };

/// What a file is opened for: reading from its start, or appending (read and write, every write at
/// its end; a missing file is created 0600 with `append_or_create`).
enum class FileAccess { read, append, append_or_create };

/// Why a file did not open: the system's error (ENOENT for a missing file), or 0 for a file of another
/// kind, with its text: the system's ("No such file or directory", "Is a directory" for a folder) or
/// "not a regular file (a FIFO)", naming the kind (a symbolic link, a FIFO, a socket, a device).
struct FileOpenError {
  int code = 0;
  std::string text;
  [[nodiscard]] bool missing() const;
};

/// The kind of file `mode` is: "a regular file", "a folder", "a symbolic link", "a FIFO", "a socket",
/// "a device".
[[nodiscard]] std::string file_kind_text(mode_t mode);

/// "not a regular file ({file_kind_text})", or the system's "Is a directory" for a folder.
[[nodiscard]] std::string not_regular_text(mode_t mode);

/// The one way to open a stored file: never through a final symbolic link (unless `final_link` says
/// so), never waiting (opened non-blocking, checked on the open file to be a regular file, then made
/// blocking again), and anything but a regular file refused by its kind. A file `append_or_create` makes
/// is created exclusively, so two openers never both think they made it (`created`).
[[nodiscard]] std::expected<Fd, FileOpenError> open_regular_file(const std::filesystem::path& path, FileAccess access,
                                                                 FinalLink final_link = FinalLink::refuse,
                                                                 bool* created = nullptr);

/// Reads at most `max_bytes` of the file at `path`, opened by `open_regular_file`. Errors are its texts.
[[nodiscard]] std::expected<FilePrefix, std::string> read_regular_file_prefix(const std::string& path,
                                                                              std::uint64_t max_bytes,
                                                                              FinalLink final_link);

/// The same for a file already open for reading (opened without waiting), from its start.
[[nodiscard]] std::expected<FilePrefix, std::string> read_regular_fd_prefix(int fd, std::uint64_t max_bytes);

/// The hex SHA-256 of an open file's bytes from where it stands to its end. Errors are the system's texts.
[[nodiscard]] std::expected<std::string, std::string> fd_sha256(int fd);

}  // namespace mirvak::kernel::util
