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

/// What the caller and the helper share: the exchanges made, the arrangement the caller asks to be
/// held in (0: none), and the one the helper stands still in (0: none).
struct NameSwapper::Shared {
  // Each field has one writer: the helper writes `swaps` and `held`, the caller writes `hold`.
  // That is why plain stores are enough, with no read-modify-write.
  std::atomic<std::uint64_t> swaps{0};
  std::atomic<int> hold{0};
  std::atomic<int> held{0};
};

namespace {

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Not the opposite of `is_link`: for a missing name both are false, so neither holding nor
// restoring the link acts on a name that is gone.
bool is_other(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode);
}

template <class Done>
bool wait_until(Done done, std::chrono::milliseconds limit) {
  // `done` is tested before the clock, so a limit of zero still gives one test.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::sched_yield();
  }
  return true;
}

}  // namespace

NameSwapper::NameSwapper(const std::filesystem::path& first, const std::filesystem::path& second,
                         const std::filesystem::path& link_target) {
  // The mapping must be shared: with a private one, each process would have its own copy after the
  // fork and never see the other's stores.
  void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::runtime_error("mmap");
  shared_ = new (memory) Shared();
  // The texts are built before the fork so that the child need not allocate; in a process with
  // threads, another thread could hold the allocator's lock at the fork.
  const std::string a = first.string(), b = second.string(), target = link_target.string();
  const std::string fresh = b + ".fresh";
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ != 0) return;
  // The child makes system calls only, and dies with the test.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the parent ended before `prctl` took effect, its death signal would never come; a changed
  // parent id reveals that.
  if (::getppid() != parent) ::_exit(0);
  for (std::uint64_t n = 0, tries = 1;; ++tries) {
    const int want = shared_->hold.load(std::memory_order_acquire);
    if (want != 0) {
      const bool stands = want == static_cast<int>(LinkAt::first) ? is_link(a) && is_other(b)
                                                                  : is_link(b) && is_other(a);
      // When the link is at the other name, the pass goes on to one more exchange, which moves it,
      // and the next pass tests again. After a hold, `continue` reads `hold` anew, so the caller
      // may go straight from one place to the other.
      if (stands) {
        shared_->held.store(want, std::memory_order_release);
        while (shared_->hold.load(std::memory_order_acquire) == want) ::sched_yield();
        shared_->held.store(0, std::memory_order_release);
        continue;
      }
    }
    // Only an exchange that happened counts: a race the kernel refused proves nothing.
    if (::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) {
      shared_->swaps.store(++n, std::memory_order_release);
    }
    // Looks only on every 16th try, to keep most passes down to the exchange. The new link is made
    // under a third name and renamed over `b`, so `b` never goes missing in between.
    if (tries % 16 == 0 && is_other(a) && is_other(b) && ::symlink(target.c_str(), fresh.c_str()) == 0) {
      ::rename(fresh.c_str(), b.c_str());
    }
  }
}

// A constructor that throws runs no destructor, so `pid_` is a real child here and never -1, which
// `kill` would take as every process. The child must be reaped before the shared memory goes.
NameSwapper::~NameSwapper() {
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  shared_->~Shared();
  ::munmap(shared_, sizeof(Shared));
}

std::uint64_t NameSwapper::swaps() const { return shared_->swaps.load(std::memory_order_acquire); }

std::uint64_t NameSwapper::wait_past(std::uint64_t seen, std::chrono::milliseconds limit) const {
  std::uint64_t now = swaps();
  // The test stores each reading in `now`, so the count returned is the one that ended the wait.
  wait_until([&] { return (now = swaps()) > seen; }, limit);
  return now;
}

// A false result does not withdraw the request: the helper may still stop later and then stays
// still until `release`.
bool NameSwapper::hold(LinkAt where, std::chrono::milliseconds limit) const {
  const int want = static_cast<int>(where);
  shared_->hold.store(want, std::memory_order_release);
  return wait_until([&] { return shared_->held.load(std::memory_order_acquire) == want; }, limit);
}

bool NameSwapper::release(std::chrono::milliseconds limit) const {
  shared_->hold.store(0, std::memory_order_release);
  // Waiting for 0 keeps a later `hold` for the same place from taking the old `held` value as its
  // answer.
  return wait_until([&] { return shared_->held.load(std::memory_order_acquire) == 0; }, limit);
}

}  // namespace mirvak::test_support
