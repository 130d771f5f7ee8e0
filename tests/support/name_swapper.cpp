// A helper process swapping two names.
#include "support/name_swapper.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <stdexcept>
#include <string>

namespace mirvak::test_support {

NameSwapper::NameSwapper(const std::filesystem::path& first, const std::filesystem::path& second,
                         const std::filesystem::path& link_target) {
  void* shared =
      ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw std::runtime_error("mmap");
  swaps_ = new (shared) std::atomic<std::uint64_t>(0);
  const std::string a = first.string(), b = second.string(), target = link_target.string();
  const std::string fresh = b + ".fresh";
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ != 0) return;
  // The child makes system calls only, and dies with the test.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  struct stat st {};
  for (std::uint64_t n = 0, tries = 1;; ++tries) {
    // Only an exchange that happened counts: a race the kernel refused proves nothing.
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
      swaps_->store(++n, std::memory_order_release);
    }
    if (tries % 16 == 0 && ::lstat(a.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && ::lstat(b.c_str(), &st) == 0 &&
        !S_ISLNK(st.st_mode) && ::symlink(target.c_str(), fresh.c_str()) == 0) {
      ::rename(fresh.c_str(), b.c_str());
    }
  }
}

NameSwapper::~NameSwapper() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  ::munmap(swaps_, sizeof(std::atomic<std::uint64_t>));
}

std::uint64_t NameSwapper::swaps() const { return swaps_->load(std::memory_order_acquire); }

std::uint64_t NameSwapper::wait_past(std::uint64_t seen, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::uint64_t now = swaps();
  while (now <= seen && std::chrono::steady_clock::now() < deadline) {
    ::sched_yield();
    now = swaps();
  }
  return now;
}

}  // namespace mirvak::test_support
