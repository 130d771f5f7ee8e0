// Child-process runner for end-to-end tests (clone, exec, poll both pipes).
#include "e2e/run_program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "e2e/sanitizer_report.hpp"
#include "support/build_paths.hpp"

extern char** environ;

namespace mirvak::e2e {
namespace {

// The child's environment: ours, less the removed names, with the overrides set.
std::vector<std::string> child_environment(const ProgramOptions& opts) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    const bool removed = std::find(opts.env_removed.begin(), opts.env_removed.end(), name) != opts.env_removed.end();
    if (!removed && !opts.env_overrides.contains(name)) out.push_back(entry);
  }
  for (const auto& [k, v] : opts.env_overrides) out.push_back(k + "=" + v);
  return out;
}

// What the child needs, all of it made before the clone.
struct ChildSetup {
  const char* bin = nullptr;
  char** argv = nullptr;
  char** envp = nullptr;
  int in = -1, out = -1, err = -1;
  const char* cwd = nullptr;
  std::optional<unsigned> run_as;
  std::optional<rlimit> address_space;
  std::optional<rlimit> file_size;
  sigset_t mask{};
};

// The child shares the test's memory until exec (CLONE_VM) while the starting thread waits
// (CLONE_VFORK): a fork would copy the page tables of the whole test process, sanitizer shadow
// included, for every program a case runs. So the child makes system calls only, the credential ones
// raw (the C library's would ask the test's other threads to change theirs too), and writes to no
// memory of the test's but its own stack.
int child_main(void* arg) {
  const auto& c = *static_cast<const ChildSetup*>(arg);
  // The test's handlers would run on the test's memory: back to the default, as exec would make them.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (sig == SIGKILL || sig == SIGSTOP || ::sigaction(sig, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  ::dup2(c.in, 0);
  ::dup2(c.out, 1);
  ::dup2(c.err, 2);
  if (c.cwd != nullptr && ::chdir(c.cwd) != 0) ::_exit(126);
  if (c.run_as) {
    const gid_t none[1] = {static_cast<gid_t>(*c.run_as)};
    if (::syscall(SYS_setgroups, 1, none) != 0 || ::syscall(SYS_setgid, *c.run_as) != 0 ||
        ::syscall(SYS_setuid, *c.run_as) != 0) {
      ::_exit(124);
    }
  }
  if (c.address_space && ::syscall(SYS_prlimit64, 0, RLIMIT_AS, &*c.address_space, nullptr) != 0) ::_exit(125);
  if (c.file_size) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    if (::syscall(SYS_prlimit64, 0, RLIMIT_FSIZE, &*c.file_size, nullptr) != 0 ||
        ::sigaction(SIGXFSZ, &dfl, nullptr) != 0) {
      ::_exit(125);
    }
  }
  ::sigprocmask(SIG_SETMASK, &c.mask, nullptr);
  ::execve(c.bin, c.argv, c.envp);
  ::_exit(127);
}

// Starts the child of `setup`; its pid, or -1.
pid_t start_child(ChildSetup& setup) {
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  // No handler of the test's may run in the child before it has reset them.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &setup.mask);
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  ::pthread_sigmask(SIG_SETMASK, &setup.mask, nullptr);
  ::munmap(stack, kStack);
  return pid;
}

}  // namespace

std::optional<int> running_program_in(const std::string& cwd) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path binary = fs::canonical(MIRVAK_BINARY, ec);
  const fs::path folder = fs::canonical(cwd, ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code e1, e2;
    if (fs::read_symlink(entry.path() / "exe", e1) == binary && fs::read_symlink(entry.path() / "cwd", e2) == folder) {
      return std::stoi(name);
    }
  }
  return std::nullopt;
}

ProgramResult run_program(const std::vector<std::string>& args, const ProgramOptions& opts) {
  return run_binary(MIRVAK_BINARY, args, opts);
}

ProgramResult run_binary(const std::string& binary, const std::vector<std::string>& args, const ProgramOptions& opts) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // Everything the child needs is built here: between clone and exec the child may only make system
  // calls (an allocation could deadlock it).
  std::string bin = binary;
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv{bin.data()};
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(opts);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  ChildSetup setup;
  setup.bin = bin.c_str();
  setup.argv = argv.data();
  setup.envp = envp.data();
  setup.in = in_pipe[0];
  setup.out = out_pipe[1];
  setup.err = err_pipe[1];
  if (!opts.cwd.empty()) setup.cwd = opts.cwd.c_str();
  setup.run_as = opts.run_as_id;
  if (opts.address_space_limit) setup.address_space = rlimit{*opts.address_space_limit, *opts.address_space_limit};
  if (opts.file_size_limit) setup.file_size = rlimit{*opts.file_size_limit, *opts.file_size_limit};
  const pid_t pid = start_child(setup);
  if (pid < 0) throw std::runtime_error("clone failed");
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (!opts.stdin_text.empty()) {
    (void)!write(in_pipe[1], opts.stdin_text.data(), opts.stdin_text.size());
  }
  // The program may end before it has read everything: a write to its closed input must not end the test.
  if (!opts.stdin_later.empty()) ::signal(SIGPIPE, SIG_IGN);
  std::size_t later = 0;
  int stdin_fd = in_pipe[1];
  auto feed_later = [&] {
    while (stdin_fd >= 0 && later < opts.stdin_later.size() && opts.stdin_later[later].first()) {
      const std::string& text = opts.stdin_later[later++].second;
      (void)!write(stdin_fd, text.data(), text.size());
    }
    if (stdin_fd >= 0 && later == opts.stdin_later.size()) {
      close(stdin_fd);
      stdin_fd = -1;
    }
  };
  feed_later();

  ProgramResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_seconds);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  bool interrupted = false;
  bool interrupted_again = false;
  while (open_fds > 0) {
    feed_later();
    if (!interrupted && opts.interrupt_when && opts.interrupt_when()) {
      kill(pid, opts.interrupt_signal);
      interrupted = true;
    } else if (interrupted && !interrupted_again && opts.interrupt_again_when && opts.interrupt_again_when()) {
      kill(pid, opts.interrupt_signal);
      interrupted_again = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
    const bool polling =
        (opts.interrupt_when && !interrupted) || (opts.interrupt_again_when && !interrupted_again) || stdin_fd >= 0;
    const long slice = polling ? 10 : 1000;
    int n = poll(fds, 2, killed ? 1000 : static_cast<int>(std::min<long>(left.count(), slice)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
        if (i == 0 && opts.on_out) opts.on_out(std::string_view(buf, static_cast<size_t>(got)));
        if (i == 1 && opts.on_err) opts.on_err(std::string_view(buf, static_cast<size_t>(got)));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  if (stdin_fd >= 0) close(stdin_fd);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  r.peak_rss_kib = usage.ru_maxrss;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  expect_no_sanitizer_report(bin, r.exit_code, r.err);
  return r;
}

}  // namespace mirvak::e2e
