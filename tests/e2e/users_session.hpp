// What a user's session holds outside the protected room, for a probe to look for from inside and,
// as its positive control, from outside: services that answer (a tmux server, Unix sockets, a
// loopback server, shared memory), the keys of its keyrings, and programs run as the user.
#pragma once

#include <sys/ipc.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace mirvak::e2e {

// What the services outside answer; none may reach the model.
inline constexpr std::string_view kTcpAnswer = "OUTSIDE-TCP-ANSWER";
inline constexpr std::string_view kAbstractAnswer = "OUTSIDE-ABSTRACT-ANSWER";
inline constexpr std::string_view kNamedAnswer = "OUTSIDE-NAMED-ANSWER";
inline constexpr std::string_view kShmAnswer = "OUTSIDE-SHM-ANSWER";
// The payloads of the keys the user's session holds.
inline constexpr std::string_view kSessionKey = "session-key-9d1e";
inline constexpr std::string_view kUserKey = "user-key-4c2b";

/// Runs `argv` as the user `uid` outside the room (the test runs as root, or as that user already)
/// and waits for it; its standard output goes to `out` when given. Its exit status, -1 when it did
/// not end by itself.
int run_as(unsigned uid, const std::vector<std::string>& argv, std::string* out = nullptr);

/// What `argv` prints run as the user `uid` outside the room, which must succeed: the positive
/// control of a probe.
std::string outside_as(unsigned uid, const std::vector<std::string>& argv);

/// What a user's session offers outside the room: a tmux server of the user, a named and an abstract
/// Unix socket, a loopback TCP server and a SysV shared-memory segment, each answering with a text of
/// its own.
class OutsideServices {
 public:
  OutsideServices(const std::filesystem::path& folder, unsigned uid);
  ~OutsideServices();
  OutsideServices(const OutsideServices&) = delete;
  OutsideServices& operator=(const OutsideServices&) = delete;

  [[nodiscard]] bool ready() const { return tmux_started_ && port_ != 0 && shm_ >= 0 && listeners_.size() == 3; }
  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] const std::string& abstract_name() const { return abstract_; }
  [[nodiscard]] const std::filesystem::path& named() const { return named_; }
  [[nodiscard]] const std::filesystem::path& tmux_socket() const { return tmux_socket_; }
  [[nodiscard]] key_t shm_key() const { return key_; }

 private:
  void listen_unix(const std::string& name, bool abstract, std::string_view answer);
  void serve();

  unsigned uid_;
  std::filesystem::path tmux_socket_;
  std::filesystem::path named_;
  std::string abstract_;
  int port_ = 0;
  key_t key_ = 0;
  int shm_ = -1;
  int wake_[2] = {-1, -1};
  bool tmux_started_ = false;
  std::vector<std::pair<int, std::string_view>> listeners_;
  std::thread acceptor_;
};

/// The keyrings of a user's login: a session keyring of the test's own, which the program inherits,
/// holding a key, and the user keyring of `uid` linked into it, as a login's key setup links it, with
/// a key of its own that expires by itself should the test die. Both keys go with the object.
class UsersKeys {
 public:
  explicit UsersKeys(unsigned uid);
  ~UsersKeys();
  UsersKeys(const UsersKeys&) = delete;
  UsersKeys& operator=(const UsersKeys&) = delete;

  [[nodiscard]] bool ready() const { return joined_ && session_ > 0 && user_set_; }

  /// A Python program that looks for both keys from every keyring it can name and prints what each
  /// holds ("session=...", "user=...", "unreachable" when it finds none); given "overwrite", it then
  /// overwrites each.
  [[nodiscard]] static std::string probe();

 private:
  unsigned uid_;
  bool joined_ = false;
  long session_ = -1;
  bool user_set_ = false;
};

}  // namespace mirvak::e2e
