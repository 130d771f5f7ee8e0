// Prints how fast the REPL answers in an 80 × 24 pseudo-terminal against the test model server on
// loopback: from start to the first chrome draw, and from Enter to the request reaching the
// server; beside the wall time of `mirvak --version`.
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Both fields stay -1 until spawn fills them; main reads and writes the REPL's terminal through
// `master`.
struct Child {
  pid_t pid = -1;
  int master = -1;
};

// Runs `binary` on a new 80 × 24 terminal, with HOME and the runtime directory inside the bench's
// temporary root. MIRVAK_HOME is unset so that a value from the caller's environment does not
// reach the child.
Child spawn(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
            const std::string& home) {
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  Child c;
  // Returns twice: 0 in the child, whose stdin, stdout and stderr are now the terminal, and the
  // child's pid in the parent, which gets the other end in `c.master`.
  c.pid = ::forkpty(&c.master, nullptr, nullptr, &size);
  if (c.pid == 0) {
    // _exit, not exit: the forked copy must not flush the parent's stdio buffers or run its exit
    // handlers. Status 126 means the directory change failed, 127 that the exec did.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (home + "/run").c_str(), 1);
    unsetenv("MIRVAK_HOME");
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  return c;
}

// Reads the terminal until `needle` was seen; false after 10 s or at end of output.
bool read_until(int fd, std::string& seen, const std::string& needle) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Searches all the text gathered so far, because the needle can arrive split over two reads.
  while (seen.find(needle) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    pollfd p{fd, POLLIN, 0};
    // The short wait lets the loop check the deadline even when the terminal stays silent.
    // Arriving output ends the wait at once, so the 100 ms do not round the timings.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // On Linux, reading the master fails once the last process has closed the terminal, so a
    // child's exit ends up here too.
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The needle is one the REPL is not expected to print, so read_until drains output until the
// terminal closes or 10 s pass. Draining comes before waitpid because a child blocked on a full
// terminal buffer could not exit.
void finish(Child& c) {
  ::kill(c.pid, SIGTERM);
  std::string rest;
  (void)read_until(c.master, rest, "\x01never");
  ::waitpid(c.pid, nullptr, 0);
  ::close(c.master);
}

void report(const char* name, std::vector<double> values) {
  if (values.empty()) {
    std::printf("%-34s no successful run\n", name);
    return;
  }
  std::sort(values.begin(), values.end());
  // With an even count this takes the upper of the two middle values: for 10 runs, index 5, the
  // sixth smallest.
  std::printf("%-34s runs=%zu  median=%.1f ms  min=%.1f  max=%.1f\n", name, values.size(), values[values.size() / 2],
              values.front(), values.back());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 && *argv[1] != '\0' ? argv[1] : MIRVAK_BENCH_BINARY;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;

  mirvak::test_support::TempDir root;
  const std::string home = root.path().string();
  const auto workspace = root.path() / "ws";
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(root.path() / "run");
  mirvak::test_support::ModelServer server({.loop_script = true});
  if (!server.start()) return 1;
  server.push(mirvak::test_support::streamed_text_answer("ok"));
  // The config holds the server's address, so it is written after the server has started and
  // before any child is spawned.
  root.write(".mirvak/config.toml", "[providers.local]\nmodel = \"bench\"\nbase_url = \"" + server.base_url() + "\"\n",
             0600);

  std::vector<double> version, chrome, request;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    Child c = spawn(binary, {"--version"}, workspace.string(), home);
    std::string seen;
    (void)read_until(c.master, seen, "\x01never");
    ::waitpid(c.pid, nullptr, 0);
    ::close(c.master);
    // The sample covers fork, exec, all output and the wait for the exit.
    version.push_back(ms_since(start));
  }
  for (int i = 0; i < runs; ++i) {
    // A fresh home each time: the first draw of a new session, not a resume.
    std::filesystem::remove_all(root.path() / ".mirvak" / "sessions");
    // The server's log spans all the runs, so a new request shows only as a count above this one.
    const std::size_t before = server.chat_requests().size();
    const auto start = Clock::now();
    Child c = spawn(binary, {}, workspace.string(), home);
    std::string seen;
    if (read_until(c.master, seen, "Ask anything")) {
      chrome.push_back(ms_since(start));
      const auto enter = Clock::now();
      (void)!::write(c.master, "hi\r", 3);
      const bool reached = server.wait_until(
          [&](const auto& log) {
            std::size_t chats = 0;
            for (const auto& r : log) chats += r.path.ends_with("/chat/completions") ? 1 : 0;
            return chats > before;
          },
          std::chrono::seconds(10));
      // A run can give a chrome sample and no request sample, so the two reports may show
      // different run counts.
      if (reached) request.push_back(ms_since(enter));
    }
    finish(c);
  }
  report("mirvak --version (wall)", version);
  report("mirvak: start to first chrome draw", chrome);
  report("mirvak: Enter to request at server", request);
  return 0;
}
