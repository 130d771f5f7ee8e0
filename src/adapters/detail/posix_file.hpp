// Small POSIX helpers shared by the file stores: an owning descriptor, full writes, error texts.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::adapters::detail {

/// Owns one file descriptor and closes it on every path out of a scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

/// The operating system's text for an errno value ("No such file or directory").
[[nodiscard]] std::string os_text(int err);
/// os_text(errno).
[[nodiscard]] std::string last_os_text();

/// Writes every byte, retrying short writes and interruptions. False with errno set on failure.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

/// Reads a descriptor to its end. False with errno set on failure.
[[nodiscard]] bool read_all(int fd, std::string& out);

/// fsync, retried on interruption. False with errno set on failure.
[[nodiscard]] bool sync_fd(int fd);

/// Opens a folder read-only and forces it to stable storage. False with errno set on failure.
[[nodiscard]] bool sync_directory(const std::filesystem::path& dir);

}  // namespace mirvak::adapters::detail
