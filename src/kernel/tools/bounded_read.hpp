// Reading a whole file with a size limit checked before and while reading.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace mirvak::kernel::tools {

struct BoundedReadFailure {
  /// Set when the file is larger than the limit; `size` is then its size as far as it is known
  /// (the size the file system reports, or the bytes read when it reports none).
  bool too_large = false;
  std::uint64_t size = 0;
  /// The operating system's error text otherwise.
  std::string os_text;
};

/// The file's bytes when it has at most `max_bytes`. The size is checked before anything is read,
/// and reading never takes more than `max_bytes` + 1 bytes, so a file that grows or a device that
/// never ends cannot exhaust memory. Opening does not wait for a writer on a FIFO.
[[nodiscard]] std::expected<std::string, BoundedReadFailure> read_file_bounded(const std::string& path,
                                                                               std::uint64_t max_bytes);

/// The same for a file already open for reading (its read offset must be at the start); the
/// descriptor is left blocking unless it is a regular file, where the flag changes nothing.
[[nodiscard]] std::expected<std::string, BoundedReadFailure> read_fd_bounded(int fd, std::uint64_t max_bytes);

/// `read_fd_bounded` into `out`, whose contents it replaces and whose room it uses again, so that
/// one buffer serves many files. On failure `out` holds no meaningful text.
[[nodiscard]] std::expected<void, BoundedReadFailure> read_fd_bounded_into(int fd, std::uint64_t max_bytes,
                                                                           std::string& out);

/// `read_fd_bounded` a block at a time into `block` (its size is the block's, and it grows for a longer
/// line), handing `lines` each run of whole lines as soon as it is read, the last line's end at the end
/// of the text included: so a run ends after a "\n" or at the end. False when `lines` asked to stop by
/// returning false; the text is then read no further.
[[nodiscard]] std::expected<bool, BoundedReadFailure> read_fd_bounded_lines(
    int fd, std::uint64_t max_bytes, std::string& block, const std::function<bool(std::string_view)>& lines);

/// The same for `name` in an open folder, never through a link at that name.
[[nodiscard]] std::expected<std::string, BoundedReadFailure> read_file_bounded_at(int folder, const std::string& name,
                                                                                  std::uint64_t max_bytes);

}  // namespace mirvak::kernel::tools
