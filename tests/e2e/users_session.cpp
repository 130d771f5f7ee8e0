// The user's session outside the room: its services and the programs run as the user.
#include "e2e/users_session.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

namespace mirvak::e2e {

namespace fs = std::filesystem;

namespace {

bool become(unsigned uid) {
  if (uid == ::geteuid()) return true;
  const gid_t groups[1] = {uid};
  return ::setgroups(1, groups) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

}  // namespace

int run_as(unsigned uid, const std::vector<std::string>& argv, std::string* out) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe[2] = {-1, -1};
  if (out != nullptr && ::pipe2(pipe, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    if (!become(uid)) ::_exit(126);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out != nullptr ? pipe[1] : null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  if (out != nullptr) {
    ::close(pipe[1]);
    char block[4096];
    for (ssize_t n; (n = ::read(pipe[0], block, sizeof block)) > 0;) out->append(block, static_cast<std::size_t>(n));
    ::close(pipe[0]);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string outside_as(unsigned uid, const std::vector<std::string>& argv) {
  std::string out;
  EXPECT_EQ(run_as(uid, argv, &out), 0) << ::testing::PrintToString(argv);
  return out;
}

OutsideServices::OutsideServices(const fs::path& folder, unsigned uid)
    : uid_(uid), tmux_socket_(folder / "tmux-probe") {
  named_ = folder / "outside.sock";
  abstract_ = "mirvak-room-probe-" + std::to_string(::getpid());
  listen_unix(named_.string(), false, kNamedAnswer);
  ::chmod(named_.c_str(), 0777);
  listen_unix(abstract_, true, kAbstractAnswer);
  const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  if (::bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(tcp, 8) == 0 &&
      ::getsockname(tcp, reinterpret_cast<sockaddr*>(&at), &size) == 0) {
    port_ = ntohs(at.sin_port);
  }
  listeners_.emplace_back(tcp, kTcpAnswer);
  key_ = static_cast<key_t>(0x4d520000 | (::getpid() & 0xffff));
  shm_ = ::shmget(key_, 4096, IPC_CREAT | IPC_EXCL | 0666);
  if (shm_ >= 0) {
    void* at_shm = ::shmat(shm_, nullptr, 0);
    if (at_shm != reinterpret_cast<void*>(-1)) {
      std::memcpy(at_shm, kShmAnswer.data(), kShmAnswer.size());
      ::shmdt(at_shm);
    }
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  acceptor_ = std::thread([this] { serve(); });
  tmux_started_ = run_as(uid_, {"tmux", "-S", tmux_socket_.string(), "-f", "/dev/null", "new-session", "-d", "-s",
                                "probe", "sleep 600"}) == 0;
}

OutsideServices::~OutsideServices() {
  if (tmux_started_) (void)run_as(uid_, {"tmux", "-S", tmux_socket_.string(), "kill-server"});
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  for (const auto& [fd, answer] : listeners_) ::close(fd);
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  if (shm_ >= 0) ::shmctl(shm_, IPC_RMID, nullptr);
}

void OutsideServices::listen_unix(const std::string& name, bool abstract, std::string_view answer) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return;
  }
  listeners_.emplace_back(fd, answer);
}

void OutsideServices::serve() {
  std::vector<pollfd> watched;
  for (const auto& [fd, answer] : listeners_) watched.push_back({fd, POLLIN, 0});
  watched.push_back({wake_[0], POLLIN, 0});
  for (;;) {
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched.back().revents != 0) return;
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
      if (watched[i].revents == 0) continue;
      const int client = ::accept4(listeners_[i].first, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      (void)::write(client, listeners_[i].second.data(), listeners_[i].second.size());
      ::close(client);
    }
  }
}

}  // namespace mirvak::e2e
