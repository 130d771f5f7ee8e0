// Prints the CPU time per streamed token of `mirvak run` beside curl's, both reading the same long event
// stream from the project's test model server: a reply of TOKENS content deltas, each its own write, with
// PACE microseconds between writes (a local model's pace; 0 sends them as fast as the socket takes them).
// Each round runs one process of each client in turn (and of a second build, when BASELINE is given), and
// takes its user+sys time from wait4; figures are medians over the rounds with their ratios. Start-up is
// in both clients' figures, as it is in any real run.
//
// Usage: stream_cpu_bench [MIRVAK] [ROUNDS] [TOKENS] [PACE_US] [BASELINE] [CURL]
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace ts = mirvak::test_support;

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Usage {
  double cpu_ms = 0;
  double wall_ms = 0;
};

std::optional<Usage> run_child(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                               const std::string& home) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("MIRVAK_HOME", home.c_str(), 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return Usage{ms(usage.ru_utime) + ms(usage.ru_stime),
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count()};
}

ts::Reply long_answer(std::size_t tokens, std::chrono::microseconds pace) {
  ts::SseStream stream;
  stream.role().text("tok ").repeat_last(tokens).finish("stop").usage(ts::kDefaultUsage).done();
  // The server paces whole milliseconds; a finer pace is the same as none.
  stream.delay_between(std::chrono::duration_cast<std::chrono::milliseconds>(pace));
  return ts::Reply::stream(std::move(stream));
}

void print_row(const char* name, const std::vector<Usage>& runs, std::size_t tokens) {
  std::vector<double> cpu, wall;
  for (const auto& r : runs) {
    cpu.push_back(r.cpu_ms);
    wall.push_back(r.wall_ms);
  }
  std::printf("  %-18s cpu median %.1f ms  (%.4f ms/token; min %.1f max %.1f)  wall median %.1f ms\n", name,
              median_of(cpu), median_of(cpu) / static_cast<double>(tokens), *std::min_element(cpu.begin(), cpu.end()),
              *std::max_element(cpu.begin(), cpu.end()), median_of(wall));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : MIRVAK_BENCH_BINARY;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::size_t tokens = argc > 3 ? static_cast<std::size_t>(std::atol(argv[3])) : 2000;
  const std::chrono::microseconds pace(argc > 4 ? std::atol(argv[4]) : 1000);
  const std::string baseline = argc > 5 ? argv[5] : "";
  const std::string curl = argc > 6 ? argv[6] : "curl";

  ts::TempDir root;
  const auto workspace = root.path() / "ws";
  std::filesystem::create_directories(workspace);
  std::string body;
  std::mutex body_mu;
  ts::ModelServer server(ts::ModelServerOptions{.loop_script = true, .on_request = [&](const ts::RecordedRequest& rq) {
                                                  if (rq.path.find("/chat/completions") == std::string::npos) return;
                                                  std::lock_guard lock(body_mu);
                                                  if (body.empty()) body = rq.body;
                                                }});
  if (!server.start()) return 1;
  server.push(long_answer(tokens, pace));
  const std::string home = (root.path() / "home").string();
  root.write("home/config.toml", "[providers.local]\nmodel = \"bench\"\nbase_url = \"" + server.base_url() + "\"\n",
             0600);

  // One run first, to learn the body curl posts.
  if (!run_child({binary, "run", "say ok"}, workspace, home)) {
    std::fprintf(stderr, "mirvak run failed\n");
    return 1;
  }
  std::string body_file;
  {
    std::lock_guard lock(body_mu);
    body_file = root.write("body.json", body).string();
  }
  const std::vector<std::string> curl_args{curl,
                                           "-sS",
                                           "-N",
                                           "-o",
                                           "/dev/null",
                                           "-X",
                                           "POST",
                                           "-H",
                                           "Content-Type: application/json",
                                           "--data-binary",
                                           "@" + body_file,
                                           server.base_url() + "/chat/completions"};

  struct Client {
    const char* name;
    std::vector<std::string> args;
    std::vector<Usage> runs;
  };
  std::vector<Client> clients{{"curl (reference)", curl_args, {}}, {"mirvak run", {binary, "run", "say ok"}, {}}};
  if (!baseline.empty()) clients.push_back({"baseline run", {baseline, "run", "say ok"}, {}});
  for (int i = 0; i < rounds; ++i) {
    for (std::size_t k = 0; k < clients.size(); ++k) {
      Client& c = clients[i % 2 == 0 ? k : clients.size() - 1 - k];
      auto usage = run_child(c.args, workspace, home);
      if (!usage) {
        std::fprintf(stderr, "round %d: %s failed\n", i + 1, c.name);
        return 1;
      }
      c.runs.push_back(*usage);
    }
  }
  std::printf("cpu per streamed token  rounds=%d  tokens=%zu  pace=%lld us  body=%.1f KB\n", rounds, tokens,
              static_cast<long long>(pace.count()), body.size() / 1e3);
  for (const auto& c : clients) print_row(c.name, c.runs, tokens);
  auto ratio = [&](std::size_t a) {
    std::vector<double> per_round;
    for (std::size_t i = 0; i < clients[a].runs.size(); ++i)
      per_round.push_back(clients[a].runs[i].cpu_ms / clients[0].runs[i].cpu_ms);
    return median_of(per_round);
  };
  std::printf("  mirvak/curl cpu: median of rounds %.2f\n", ratio(1));
  if (clients.size() > 2) std::printf("  baseline/curl cpu: median of rounds %.2f\n", ratio(2));
  return 0;
}
