// The process-wide file-size limit of tests.
#include "support/file_size_limit.hpp"

namespace mirvak::test_support {

FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  if (::getrlimit(RLIMIT_FSIZE, &old_limit_) != 0) return;
  rlimit small = old_limit_;
  small.rlim_cur = static_cast<rlim_t>(bytes);
  active_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  if (active_) ::setrlimit(RLIMIT_FSIZE, &old_limit_);
  std::signal(SIGXFSZ, old_handler_);
}

}  // namespace mirvak::test_support
