// A file-size limit for the whole process, to make a write fail part-way as a full disk would.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>
#include <functional>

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

/// Runs `write` in a child process whose files may not grow past `bytes`, which dies of SIGXFSZ (without
/// a core) at the write that would: a writer killed in the middle of its write. True when it died so.
[[nodiscard]] bool dies_at_file_size_limit(std::uint64_t bytes, const std::function<void()>& write);

}  // namespace mirvak::test_support
