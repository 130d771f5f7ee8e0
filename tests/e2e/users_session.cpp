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
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <linux/keyctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <functional>

namespace mirvak::e2e {

namespace fs = std::filesystem;

namespace {

// Root is given up in this order because after setuid the process may no longer change its groups.
// The uid serves as group id too, so the user's group must have the same number: for 1000 the
// child ends with group 1000 alone. When the process is that user already nothing is changed, so
// no root is needed.
bool become(unsigned uid) {
  if (uid == ::geteuid()) return true;
  const gid_t groups[1] = {uid};
  return ::setgroups(1, groups) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

/// Runs `step` (system calls only: the test has threads) in a child as the user `uid`; true when it
/// succeeded.
bool in_child_as(unsigned uid, const std::function<bool()>& step) {
  const pid_t child = ::fork();
  // _exit leaves without running exit handlers or flushing the stdio buffers copied from the test,
  // which would print their contents twice.
  if (child == 0) ::_exit(become(uid) && step() ? 0 : 1);
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

long keyctl(int operation, unsigned long a = 0, unsigned long b = 0, unsigned long c = 0) {
  return ::syscall(SYS_keyctl, operation, a, b, c, 0UL);
}

long add_key(const std::string& description, std::string_view payload, int keyring) {
  return ::syscall(SYS_add_key, "user", description.c_str(), payload.data(), payload.size(), keyring);
}

// The process id keeps two test runs on one machine from finding each other's keys.
std::string session_key_name() { return "mirvak-room-session-" + std::to_string(::getpid()); }
std::string user_key_name() { return "mirvak-room-user-" + std::to_string(::getpid()); }

}  // namespace

int run_as(unsigned uid, const std::vector<std::string>& argv, std::string* out) {
  // Built before the fork, so that the child only makes system calls. The pointers borrow the
  // strings of argv, and the null that execvp needs ends the list.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int pipe[2] = {-1, -1};
  // Close-on-exec keeps both pipe ends out of the program; the copy dup2 makes on descriptor 1
  // does not carry the flag.
  if (out != nullptr && ::pipe2(pipe, O_CLOEXEC) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    // 126 means the change of user failed, and 127 below that the program could not be started.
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
    // Output is read to its end before the wait, because a child that fills the pipe would block
    // and never exit. The end comes only when every holder of the write end has closed it, so the
    // parent closes its own first.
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
  // The address leaves the port at 0, so the kernel picks a free one and getsockname reads it
  // back. port_ stays 0 unless all three calls succeed, which ready() checks.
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
  // The low 16 bits come from the process id: 70000 is 0x11170, which gives the key 0x4d521170.
  key_ = static_cast<key_t>(0x4d520000 | (::getpid() & 0xffff));
  // IPC_EXCL refuses a segment that already exists, so a valid shm_ is one made here and the
  // destructor may remove it.
  shm_ = ::shmget(key_, 4096, IPC_CREAT | IPC_EXCL | 0666);
  if (shm_ >= 0) {
    void* at_shm = ::shmat(shm_, nullptr, 0);
    if (at_shm != reinterpret_cast<void*>(-1)) {
      std::memcpy(at_shm, kShmAnswer.data(), kShmAnswer.size());
      ::shmdt(at_shm);
    }
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  // Started after the sockets and the pipe, since serve() copies their descriptors once and reads
  // listeners_ without a lock.
  acceptor_ = std::thread([this] { serve(); });
  // The server runs its commands in the user's shell; a user whose login shell is nologin (nobody)
  // and a caller without SHELL would leave the control with no shell at all.
  tmux_started_ = run_as(uid_, {"env", "SHELL=/bin/sh", "tmux", "-S", tmux_socket_.string(), "-f", "/dev/null",
                                "new-session", "-d", "-s", "probe", "sleep 600"}) == 0;
}

// The byte in the pipe ends serve(), and the join comes before the closes so that the thread never
// polls a closed descriptor.
OutsideServices::~OutsideServices() {
  if (tmux_started_) (void)run_as(uid_, {"tmux", "-S", tmux_socket_.string(), "kill-server"});
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  for (const auto& [fd, answer] : listeners_) ::close(fd);
  for (const int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  // A SysV segment outlives its process unless it is removed.
  if (shm_ >= 0) ::shmctl(shm_, IPC_RMID, nullptr);
}

void OutsideServices::listen_unix(const std::string& name, bool abstract, std::string_view answer) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  std::memcpy(at.sun_path + (abstract ? 1 : 0), name.data(), name.size());
  // An abstract name starts with a zero byte and every counted byte belongs to it, so the length
  // must be exact: 20 characters give 2 + 20 + 1 = 23. A full sizeof would bind another name.
  const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 1 : 0));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    // The missing entry leaves listeners_ short of three, so ready() is false.
    return;
  }
  listeners_.emplace_back(fd, answer);
}

void OutsideServices::serve() {
  std::vector<pollfd> watched;
  // watched[i] belongs to listeners_[i], with the wake pipe last; the loop below relies on that
  // order.
  for (const auto& [fd, answer] : listeners_) watched.push_back({fd, POLLIN, 0});
  watched.push_back({wake_[0], POLLIN, 0});
  for (;;) {
    if (::poll(watched.data(), watched.size(), -1) < 0) continue;
    if (watched.back().revents != 0) return;
    for (std::size_t i = 0; i < listeners_.size(); ++i) {
      if (watched[i].revents == 0) continue;
      // A client is answered on connecting, without being read, and then closed.
      const int client = ::accept4(listeners_[i].first, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      (void)::write(client, listeners_[i].second.data(), listeners_[i].second.size());
      ::close(client);
    }
  }
}

UsersKeys::UsersKeys(unsigned uid) : uid_(uid) {
  // Joining without a name makes a new session keyring, so it must precede add_key for the key to
  // land there.
  joined_ = keyctl(KEYCTL_JOIN_SESSION_KEYRING) > 0;
  session_ = add_key(session_key_name(), kSessionKey, KEY_SPEC_SESSION_KEYRING);
  // Taken before the fork, since getpid in the child would give another name.
  const std::string user = user_key_name();
  user_set_ = in_child_as(uid_, [&] {
    // The child shares the session keyring it inherited, so the link outlasts it.
    if (keyctl(KEYCTL_LINK, static_cast<unsigned long>(KEY_SPEC_USER_KEYRING),
               static_cast<unsigned long>(KEY_SPEC_SESSION_KEYRING)) != 0) {
      return false;
    }
    const long key = add_key(user, kUserKey, KEY_SPEC_USER_KEYRING);
    return key > 0 && keyctl(KEYCTL_SET_TIMEOUT, static_cast<unsigned long>(key), 600) == 0;
  });
}

UsersKeys::~UsersKeys() {
  const std::string user = user_key_name();
  (void)in_child_as(uid_, [&] {
    // The search reaches the user's key through the link made at construction, so the session
    // keyring is cleared only after it.
    const long key = keyctl(KEYCTL_SEARCH, static_cast<unsigned long>(KEY_SPEC_SESSION_KEYRING),
                            reinterpret_cast<unsigned long>("user"), reinterpret_cast<unsigned long>(user.c_str()));
    return key > 0 && keyctl(KEYCTL_INVALIDATE, static_cast<unsigned long>(key)) == 0;
  });
  if (session_ > 0) (void)keyctl(KEYCTL_INVALIDATE, static_cast<unsigned long>(session_));
  (void)keyctl(KEYCTL_CLEAR, static_cast<unsigned long>(KEY_SPEC_SESSION_KEYRING));
}

std::string UsersKeys::probe() {
  // In the script, operations 10, 11 and 2 are search, read and update, and rings -3, -4 and -5
  // are the session, user and user-session keyrings. max picks a found key over the -1 of a failed
  // search. The key names hold this process's id, so the text must come from the process that made
  // the keys.
  return "import ctypes, sys\n"
         "libc = ctypes.CDLL(None, use_errno=True)\n"
         "def keyctl(*args):\n"
         "    return libc.syscall(" +
         std::to_string(SYS_keyctl) +
         ", *[ctypes.c_long(a) if isinstance(a, int) else a for a in args])\n"
         "for kind, name in (('session', b'" +
         session_key_name() + "'), ('user', b'" + user_key_name() +
         "')):\n"
         "    key = max(keyctl(10, ring, b'user', name, 0) for ring in (-3, -4, -5))\n"
         "    if key < 0:\n"
         "        print(kind + '=unreachable'); continue\n"
         "    held = ctypes.create_string_buffer(64)\n"
         "    n = keyctl(11, key, held, 64)\n"
         "    print(kind + '=' + (held.raw[:n].decode() if n >= 0 else 'unreadable'))\n"
         "    if sys.argv[1:] == ['overwrite']:\n"
         "        keyctl(2, key, b'overwritten', 11)\n";
}

}  // namespace mirvak::e2e
