// clone and exec by hand: posix_spawn cannot ask for a parent-death signal. The child shares our
// memory until exec (CLONE_VM) while the thread that starts it waits (CLONE_VFORK), as posix_spawn's
// does: a fork would copy the page tables of the whole process and make every page it later writes a
// copy-on-write fault, a cost that grows with the process. Until exec the child runs only
// async-signal-safe calls on memory prepared before the clone, on a stack of its own, and writes to no
// memory of ours but that stack (its errno is the starting thread's, which waits).
#include "adapters/detail/child_start.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "adapters/detail/posix_file.hpp"
#include "adapters/owned_processes.hpp"

namespace mirvak::adapters::detail {
namespace {

// The names execvp would try, in its order.
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  const std::string search = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = search.find(':', start);
    const std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.push_back(dir.empty() ? program : dir + "/" + program);  // an empty entry is the working folder
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Everything the child uses, prepared before the clone.
struct Prepared {
  std::vector<const char*> candidates;
  char* const* argv;
  char* const* envp;
  const char* cwd;  // null: stay
  int stdin_fd;     // -1: inherit ours
  int stdout_fd;
  int stderr_fd;
  int report_fd;  // the write end of the error pipe
  pid_t parent;
  unsigned max_fd;  // for closing descriptors where close_range is missing
};

[[noreturn]] void report_and_exit(int report_fd, int err) {
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}

void close_from(unsigned first, unsigned last, unsigned max_fd) {
  if (first > last) return;
  if (::syscall(SYS_close_range, first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= std::min(last, max_fd); ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void run_child(const Prepared& p) {
  // Above 2 first, so that no dup2 below can land on it.
  const int report = ::fcntl(p.report_fd, F_DUPFD_CLOEXEC, 3);
  if (report < 0) ::_exit(127);

  // A session of its own, which is also a process group of its own: without a controlling terminal
  // the child cannot open /dev/tty, so it can neither read the user's keys nor type into the terminal
  // (TIOCSTI) what the user's shell would run once mirvak has ended.
  if (::setsid() < 0) report_and_exit(report, errno);
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report, errno);
  // The command keeps what leaves its tree (setsid, a double fork) as its own children while it runs:
  // only once it ended are they handed up to us, where the clean-up judges them. Kept across exec.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) report_and_exit(report, errno);
  if (::getppid() != p.parent) ::_exit(127);  // the parent ended before the signal was armed

  // Every signal blocked since before the clone: reset the handlers, then unblock.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }

  // The sources may sit on 0..2 themselves: move them above before placing them.
  int sources[3] = {p.stdin_fd, p.stdout_fd, p.stderr_fd};
  for (int& fd : sources) {
    if (fd < 0) continue;
    fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) report_and_exit(report, errno);
  }
  for (int target = 0; target < 3; ++target) {
    if (sources[target] >= 0 && ::dup2(sources[target], target) < 0) report_and_exit(report, errno);
  }
  if (sources[0] < 0) ::fcntl(0, F_SETFD, 0);  // an inherited standard input stays open across exec
  const auto keep = static_cast<unsigned>(report);
  close_from(3, keep - 1, p.max_fd);
  close_from(keep + 1, UINT_MAX, p.max_fd);

  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  if (p.cwd != nullptr && ::chdir(p.cwd) != 0) report_and_exit(report, errno);

  int err = ENOENT;
  bool denied = false;
  for (const char* candidate : p.candidates) {
    ::execve(candidate, p.argv, p.envp);
    err = errno;
    switch (err) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        report_and_exit(report, err);
    }
  }
  report_and_exit(report, denied ? EACCES : err);
}

int child_main(void* prepared) { run_child(*static_cast<const Prepared*>(prepared)); }

// The child's stack, with a page below it that faults rather than let an overrun reach other memory.
class ChildStack {
 public:
  static constexpr std::size_t kSize = 256 * 1024;
  ChildStack() {
    base_ = ::mmap(nullptr, kGuard + kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base_ == MAP_FAILED) {
      base_ = nullptr;
    } else if (::mprotect(base_, kGuard, PROT_NONE) != 0) {
      ::munmap(base_, kGuard + kSize);
      base_ = nullptr;
    }
  }
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, kGuard + kSize);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  [[nodiscard]] bool valid() const { return base_ != nullptr; }
  // Stacks grow down: the child starts at the end.
  [[nodiscard]] void* top() const { return static_cast<char*>(base_) + kGuard + kSize; }

 private:
  static constexpr std::size_t kGuard = 4096;
  void* base_ = nullptr;
};

}  // namespace

std::expected<pid_t, int> start_child(const ChildStart& start) {
  const std::vector<std::string> candidates = exec_candidates(start.program);
  std::vector<std::string> argv_text;
  std::vector<char*> argv;
  argv_text.push_back(start.program);
  argv_text.insert(argv_text.end(), start.args.begin(), start.args.end());
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = start.env;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  Fd null_in;
  if (start.stdin_fd == kNullStdin) {
    null_in = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!null_in.valid()) return std::unexpected(errno);
  }
  int report_pipe[2];
  if (::pipe2(report_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd report_r(report_pipe[0]), report_w(report_pipe[1]);

  struct rlimit files {};
  const unsigned max_fd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                              ? static_cast<unsigned>(std::min<rlim_t>(files.rlim_cur, 1u << 20))
                              : 65536u;
  Prepared prepared{};
  for (const auto& c : candidates) prepared.candidates.push_back(c.c_str());
  prepared.argv = argv.data();
  prepared.envp = envp.data();
  prepared.cwd = start.cwd.empty() ? nullptr : start.cwd.c_str();
  prepared.stdin_fd = start.stdin_fd == kNullStdin      ? null_in.get()
                      : start.stdin_fd == kInheritStdin ? -1
                                                        : start.stdin_fd;
  prepared.stdout_fd = start.stdout_fd;
  prepared.stderr_fd = start.stderr_fd;
  prepared.report_fd = report_w.get();
  prepared.parent = ::getpid();
  prepared.max_fd = max_fd;

  ChildStack stack;
  if (!stack.valid()) return std::unexpected(errno);

  // No handler of ours may run in the child, on our memory, before it resets them: block everything
  // around the clone.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int clone_error = 0;
  const pid_t pid = start_direct_child([&] {
    const pid_t started = ::clone(child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD, &prepared);
    if (started < 0) clone_error = errno;
    return started;
  });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return std::unexpected(clone_error);

  report_w.reset();
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_r.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof err)) return pid;  // end of input: the program runs

  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  forget_direct_child(pid);
  return std::unexpected(err);
}

}  // namespace mirvak::adapters::detail
