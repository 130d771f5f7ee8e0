// An owning file descriptor, a full write and a lock, shared by every file store and private-file writer.
#pragma once

#include <string_view>

namespace mirvak::kernel::util {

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

/// Writes every byte, retrying interrupted and short writes; false with errno set on failure.
[[nodiscard]] bool write_all(int fd, std::string_view bytes);

/// flock(2), retried on interruption; false with errno set on failure.
[[nodiscard]] bool flock_retry(int fd, int operation);

}  // namespace mirvak::kernel::util
