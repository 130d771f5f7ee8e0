// Reading a file that outside input may have put anywhere: a regular file only, opened without
// waiting, never more than a set number of bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace mirvak::kernel::util {

/// The first bytes of a file, and whether it holds more.
struct FilePrefix {
  std::string bytes;
  bool truncated = false;  ///< the file holds more than the bytes returned
};

/// Whether the last component of the path may be a symbolic link.
enum class FinalLink { follow, refuse };

/// Reads at most `max_bytes` of the file at `path`. The open never waits (a FIFO with no writer,
/// a terminal) and anything but a regular file is refused with "not a regular file" (a folder with
/// the system's "Is a directory"), so a link to a device or a pipe can neither hang nor flood the
/// caller. Other errors are the operating system's text.
[[nodiscard]] std::expected<FilePrefix, std::string> read_regular_file_prefix(const std::string& path,
                                                                              std::uint64_t max_bytes,
                                                                              FinalLink final_link);

/// The same for a file already open for reading (opened without waiting), from its start.
[[nodiscard]] std::expected<FilePrefix, std::string> read_regular_fd_prefix(int fd, std::uint64_t max_bytes);

}  // namespace mirvak::kernel::util
