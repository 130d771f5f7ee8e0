// The process-wide file-size limit of tests.
#include "support/file_size_limit.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace mirvak::test_support {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  // With the signal ignored, a write past the limit fails with EFBIG instead of killing the test
  // process.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  if (::getrlimit(RLIMIT_FSIZE, &old_limit_) != 0) return;
  rlimit small = old_limit_;
  // Only the soft limit is lowered; the hard one stays, so the destructor may raise it again.
  small.rlim_cur = static_cast<rlim_t>(bytes);
  active_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  // The limit goes back before the handler, so no write meets the small limit with the old handler
  // in place.
  if (active_) ::setrlimit(RLIMIT_FSIZE, &old_limit_);
  std::signal(SIGXFSZ, old_handler_);
}

// Runs the write in a forked child, so the fatal signal ends that child and not the test.
bool dies_at_file_size_limit(std::uint64_t bytes, const std::function<void()>& write) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const rlimit no_core{0, 0};
    const rlimit small{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::setrlimit(RLIMIT_FSIZE, &small);
    // An ignored signal stays ignored across fork, so the default action is set explicitly.
    std::signal(SIGXFSZ, SIG_DFL);
    write();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ;
}

}  // namespace mirvak::test_support
