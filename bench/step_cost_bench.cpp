// Prints what each step of a long headless run costs mirvak as its history grows: a scripted run of 201
// steps (200 read_file calls, then the answer) against the test model server, which answers at once, with
// mirvak's own processor time (its process CPU clock, read when each request arrives, so the server's share
// is left out) per step over steps 1-40 (the reference) and over steps 160-200, their ratio, and the request
// body sizes at both ends. Each round is one fresh run; figures are medians over the rounds.
//
// Usage: step_cost_bench [MIRVAK] [ROUNDS]
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace ts = mirvak::test_support;

constexpr std::size_t kToolSteps = 200;
constexpr std::size_t kSteps = kToolSteps + 1;

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The processor time of another process so far, threads that ended included; -1 once it is gone.
double process_cpu_ms(pid_t pid) {
  clockid_t clock{};
  if (::clock_getcpuclockid(pid, &clock) != 0) return -1;
  timespec t{};
  if (::clock_gettime(clock, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Round {
  double early_per_step = 0;  // steps 1-40
  double late_per_step = 0;   // steps 160-200
  std::size_t first_body = 0;
  std::size_t last_body = 0;
  int status = -1;
};

Round run_round(const std::string& binary, const std::filesystem::path& workspace, const std::filesystem::path& home,
                ts::TempDir& root) {
  // Request k (1-based) opens step k; the CPU clock read when it arrives closes step k - 1.
  std::vector<double> at_request(kSteps + 2, -1);
  std::vector<std::size_t> body_bytes(kSteps + 2, 0);
  std::mutex mu;
  std::atomic<pid_t> child{0};
  std::size_t chat_seen = 0;
  ts::ModelServer server(ts::ModelServerOptions{.on_request = [&](const ts::RecordedRequest& rq) {
    if (rq.path.find("/chat/completions") == std::string::npos) return;
    const double cpu = process_cpu_ms(child.load());
    std::lock_guard lock(mu);
    ++chat_seen;
    if (chat_seen < at_request.size()) {
      at_request[chat_seen] = cpu;
      body_bytes[chat_seen] = rq.body.size();
    }
  }});
  if (!server.start()) return {};
  std::vector<ts::Reply> steps;
  for (std::size_t i = 0; i < kToolSteps; ++i) {
    steps.push_back(ts::streamed_tool_call("read_file", R"({"path": "a.txt"})", "call_" + std::to_string(i)));
  }
  steps.push_back(ts::streamed_text_answer("done", 1));
  server.push(std::move(steps));
  root.write(std::filesystem::relative(home / "config.toml", root.path()).string(),
             "[providers.local]\nmodel = \"bench\"\nbase_url = \"" + server.base_url() + "\"\n", 0600);

  const pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (chdir(workspace.c_str()) != 0) _exit(126);
    setenv("MIRVAK_HOME", home.c_str(), 1);
    execl(binary.c_str(), binary.c_str(), "run", "go", static_cast<char*>(nullptr));
    _exit(127);
  }
  child.store(pid);
  int status = 0;
  waitpid(pid, &status, 0);
  server.stop();

  Round r;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::lock_guard lock(mu);
  if (chat_seen < kSteps || at_request[1] < 0 || at_request[41] < 0 || at_request[160] < 0 || at_request[kSteps] < 0) {
    r.status = r.status == 0 ? -2 : r.status;
    return r;
  }
  r.early_per_step = (at_request[41] - at_request[1]) / 40.0;
  r.late_per_step = (at_request[kSteps] - at_request[160]) / 41.0;
  r.first_body = body_bytes[1];
  r.last_body = body_bytes[kSteps];
  return r;
}

// The medians of one binary's rounds.
struct Figures {
  std::vector<double> early, late, ratio;
  Round last;
};

void print(const char* name, const Figures& f) {
  std::printf("%s  rounds=%zu  request body: step 1 %.1f KB, step 201 %.1f KB\n", name, f.ratio.size(),
              f.last.first_body / 1e3, f.last.last_body / 1e3);
  std::printf("  cpu per step, steps 1-40 (reference): median %.2f ms\n", median_of(f.early));
  std::printf("  cpu per step, steps 160-200:          median %.2f ms\n", median_of(f.late));
  std::printf("  ratio late/early: median %.2f  (min %.2f  max %.2f)\n", median_of(f.ratio),
              *std::min_element(f.ratio.begin(), f.ratio.end()), *std::max_element(f.ratio.begin(), f.ratio.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : MIRVAK_BENCH_BINARY;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // A second build (an older one, say) takes its turn beside the first in every round.
  const std::string baseline = argc > 3 ? argv[3] : "";

  ts::TempDir root;
  const auto workspace = root.path() / "ws";
  std::filesystem::create_directories(workspace);
  root.write("ws/a.txt", "hello\n");

  Figures figures[2];
  int homes = 0;
  for (int i = 0; i < rounds; ++i) {
    for (int which = 0; which < (baseline.empty() ? 1 : 2); ++which) {
      // A home of its own per run: each starts from an empty sessions folder.
      const auto home = root.path() / ("home" + std::to_string(homes++));
      std::filesystem::create_directories(home);
      Round r = run_round(which == 0 ? binary : baseline, workspace, home, root);
      if (r.status != 0) {
        std::fprintf(stderr, "round %d: %s ended with %d\n", i + 1, which == 0 ? "mirvak" : "baseline", r.status);
        return 1;
      }
      Figures& f = figures[which];
      f.early.push_back(r.early_per_step);
      f.late.push_back(r.late_per_step);
      f.ratio.push_back(r.late_per_step / r.early_per_step);
      f.last = r;
    }
  }
  print("mirvak run (201 steps)", figures[0]);
  if (!baseline.empty()) print("baseline run (201 steps)", figures[1]);
  return 0;
}
