// Small POSIX helpers shared by the file stores: an owning descriptor, full writes, error texts.
#pragma once

#include "kernel/util/fd.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::adapters::detail {

using kernel::util::Fd;
using kernel::util::write_all;

/// The operating system's text for an errno value ("No such file or directory").
[[nodiscard]] std::string os_text(int err);
/// os_text(errno).
[[nodiscard]] std::string last_os_text();

/// Writes every byte, retrying short writes and interruptions. False with errno set on failure.

/// Reads a descriptor to its end. False with errno set on failure.
[[nodiscard]] bool read_all(int fd, std::string& out);

/// fsync, retried on interruption. False with errno set on failure.
[[nodiscard]] bool sync_fd(int fd);

/// Opens a folder read-only and forces it to stable storage. False with errno set on failure.
[[nodiscard]] bool sync_directory(const std::filesystem::path& dir);

}  // namespace mirvak::adapters::detail
