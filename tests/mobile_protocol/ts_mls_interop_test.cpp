// Interop with an independent RFC 9420 implementation: ts-mls under node plays the phone, joins from
// our Welcome and exchanges application messages both ways with the endpoint.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "mobile_protocol/endpoint.hpp"
#include "support/build_paths.hpp"
#include "vectors.hpp"

// Handed to posix_spawnp so that the child gets the test's own environment. POSIX leaves this
// declaration to the program.
extern char** environ;

namespace mirvak::mobile_protocol {
namespace {

namespace fs = std::filesystem;

// A child with a pipe to its standard input and one from its standard output.
class LinePeer {
 public:
  LinePeer(const std::string& program, const std::vector<std::string>& args) {
    int in[2];
    int out[2];
    // The close-on-exec flag keeps these descriptors out of the child. A child holding the write
    // end of its own input would never see that input end. The copies made by adddup2 on 0 and 1
    // do not carry the flag, so they stay open.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    // The exec family takes non-const pointers but does not change the strings. They belong to the
    // arguments of this constructor, so they outlive the call, and the list has to end in a null
    // pointer.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // posix_spawnp returns an error number and may leave the pid unspecified on failure, so it is
    // set back to -1 for started and the destructor to rely on.
    if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. If it kept out[1] open, reading from the child would
    // never report the end of its output.
    close(in[0]);
    close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
  }
  ~LinePeer() {
    if (to_child_ >= 0) close(to_child_);
    if (from_child_ >= 0) close(from_child_);
    if (pid_ > 0) {
      // The child is killed without waiting for it to finish, so a hung one cannot block the test.
      // The waitpid call then collects it and leaves no zombie.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  [[nodiscard]] bool started() const { return pid_ > 0; }

  void send(const std::string& line) {
    std::string data = line + "\n";
    std::size_t done = 0;
    while (done < data.size()) {
      // A pipe may accept only part of a long line, such as a welcome in hex, so the loop goes on
      // from the bytes already written.
      ssize_t n = write(to_child_, data.data() + done, data.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

  /// The next line, or "TIMEOUT"/"EOF"; the deadline is generous (node starts slowly under load).
  std::string receive(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The buffer is searched before polling because one read can bring in several lines. Waiting
      // first could time out with a complete line already in hand.
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "TIMEOUT";
      pollfd fd{from_child_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the time left is worked out anew,
      // so interruptions do not extend the deadline.
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(from_child_, chunk, sizeof chunk);
      if (n <= 0) return "EOF";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  std::string buffer_;
};

// Turns "PLAIN 6869" into "6869" for the verb PLAIN. Any other line, including TIMEOUT and EOF, is
// recorded as a failure showing at most 400 characters, and the result is empty.
std::string field(const std::string& line, const std::string& verb) {
  EXPECT_TRUE(line.starts_with(verb + " ")) << line.substr(0, 400);
  return line.starts_with(verb + " ") ? line.substr(verb.size() + 1) : std::string();
}

TEST(TsMlsInterop, PhoneJoinsFromOurWelcomeAndTenMessagesFlowEachWay) {
  fs::path tests = fs::path(MIRVAK_TEST_DATA_DIR).parent_path();
  fs::path script = tests / "mobile_protocol" / "interop" / "ts_mls_phone.mjs";
  fs::path modules = tests.parent_path() / ".deps" / "ts-mls";
  // The test command installs the peer; a missing one is a failure, never a quiet pass.
  ASSERT_TRUE(fs::exists(modules / "node_modules" / "ts-mls" / "package.json"))
      << "ts-mls is not installed: run scripts/setup-node-deps.sh";
  LinePeer phone("node", {script.string(), modules.string()});
  ASSERT_TRUE(phone.started()) << "node did not start";

  // The phone speaks first. Replies carry no identifier and are matched by order alone, so each
  // one has to be read before the next command is sent; JOINED must be taken before the first
  // OPEN.
  Bytes key_package = testing::from_hex(field(phone.receive(), "KEY_PACKAGE"));
  auto desktop = MlsEndpoint::create("desktop:interop:endpoint");
  ASSERT_TRUE(desktop);
  auto welcome = (*desktop)->create_group(key_package);
  ASSERT_TRUE(welcome) << "ts-mls key package refused";
  phone.send("WELCOME " + testing::to_hex(*welcome));
  ASSERT_EQ(phone.receive(), "JOINED");

  // Each round uses a further key in both directions, so two sides that agreed only on their first
  // keys would fail in the second round.
  for (int i = 0; i < 10; ++i) {
    std::string down = "desktop to phone " + std::to_string(i);
    auto sealed = (*desktop)->seal(as_bytes(down));
    ASSERT_TRUE(sealed);
    phone.send("OPEN " + testing::to_hex(*sealed));
    // Plaintext travels as hex, which keeps any byte value from breaking the line protocol.
    EXPECT_EQ(field(phone.receive(), "PLAIN"), testing::to_hex(as_bytes(down)));

    std::string up = "phone to desktop " + std::to_string(i);
    phone.send("SEAL " + testing::to_hex(as_bytes(up)));
    Bytes message = testing::from_hex(field(phone.receive(), "SEALED"));
    auto opened = (*desktop)->open(message);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(*opened, to_bytes(as_bytes(up)));
  }
  phone.send("EXIT");
}

}  // namespace
}  // namespace mirvak::mobile_protocol
