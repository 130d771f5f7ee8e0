// Prints what 200 lines typed 50 ms apart while turns run cost: the model requests they make and the
// time from the last line to the last request. The test model server takes 300 ms over each answer
// (third argument: other milliseconds), so lines come while a turn runs. The REPL reads them piped.
// Given a second binary (an earlier build), both are measured in the same run.
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLines = 200;

// The defaults are what measure returns when the server or the pipe cannot be set up: no requests
// and status -1.
struct Figures {
  std::size_t requests = 0;
  double last_line_to_last_request_ms = 0;
  bool all_in_order = false;
  int status = -1;
};

// The user messages of the last request that are typed lines, in the order sent.
bool last_request_holds_every_line(const mirvak::test_support::ModelServer& server) {
  const auto sent = server.chat_requests();
  if (sent.empty() || !sent.back().json) return false;
  std::vector<std::string> seen;
  for (const auto& m : (*sent.back().json)["messages"]) {
    if (m.value("role", "") != "user" || !m.contains("content") || !m["content"].is_string()) continue;
    const auto text = m["content"].get<std::string>();
    if (text.starts_with("line ")) seen.push_back(text);
  }
  // Checked before the loop so that each index below is in range. A repeated line fails here as
  // well: 201 entries are as wrong as 199.
  if (seen.size() != kLines) return false;
  for (int i = 0; i < kLines; ++i) {
    if (seen[static_cast<std::size_t>(i)] != "line " + std::to_string(i + 1)) return false;
  }
  return true;
}

Figures measure(const std::string& binary, int answer_ms) {
  mirvak::test_support::TempDir root;
  const auto workspace = root.path() / "ws";
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(root.path() / "run");
  // The server's callback writes `last_request` and the loop below reads it, both under `mu`. They
  // are declared before the server so that they outlive it.
  std::mutex mu;
  Clock::time_point last_request{};
  mirvak::test_support::ModelServer server({.loop_script = true, .on_request = [&](const auto& r) {
                                              if (!r.path.ends_with("/chat/completions")) return;
                                              std::lock_guard lock(mu);
                                              last_request = Clock::now();
                                            }});
  Figures f;
  if (!server.start()) return f;
  // The pause comes before the text, so each turn lasts at least `answer_ms`. At 300 ms, about six
  // lines typed 50 ms apart fall within one answer.
  server.push(mirvak::test_support::Reply::stream(mirvak::test_support::SseStream()
                                                     .role()
                                                     .pause(std::chrono::milliseconds(answer_ms))
                                                     .text("Noted.")
                                                     .finish("stop")
                                                     .done()));
  root.write(".mirvak/config.toml",
             "[providers.local]\nmodel = \"vendor/test-model\"\nbase_url = \"" + server.base_url() + "\"\n", 0600);

  // The child reads its lines from this pipe. It closes its own copy of the write end, since
  // holding that would keep its stdin from ever reaching end of file.
  int in[2];
  if (::pipe(in) != 0) return f;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::close(in[0]);
    ::close(in[1]);
    if (::chdir(workspace.c_str()) != 0) _exit(126);
    ::setenv("HOME", root.path().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root.path() / "run").c_str(), 1);
    ::unsetenv("MIRVAK_HOME");
    ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(in[0]);
  const auto write_line = [&](int i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    (void)!::write(in[1], line.data(), line.size());
  };
  // The first line goes alone and its request is awaited (up to 20 s), which keeps startup time
  // out of the pacing that follows.
  write_line(1);
  (void)server.wait_for_chat_requests(1, std::chrono::seconds(20));
  const auto start = Clock::now();
  for (int i = 2; i <= kLines; ++i) {
    std::this_thread::sleep_until(start + (i - 2) * std::chrono::milliseconds(50));
    write_line(i);
  }
  const auto last_line = Clock::now();
  // Done once the last request holds every line and nothing more comes for a while.
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Clock::time_point seen;
    {
      // Only the copy is made under the lock; the check of the whole log below runs without
      // holding up the callback.
      std::lock_guard lock(mu);
      seen = last_request;
    }
    // The two clock tests come first because the last one walks all the messages of the latest
    // request. Two quiet seconds are needed because a further request could still follow one that
    // already holds every line.
    if (seen > last_line && Clock::now() - seen > std::chrono::seconds(2) && last_request_holds_every_line(server))
      break;
  }
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal is shown as shells show it, 128 plus the signal number: SIGTERM (15)
  // gives 143.
  f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  f.requests = server.chat_requests().size();
  f.all_in_order = last_request_holds_every_line(server);
  std::lock_guard lock(mu);
  // Negative when the last request came before the last line was written.
  f.last_line_to_last_request_ms = std::chrono::duration<double, std::milli>(last_request - last_line).count();
  return f;
}

void report(const std::string& binary, const Figures& f) {
  std::printf("%s\n  requests=%zu  last line to last request=%.0f ms  every line in order=%s  exit=%d\n",
              binary.c_str(), f.requests, f.last_line_to_last_request_ms, f.all_in_order ? "yes" : "no", f.status);
}

}  // namespace

// SIGPIPE is ignored so that writing a line to a child that has already exited returns an error
// instead of ending the bench.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // An empty first argument keeps the default binary, so a later argument can be given without
  // naming the first.
  std::vector<std::string> binaries{argc > 1 && *argv[1] != '\0' ? argv[1] : MIRVAK_BENCH_BINARY};
  if (argc > 2) binaries.emplace_back(argv[2]);
  const int answer_ms = argc > 3 ? std::atoi(argv[3]) : 300;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 1;
  for (int r = 0; r < runs; ++r) {
    // The binaries take turns within each round, so a slow change in the machine's load touches
    // both.
    for (const auto& binary : binaries) report(binary, measure(binary, answer_ms));
  }
  return 0;
}
