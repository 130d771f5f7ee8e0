// Prints how many syncs (fsync and fdatasync) `mirvak run` asks for, counted by a preloaded library
// (sync_count_preload.cpp) and split by what is synced: the event log, the journal, folders, the rest.
// Two runs against the project's test model server, which answers at once:
//   - tool steps: STEPS read_file calls, then the answer; syncs per step over steps 1 to STEPS, from the
//     first request to the last (start-up and the closing records left out), beside the reference
//     bound of 9 per step;
//   - a streamed answer of DELTAS content deltas written as fast as the socket takes them: the syncs
//     from the request on and those of the whole run, beside the reference bound of 30.
// Each round runs both, for mirvak and (when BASELINE is given) for a second build, in turn; figures
// are medians over the rounds. A benchmark: it measures and never fails on a figure.
//
// Usage: sync_count_bench [MIRVAK] [ROUNDS] [BASELINE] [STEPS] [DELTAS]
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "sync_counts.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace {

namespace ts = mirvak::test_support;

constexpr double kStepBound = 9;
constexpr double kStreamBound = 30;

using Counts = std::array<std::uint64_t, kSyncCounters>;

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The counters a preloaded child bumps, in a file of their own.
class SharedCounts {
 public:
  explicit SharedCounts(const std::filesystem::path& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, kSyncCounters * sizeof(std::uint64_t)) != 0) std::abort();
    void* at = ::mmap(nullptr, kSyncCounters * sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (at == MAP_FAILED) std::abort();
    counts_ = static_cast<std::uint64_t*>(at);
  }
  ~SharedCounts() { ::munmap(counts_, kSyncCounters * sizeof(std::uint64_t)); }
  SharedCounts(const SharedCounts&) = delete;
  SharedCounts& operator=(const SharedCounts&) = delete;

  void reset() {
    for (std::size_t i = 0; i < kSyncCounters; ++i) __atomic_store_n(&counts_[i], 0, __ATOMIC_SEQ_CST);
  }
  [[nodiscard]] Counts read() const {
    Counts out{};
    for (std::size_t i = 0; i < kSyncCounters; ++i) out[i] = __atomic_load_n(&counts_[i], __ATOMIC_SEQ_CST);
    return out;
  }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::uint64_t* counts_ = nullptr;
};

Counts minus(const Counts& a, const Counts& b) {
  Counts out{};
  for (std::size_t i = 0; i < kSyncCounters; ++i) out[i] = a[i] - b[i];
  return out;
}

// Runs `binary run go` in `workspace` with `home`, preloaded with the counter; its exit status.
int run_counted(const std::string& binary, const std::filesystem::path& workspace, const std::filesystem::path& home,
                const SharedCounts& counts) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    if (::chdir(workspace.c_str()) != 0) ::_exit(126);
    ::setenv("MIRVAK_HOME", home.c_str(), 1);
    ::setenv("MIRVAK_SYNC_COUNTS", counts.path().c_str(), 1);
    ::setenv("LD_PRELOAD", MIRVAK_SYNC_PRELOAD, 1);
    ::execl(binary.c_str(), binary.c_str(), "run", "go", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Figures {
  std::vector<double> step_all, step_log, step_journal, step_folder;
  std::vector<double> stream_log, stream_all, run_log, run_all;
};

std::filesystem::path fresh_home(ts::TempDir& root, const std::string& base_url, int& homes) {
  const auto home = root.path() / ("home" + std::to_string(homes++));
  std::filesystem::create_directories(home);
  root.write(std::filesystem::relative(home / "config.toml", root.path()).string(),
             "[providers.local]\nmodel = \"bench\"\nbase_url = \"" + base_url + "\"\n", 0600);
  return home;
}

// The syncs between the first chat request and the last, per step; false when the run failed.
bool tool_steps(const std::string& binary, std::size_t steps, ts::TempDir& root, int& homes, SharedCounts& counts,
                Figures& f) {
  std::mutex mu;
  std::vector<Counts> at_request;
  ts::ModelServer server(ts::ModelServerOptions{.on_request = [&](const ts::RecordedRequest& rq) {
    if (rq.path.find("/chat/completions") == std::string::npos) return;
    const Counts now = counts.read();
    std::lock_guard lock(mu);
    at_request.push_back(now);
  }});
  if (!server.start()) return false;
  std::vector<ts::Reply> replies;
  for (std::size_t i = 0; i < steps; ++i) {
    replies.push_back(ts::streamed_tool_call("read_file", R"({"path": "a.txt"})", "call_" + std::to_string(i)));
  }
  replies.push_back(ts::streamed_text_answer("done", 1));
  server.push(std::move(replies));
  const auto home = fresh_home(root, server.base_url(), homes);
  counts.reset();
  const int status = run_counted(binary, root.path() / "ws", home, counts);
  server.stop();
  std::lock_guard lock(mu);
  if (status != 0 || at_request.size() != steps + 1) {
    std::fprintf(stderr, "%s: tool steps ended with %d after %zu requests\n", binary.c_str(), status,
                 at_request.size());
    return false;
  }
  const Counts d = minus(at_request.back(), at_request.front());
  const double n = static_cast<double>(steps);
  f.step_all.push_back(static_cast<double>(d[kSyncAll]) / n);
  f.step_log.push_back(static_cast<double>(d[kSyncEventLog]) / n);
  f.step_journal.push_back(static_cast<double>(d[kSyncJournal]) / n);
  f.step_folder.push_back(static_cast<double>(d[kSyncFolder]) / n);
  return true;
}

// The syncs of a run that streams one long answer.
bool stream(const std::string& binary, std::size_t deltas, ts::TempDir& root, int& homes, SharedCounts& counts,
            Figures& f) {
  std::mutex mu;
  Counts at_request{};
  bool requested = false;
  ts::ModelServer server(ts::ModelServerOptions{.on_request = [&](const ts::RecordedRequest& rq) {
    if (rq.path.find("/chat/completions") == std::string::npos) return;
    const Counts now = counts.read();
    std::lock_guard lock(mu);
    at_request = now;
    requested = true;
  }});
  if (!server.start()) return false;
  ts::SseStream answer;
  answer.role().text("tok ").repeat_last(deltas).finish("stop").usage(ts::kDefaultUsage).done();
  server.push(ts::Reply::stream(std::move(answer)));
  const auto home = fresh_home(root, server.base_url(), homes);
  counts.reset();
  const int status = run_counted(binary, root.path() / "ws", home, counts);
  server.stop();
  const Counts end = counts.read();
  std::lock_guard lock(mu);
  if (status != 0 || !requested) {
    std::fprintf(stderr, "%s: the streamed answer ended with %d\n", binary.c_str(), status);
    return false;
  }
  const Counts d = minus(end, at_request);
  f.stream_log.push_back(static_cast<double>(d[kSyncEventLog]));
  f.stream_all.push_back(static_cast<double>(d[kSyncAll]));
  f.run_log.push_back(static_cast<double>(end[kSyncEventLog]));
  f.run_all.push_back(static_cast<double>(end[kSyncAll]));
  return true;
}

void print(const char* name, const Figures& f, std::size_t steps, std::size_t deltas) {
  std::printf("%s, medians of %zu rounds:\n", name, f.step_all.size());
  std::printf("  syncs per tool step (%zu steps): %.2f  (reference: at most %.0f)\n", steps, median_of(f.step_all),
              kStepBound);
  std::printf("    event log %.2f, journal %.2f, folders %.2f per step\n", median_of(f.step_log),
              median_of(f.step_journal), median_of(f.step_folder));
  std::printf("  syncs of a %zu-delta answer, from its request: %.0f, event log %.0f  (reference: at most %.0f)\n",
              deltas, median_of(f.stream_all), median_of(f.stream_log), kStreamBound);
  std::printf("    the whole run: %.0f, event log %.0f\n", median_of(f.run_all), median_of(f.run_log));
}

}  // namespace

int main(int argc, char** argv) {
  // Absolute: the runs start in the workspace.
  const std::string binary = std::filesystem::absolute(argc > 1 ? argv[1] : MIRVAK_BENCH_BINARY).string();
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string baseline = argc > 3 ? std::filesystem::absolute(argv[3]).string() : "";
  const std::size_t steps = argc > 4 ? static_cast<std::size_t>(std::atol(argv[4])) : 40;
  const std::size_t deltas = argc > 5 ? static_cast<std::size_t>(std::atol(argv[5])) : 2000;

  ts::TempDir root;
  std::filesystem::create_directories(root.path() / "ws");
  root.write("ws/a.txt", "hello\n");
  SharedCounts counts(root.path() / "sync-counts");

  const std::vector<std::string> binaries =
      baseline.empty() ? std::vector<std::string>{binary} : std::vector<std::string>{binary, baseline};
  std::vector<Figures> figures(binaries.size());
  int homes = 0;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < binaries.size(); ++k) {
      // Turns taken in alternating order, so neither build always runs first.
      const std::size_t which = round % 2 == 0 ? k : binaries.size() - 1 - k;
      if (!tool_steps(binaries[which], steps, root, homes, counts, figures[which])) return 1;
      if (!stream(binaries[which], deltas, root, homes, counts, figures[which])) return 1;
    }
  }
  // The count is real only if the preload counted at all.
  if (median_of(figures[0].run_all) <= 0) {
    std::fprintf(stderr, "no sync was counted: the preload %s did not load\n", MIRVAK_SYNC_PRELOAD);
    return 1;
  }
  print("mirvak run", figures[0], steps, deltas);
  if (figures.size() > 1) print("baseline run", figures[1], steps, deltas);
  return 0;
}
