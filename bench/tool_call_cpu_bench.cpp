// Prints what one bash tool call of `true` costs mirvak's processor, on a quiet machine and with EXTRA
// (2,000 unless given) more processes running on it that are none of mirvak's: each round runs `mirvak run`
// against the test model server, which answers at once, with CALLS (200 unless given) steps that each
// call bash `true`, then an answer; the figure is mirvak's own processor time (its process CPU clock, read
// when each request arrives) per step from the second request to the last, so the start-up is left out.
// Each round runs both, quiet first, then with the extra processes (sleeping children of this benchmark,
// started for the round and ended after it). With a second build, it takes its turn in every round.
// Figures are medians over the rounds, with the ratio of the busy machine's figure to the quiet one's.
// A benchmark, never run as a test.
//
// Usage: tool_call_cpu_bench [MIRVAK] [ROUNDS] [EXTRA] [CALLS] [BASELINE]
#include "process_cpu.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace ts = mirvak::test_support;

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Sleeping processes that are none of mirvak's, ended with the object.
class ExtraProcesses {
 public:
  explicit ExtraProcesses(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::execlp("sleep", "sleep", "3600", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~ExtraProcesses() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  ExtraProcesses(const ExtraProcesses&) = delete;
  ExtraProcesses& operator=(const ExtraProcesses&) = delete;
  [[nodiscard]] std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Milliseconds of mirvak's processor time per step over requests 2..calls+1; negative when the run failed.
double cpu_per_call(const std::string& binary, std::size_t calls) {
  ts::TempDir root;
  const auto home = root.path() / "home";
  const auto workspace = root.path() / "ws";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(workspace);
  std::vector<double> at_request(calls + 3, -1);
  std::mutex mu;
  std::atomic<pid_t> child{0};
  std::size_t seen = 0;
  ts::ModelServer server(ts::ModelServerOptions{.on_request = [&](const ts::RecordedRequest& rq) {
    if (rq.path.find("/chat/completions") == std::string::npos) return;
    const double cpu = process_cpu_ms(child.load());
    std::lock_guard lock(mu);
    ++seen;
    if (seen < at_request.size()) at_request[seen] = cpu;
  }});
  if (!server.start()) return -1;
  std::vector<ts::Reply> steps;
  for (std::size_t i = 0; i < calls; ++i) {
    steps.push_back(ts::streamed_tool_call("bash", R"({"command":"true"})", "call_" + std::to_string(i)));
  }
  steps.push_back(ts::streamed_text_answer("done", 1));
  server.push(std::move(steps));
  root.write("home/config.toml", "[providers.local]\nmodel = \"bench\"\nbase_url = \"" + server.base_url() + "\"\n",
             0600);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (::chdir(workspace.c_str()) != 0) ::_exit(126);
    ::setenv("MIRVAK_HOME", home.c_str(), 1);
    ::execl(binary.c_str(), binary.c_str(), "run", "go", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  child.store(pid);
  int status = 0;
  ::waitpid(pid, &status, 0);
  server.stop();
  std::lock_guard lock(mu);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || seen < calls + 1) return -1;
  const double first = at_request[2];
  const double last = at_request[calls + 1];
  if (first < 0 || last < 0) return -1;
  return (last - first) / static_cast<double>(calls - 1);
}

struct Figures {
  std::vector<double> quiet, busy, ratio;
};

void print(const char* who, const std::string& binary, const Figures& f, std::size_t extra) {
  std::printf("%s (%s): per bash `true` call, median of %zu rounds: %.2f ms quiet, %.2f ms with %zu more processes; "
              "ratio %.2f (min %.2f max %.2f)\n",
              who, binary.c_str(), f.ratio.size(), median_of(f.quiet), median_of(f.busy), extra, median_of(f.ratio),
              *std::min_element(f.ratio.begin(), f.ratio.end()), *std::max_element(f.ratio.begin(), f.ratio.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = std::filesystem::absolute(argc > 1 ? argv[1] : MIRVAK_BENCH_BINARY).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const int extra = argc > 3 ? std::atoi(argv[3]) : 2000;
  const std::size_t calls = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : 200;
  const std::string baseline = argc > 5 && *argv[5] ? std::filesystem::absolute(argv[5]).string() : "";
  if (rounds < 1 || extra < 0 || calls < 2) {
    std::fprintf(stderr, "usage: tool_call_cpu_bench [MIRVAK] [ROUNDS] [EXTRA] [CALLS >= 2] [BASELINE]\n");
    return 2;
  }
  std::vector<std::string> binaries{binary};
  if (!baseline.empty()) binaries.push_back(baseline);
  std::vector<Figures> figures(binaries.size());
  std::size_t started = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> quiet(binaries.size());
    for (std::size_t b = 0; b < binaries.size(); ++b) quiet[b] = cpu_per_call(binaries[b], calls);
    ExtraProcesses busy(extra);
    started = busy.size();
    for (std::size_t b = 0; b < binaries.size(); ++b) {
      const double loaded = cpu_per_call(binaries[b], calls);
      if (quiet[b] < 0 || loaded < 0) {
        std::fprintf(stderr, "a run of %s failed\n", binaries[b].c_str());
        return 1;
      }
      figures[b].quiet.push_back(quiet[b]);
      figures[b].busy.push_back(loaded);
      figures[b].ratio.push_back(loaded / quiet[b]);
    }
  }
  print("this build", binary, figures[0], started);
  if (!baseline.empty()) print("the baseline", baseline, figures[1], started);
  return 0;
}
