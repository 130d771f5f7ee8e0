// Prints mirvak's own cost for a one-turn headless run against the test model server on loopback
// (wall time minus the server's scripted delay, and peak memory), beside the same for `--version`.
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

struct Run {
  double wall_ms = 0;
  long peak_kib = 0;
  int status = -1;
};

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
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

void report(const char* name, std::vector<Run> runs, double subtract_ms) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.wall_ms < b.wall_ms; });
  const Run& median = runs[runs.size() / 2];
  long peak = 0;
  for (const auto& r : runs) peak = std::max(peak, r.peak_kib);
  std::printf("%-28s runs=%zu  median wall=%.1f ms  own=%.1f ms  min=%.1f  max=%.1f  peak rss=%.1f MiB  exit=%d\n",
              name, runs.size(), median.wall_ms, median.wall_ms - subtract_ms, runs.front().wall_ms,
              runs.back().wall_ms, peak / 1024.0, median.status);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : MIRVAK_BENCH_BINARY;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 10;
  constexpr auto kScriptedDelay = std::chrono::milliseconds(50);

  mirvak::test_support::TempDir root;
  auto home = root.path() / "home";
  auto workspace = root.path() / "ws";
  std::filesystem::create_directories(workspace);
  mirvak::test_support::ModelServer server({.loop_script = true});
  if (!server.start()) return 1;
  server.push(mirvak::test_support::streamed_text_answer("ok").after(kScriptedDelay));
  root.write("home/config.toml", "[providers.local]\nmodel = \"bench\"\nbase_url = \"" + server.base_url() + "\"\n",
             0600);

  std::vector<Run> version, headless;
  for (int i = 0; i < runs; ++i) version.push_back(run_once(binary, {"--version"}, workspace, home));
  for (int i = 0; i < runs; ++i) headless.push_back(run_once(binary, {"run", "say ok"}, workspace, home));
  report("mirvak --version", version, 0);
  report("mirvak run (one turn)", headless, static_cast<double>(kScriptedDelay.count()));
  return 0;
}
