// A file-size limit for the whole process, to make a write fail part-way as a full disk would.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace mirvak::test_support {

/// While it lives, no file of this process can grow past `bytes`: a write that crosses the limit
/// is cut short and the next one fails with EFBIG (SIGXFSZ is ignored meanwhile, so no signal ends
/// the process). The limit binds every thread: let nothing else write files while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  /// False when the limit could not be set (the test should fail then).
  [[nodiscard]] bool active() const { return active_; }

 private:
  rlimit old_limit_{};
  void (*old_handler_)(int) = SIG_DFL;
  bool active_ = false;
};

}  // namespace mirvak::test_support
