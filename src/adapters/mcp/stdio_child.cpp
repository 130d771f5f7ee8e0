// posix_spawn of a long-lived child with a socket for its input and a pipe for its output.
#include "adapters/mcp/stdio_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "adapters/detail/spawn_setup.hpp"
#include "adapters/owned_processes.hpp"
#include "adapters/process_tree.hpp"

extern char** environ;

namespace mirvak::adapters::mcp {

using kernel::util::Fd;

std::expected<StdioChild, int> StdioChild::spawn(const std::string& program, const std::vector<std::string>& args,
                                                 const std::string& cwd) {
  int in_pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pair) != 0) {
    return std::unexpected(errno);
  }
  Fd in_child(in_pair[0]), in_parent(in_pair[1]);
  // The child only reads and this side only writes: a closed child side then reads as the end
  // of its input, as with a pipe.
  ::shutdown(in_child.get(), SHUT_WR);
  ::shutdown(in_parent.get(), SHUT_RD);
  int out_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(errno);
  Fd out_parent(out_pipe[0]), out_child(out_pipe[1]);

  detail::SpawnSetup spawn;
  posix_spawn_file_actions_t* actions = spawn.actions();
  ::posix_spawn_file_actions_adddup2(actions, in_child.get(), 0);
  ::posix_spawn_file_actions_adddup2(actions, out_child.get(), 1);
  ::posix_spawn_file_actions_addopen(actions, 2, "/dev/null", O_WRONLY, 0);
  // A descriptor of ours opened without close-on-exec (by a library, or by another thread at
  // this moment) must not live on in a server that may outlast it.
  ::posix_spawn_file_actions_addclosefrom_np(actions, 3);
  ::posix_spawn_file_actions_addchdir_np(actions, cwd.c_str());

  std::vector<std::string> argv_text;
  std::vector<char*> argv = detail::exec_argv(argv_text, program, args);

  pid_t pid = 0;
  int rc = 0;
  // Noted as ours, so that the reaping of adopted orphans leaves its end to `exited`.
  start_direct_child([&] {
    rc = ::posix_spawn(&pid, program.c_str(), actions, spawn.attr(), argv.data(), environ);
    return rc == 0 ? pid : 0;
  });
  if (rc != 0) return std::unexpected(rc);
  return StdioChild(pid, std::move(in_parent), std::move(out_parent));
}

StdioChild::StdioChild(StdioChild&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      reaped_(other.reaped_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)) {}

StdioChild& StdioChild::operator=(StdioChild&& other) noexcept {
  if (this != &other) {
    kill_and_reap();
    pid_ = std::exchange(other.pid_, 0);
    reaped_ = other.reaped_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
  }
  return *this;
}

StdioChild::~StdioChild() { kill_and_reap(); }

std::expected<bool, int> StdioChild::exited() {
  if (reaped_) return true;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      forget_direct_child(pid_);
      return true;
    }
    if (r == 0) return false;
    if (errno != EINTR) return std::unexpected(errno);
  }
}

void StdioChild::kill_and_reap() {
  if (pid_ <= 0) return;
  stdin_.reset();
  stdout_.reset();
  ProcessScope scope = ProcessScope::for_child(pid_);
  scope.leader_reaped = reaped_;
  scope.signal_tree(SIGKILL);
  // A killed child ends at once; one that somehow lives on stays unreaped rather than block here.
  for (int i = 0; !reaped_ && i < 250; ++i) {
    pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      forget_direct_child(pid_);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = 0;
}

}  // namespace mirvak::adapters::mcp
