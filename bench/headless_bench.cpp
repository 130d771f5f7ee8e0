// Prints mirvak's own cost for headless runs against the test model server on loopback, beside the
// same for `--version`: one turn (wall time minus the server's scripted delay), an answer streamed in
// 2,000 deltas by a server that does not wait between them, the same answer with 1 ms between deltas
// (about the pace of a small local model, whose deltas reach the engine and the event log in bursts),
// and a run of 41 steps (40 read_file calls, then the answer). Each row has wall and CPU (user+sys)
// medians and the peak memory.
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Run {
  double wall_ms = 0;
  double cpu_ms = 0;
  long peak_kib = 0;
  int status = -1;
};

constexpr std::size_t kStreamDeltas = 2000;
constexpr std::size_t kToolSteps = 40;

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

Run run_once(const std::string& binary, const std::vector<std::string>& args, const std::string& cwd,
             const std::string& home) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("MIRVAK_HOME", home.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run r;
  r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  r.peak_kib = usage.ru_maxrss;
  r.cpu_ms = 1000.0 * (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Returns the median wall and CPU times.
std::pair<double, double> report(const char* name, std::vector<Run> runs, double subtract_ms) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.wall_ms < b.wall_ms; });
  const Run& median = runs[runs.size() / 2];
  long peak = 0;
  std::vector<double> cpu;
  for (const auto& r : runs) {
    peak = std::max(peak, r.peak_kib);
    cpu.push_back(r.cpu_ms);
  }
  const double cpu_median = median_of(cpu);
  std::printf(
      "%-28s runs=%zu  median wall=%.1f ms  own=%.1f ms  min=%.1f  max=%.1f  cpu=%.1f ms  peak rss=%.1f MiB  "
      "exit=%d\n",
      name, runs.size(), median.wall_ms, median.wall_ms - subtract_ms, runs.front().wall_ms, runs.back().wall_ms,
      cpu_median, peak / 1024.0, median.status);
  return {median.wall_ms, cpu_median};
}

// A server that answers every request with the same reply, or the same replies in turn.
std::unique_ptr<mirvak::test_support::ModelServer> serve(std::vector<mirvak::test_support::Reply> replies) {
  auto server = std::make_unique<mirvak::test_support::ModelServer>(
      mirvak::test_support::ModelServerOptions{.loop_script = true});
  if (!server->start()) return nullptr;
  server->push(std::move(replies));
  return server;
}

void write_config(mirvak::test_support::TempDir& root, const std::string& home,
                  const mirvak::test_support::ModelServer& server) {
  root.write(home + "/config.toml", "[providers.local]\nmodel = \"bench\"\nbase_url = \"" + server.base_url() + "\"\n",
             0600);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : MIRVAK_BENCH_BINARY;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  constexpr auto kScriptedDelay = std::chrono::milliseconds(50);

  namespace ts = mirvak::test_support;
  ts::TempDir root;
  auto workspace = root.path() / "ws";
  std::filesystem::create_directories(workspace);
  root.write("ws/a.txt", "hello\n");

  auto one_turn = serve({ts::streamed_text_answer("ok").after(kScriptedDelay)});
  std::string words;
  for (std::size_t i = 0; i < kStreamDeltas; ++i) words += "tok ";
  auto streamed = serve({ts::streamed_text_answer(words, kStreamDeltas)});
  ts::SseStream paced_stream;
  paced_stream.role();
  for (const auto& piece : ts::split_text(words, kStreamDeltas)) paced_stream.text(piece);
  paced_stream.finish("stop").usage(ts::kDefaultUsage).done().delay_between(std::chrono::milliseconds(1));
  auto paced = serve({ts::Reply::stream(std::move(paced_stream))});
  std::vector<ts::Reply> steps;
  for (std::size_t i = 0; i < kToolSteps; ++i) {
    steps.push_back(ts::streamed_tool_call("read_file", R"({"path": "a.txt"})", "call_" + std::to_string(i)));
  }
  steps.push_back(ts::streamed_text_answer("done", 1));
  auto stepped = serve(std::move(steps));
  if (!one_turn || !streamed || !paced || !stepped) return 1;
  // One home per server, so each run's sessions stay apart.
  write_config(root, "one", *one_turn);
  write_config(root, "stream", *streamed);
  write_config(root, "paced", *paced);
  write_config(root, "steps", *stepped);

  std::vector<Run> version, headless, stream, paced_runs, step_runs;
  for (int i = 0; i < runs; ++i) version.push_back(run_once(binary, {"--version"}, workspace, root.path() / "one"));
  for (int i = 0; i < runs; ++i) {
    headless.push_back(run_once(binary, {"run", "say ok"}, workspace, root.path() / "one"));
  }
  for (int i = 0; i < runs; ++i) stream.push_back(run_once(binary, {"run", "go"}, workspace, root.path() / "stream"));
  for (int i = 0; i < runs; ++i) {
    paced_runs.push_back(run_once(binary, {"run", "go"}, workspace, root.path() / "paced"));
  }
  for (int i = 0; i < runs; ++i) {
    step_runs.push_back(run_once(binary, {"run", "go"}, workspace, root.path() / "steps"));
  }
  report("mirvak --version", version, 0);
  report("mirvak run (one turn)", headless, static_cast<double>(kScriptedDelay.count()));
  const auto [stream_wall, stream_cpu] = report("mirvak run (2,000 deltas)", stream, 0);
  std::printf("%-28s wall per delta=%.3f ms  cpu per delta=%.3f ms  (start-up included)\n", "",
              stream_wall / kStreamDeltas, stream_cpu / kStreamDeltas);
  const auto [paced_wall, paced_cpu] = report("mirvak run (2,000 deltas, 1 ms)", paced_runs, 0);
  std::printf("%-28s wall per delta=%.3f ms  cpu per delta=%.3f ms  (start-up included)\n", "",
              paced_wall / kStreamDeltas, paced_cpu / kStreamDeltas);
  const auto [steps_wall, steps_cpu] = report("mirvak run (41 steps)", step_runs, 0);
  std::printf("%-28s wall per step=%.1f ms  cpu per step=%.1f ms  (start-up included)\n", "",
              steps_wall / (kToolSteps + 1), steps_cpu / (kToolSteps + 1));
  return 0;
}
