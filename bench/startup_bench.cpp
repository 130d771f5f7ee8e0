// Prints how long `mirvak run` takes from its start to its first chat request, beside curl posting the same
// body to the same test model server: each round starts one process of each, in turn, and takes the time from
// just before the fork to the moment the server has the request, and the process's processor time (user +
// system, its process CPU clock read as the request arrives). Figures are medians over the rounds, with
// their ratio; the server answers at once, and mirvak's records of the session are kept as usual. With
// BASELINE a second build (an older one, say) takes its turn in the same rounds, under the same load.
//
// Usage: startup_bench [MIRVAK] [ROUNDS] [CURL] [BASELINE]
#include "process_cpu.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace ts = mirvak::test_support;
using Clock = std::chrono::steady_clock;

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Arrival {
  Clock::time_point at;
  double cpu_ms;  // of the process that sent it, so far
};

// The arrival of the next chat request the server records.
class Arrivals {
 public:
  void note() {
    const double cpu = process_cpu_ms(sender_.load());
    std::lock_guard lock(mu_);
    last_ = {Clock::now(), cpu};
    ++count_;
    cv_.notify_all();
  }
  std::size_t count() {
    std::lock_guard lock(mu_);
    return count_;
  }
  void sending(pid_t pid) { sender_.store(pid); }
  std::optional<Arrival> after(std::size_t seen) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ > seen; })) return std::nullopt;
    return last_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Arrival last_{};
  std::size_t count_ = 0;
  std::atomic<pid_t> sender_{0};
};

pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& cwd, const std::string& home) {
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
  return pid;
}

struct ToRequest {
  double wall_ms;  // from the fork to the server's receipt of the process's chat request
  double cpu_ms;   // the process's processor time by then
};

std::optional<ToRequest> time_to_request(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                                         const std::string& home, Arrivals& arrivals) {
  const std::size_t seen = arrivals.count();
  const auto start = Clock::now();
  const pid_t pid = spawn(args, cwd, home);
  arrivals.sending(pid);
  auto arrived = arrivals.after(seen);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!arrived || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || arrived->cpu_ms < 0) return std::nullopt;
  return ToRequest{std::chrono::duration<double, std::milli>(arrived->at - start).count(), arrived->cpu_ms};
}

struct Series {
  std::vector<double> wall;
  std::vector<double> cpu;
  std::vector<double> wall_ratio;  // to curl's in the same round
  std::vector<double> cpu_ratio;
};

void print_series(const char* name, const Series& s) {
  const auto range = [](const std::vector<double>& v) {
    return std::pair(*std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()));
  };
  const auto [wall_min, wall_max] = range(s.wall);
  const auto [cpu_min, cpu_max] = range(s.cpu);
  std::printf("  %-18s wall median %.1f ms (%.1f-%.1f)  cpu median %.1f ms (%.1f-%.1f)", name, median_of(s.wall),
              wall_min, wall_max, median_of(s.cpu), cpu_min, cpu_max);
  if (!s.cpu_ratio.empty()) {
    const auto [ratio_min, ratio_max] = range(s.cpu_ratio);
    std::printf("\n  %-18s ratio to curl: wall %.2f, cpu %.2f (%.2f-%.2f)", "", median_of(s.wall_ratio),
                median_of(s.cpu_ratio), ratio_min, ratio_max);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : MIRVAK_BENCH_BINARY;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::string curl = argc > 3 ? argv[3] : "curl";
  const std::string baseline = argc > 4 ? argv[4] : "";

  ts::TempDir root;
  const auto workspace = root.path() / "ws";
  std::filesystem::create_directories(workspace);
  Arrivals arrivals;
  std::string body;
  std::mutex body_mu;
  ts::ModelServer server(ts::ModelServerOptions{.loop_script = true, .on_request = [&](const ts::RecordedRequest& rq) {
                                                  if (rq.path.find("/chat/completions") == std::string::npos) return;
                                                  {
                                                    std::lock_guard lock(body_mu);
                                                    if (body.empty()) body = rq.body;
                                                  }
                                                  arrivals.note();
                                                }});
  if (!server.start()) return 1;
  server.push(ts::streamed_text_answer("ok", 1));
  const std::string home = (root.path() / "home").string();
  root.write("home/config.toml", "[providers.local]\nmodel = \"bench\"\nbase_url = \"" + server.base_url() + "\"\n",
             0600);

  // One run first, to learn the body curl posts (and to warm the page cache for both).
  if (!time_to_request({binary, "run", "say ok"}, workspace, home, arrivals)) {
    std::fprintf(stderr, "mirvak did not send a chat request\n");
    return 1;
  }
  std::string body_file;
  {
    std::lock_guard lock(body_mu);
    body_file = root.write("body.json", body).string();
  }
  const std::vector<std::string> curl_args{curl,
                                           "-sS",
                                           "-o",
                                           "/dev/null",
                                           "-X",
                                           "POST",
                                           "-H",
                                           "Content-Type: application/json",
                                           "-H",
                                           "Authorization: Bearer ",
                                           "--data-binary",
                                           "@" + body_file,
                                           server.base_url() + "/chat/completions"};
  if (!time_to_request(curl_args, workspace, home, arrivals)) {
    std::fprintf(stderr, "curl did not send a chat request\n");
    return 1;
  }

  Series mirvak, curl_series, base;
  const auto add = [](Series& s, const ToRequest& t, const ToRequest& reference) {
    s.wall.push_back(t.wall_ms);
    s.cpu.push_back(t.cpu_ms);
    s.wall_ratio.push_back(t.wall_ms / reference.wall_ms);
    s.cpu_ratio.push_back(t.cpu_ms / reference.cpu_ms);
  };
  for (int i = 0; i < rounds; ++i) {
    auto m = time_to_request({binary, "run", "say ok"}, workspace, home, arrivals);
    auto c = time_to_request(curl_args, workspace, home, arrivals);
    std::optional<ToRequest> b;
    if (!baseline.empty()) b = time_to_request({baseline, "run", "say ok"}, workspace, home, arrivals);
    if (!m || !c || (!baseline.empty() && !b)) {
      std::fprintf(stderr, "round %d failed\n", i + 1);
      return 1;
    }
    add(mirvak, *m, *c);
    curl_series.wall.push_back(c->wall_ms);
    curl_series.cpu.push_back(c->cpu_ms);
    if (b) add(base, *b, *c);
  }
  std::printf("start to first chat request  rounds=%d  body=%.1f KB; medians (min-max)\n", rounds, body.size() / 1e3);
  print_series("curl (reference)", curl_series);
  print_series("mirvak run", mirvak);
  if (!baseline.empty()) print_series("baseline run", base);
  return 0;
}
