// Small facts of files that several stores compare: a time as one number, a path with its links read.
#pragma once

#include <time.h>

#include <cstdint>
#include <optional>
#include <string>

namespace mirvak::kernel::util {

/// A file time in nanoseconds since the epoch, one number to compare and store.
[[nodiscard]] inline std::int64_t timespec_ns(const timespec& at) {
  return static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec;
}

/// Where `path` leads, every link and `..` resolved; none when any name of it is missing or unreadable.
[[nodiscard]] std::optional<std::string> real_path(const std::string& path);

}  // namespace mirvak::kernel::util
