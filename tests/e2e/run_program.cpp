// Child-process runner for end-to-end tests (fork, exec, poll both pipes).
#include "e2e/run_program.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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
  // Everything the child needs is built here: between fork and exec, with the test server's
  // threads running, the child may only make system calls (an allocation could deadlock it).
  std::string bin = binary;
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv{bin.data()};
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(opts);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(126);
    if (opts.run_as_id) {
      const gid_t none[1] = {static_cast<gid_t>(*opts.run_as_id)};
      if (setgroups(1, none) != 0 || setgid(*opts.run_as_id) != 0 || setuid(*opts.run_as_id) != 0) _exit(124);
    }
    if (opts.address_space_limit) {
      const rlimit limit{*opts.address_space_limit, *opts.address_space_limit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(125);
    }
    if (opts.file_size_limit) {
      const rlimit limit{*opts.file_size_limit, *opts.file_size_limit};
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0 || sigaction(SIGXFSZ, &dfl, nullptr) != 0) _exit(125);
    }
    execve(bin.c_str(), argv.data(), envp.data());
    _exit(127);
  }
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
