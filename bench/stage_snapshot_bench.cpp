// What comparing a stage's workspace costs before its gates: a git repository of N tracked files in
// folders of 50, beside a node_modules of as many files that git ignores; the snapshot a stage begins
// with, and the comparison before a gate, each timed (median of 7), beside the two listings the
// comparison asks git for and `git status --porcelain` over the same repository.
// Usage: stage_snapshot_bench [FILES...]   (default 1000 10000 50000)
//        stage_snapshot_bench --make DIR FILES [NESTED]   (makes that repository at DIR, for --at; with
//                                                 NESTED repositories, half of its files in them)
//        stage_snapshot_bench --at DIR           (times the beginning, the gate and `git status --porcelain`
//                                                 there: one line of medians in ms, for runs of several
//                                                 builds interleaved over the same repository)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "app/workflow_run/git_command.hpp"
#include "app/workflow_run/workspace_snapshot.hpp"

namespace {

namespace fs = std::filesystem;
namespace wr = mirvak::app::workflow_run;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 7;

void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

bool git(const fs::path& repo, const std::vector<std::string>& args) {
  std::vector<std::string> all{"-c", "user.name=Bench", "-c", "user.email=bench@example.invalid"};
  all.insert(all.end(), args.begin(), args.end());
  auto ran = wr::run_git(repo, nullptr, all);
  return ran && ran->exit_code == 0;
}

template <class F>
double median_ms(F&& run) {
  std::vector<double> times;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    run();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

/// N tracked files in folders of 50 under src/, as many that git ignores under node_modules/, committed;
/// with `nested` repositories, half of the tracked files lie in them instead (vendor/r{k}, each
/// committed on its own and a gitlink in the workspace's commit).
bool make_repository(const fs::path& ws, std::size_t files, std::size_t nested = 0) {
  const std::size_t own = nested == 0 ? files : files / 2;
  for (std::size_t i = 0; i < files; ++i) {
    const std::string dir = "d" + std::to_string(i / 50) + "/";
    const std::string name = "f" + std::to_string(i) + ".c";
    if (i < own) {
      put(ws / ("src/" + dir + name), "int f" + std::to_string(i) + ";\n");
    } else {
      put(ws / ("vendor/r" + std::to_string(i % nested) + "/" + dir + name), "int f" + std::to_string(i) + ";\n");
    }
    put(ws / ("node_modules/" + dir + "m" + std::to_string(i) + ".js"), "module.exports = 1;\n");
  }
  for (std::size_t k = 0; k < nested; ++k) {
    const fs::path repo = ws / ("vendor/r" + std::to_string(k));
    if (!git(repo, {"init", "-q", "-b", "main"}) || !git(repo, {"add", "-A"}) ||
        !git(repo, {"commit", "-q", "-m", "start"})) {
      std::fprintf(stderr, "git failed in %s\n", repo.c_str());
      return false;
    }
  }
  put(ws / ".gitignore", "node_modules/\n");
  if (!git(ws, {"init", "-q", "-b", "main"}) || !git(ws, {"add", "-A"}) || !git(ws, {"commit", "-q", "-m", "start"})) {
    std::fprintf(stderr, "git failed in %s\n", ws.c_str());
    return false;
  }
  return true;
}

void quiet_git_environment() {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
}

/// The beginning, the gate and `git status` over the repository at `ws`, medians in ms on one line.
int time_at(const fs::path& ws) {
  const fs::path home = fs::temp_directory_path() / "mirvak-snapshot-bench-no-home";
  std::optional<wr::WorkspaceSnapshot> taken;
  const double beginning = median_ms([&] { taken = *wr::snapshot_workspace(ws, home); });
  const auto writable = [](std::string_view path) { return path.starts_with("src/d0/"); };
  std::size_t changed = 0;
  const double gate = median_ms([&] { changed = wr::changed_since(ws, *taken, writable)->size(); });
  const double status = median_ms([&] { (void)wr::run_git(ws, nullptr, {"status", "--porcelain"}); });
  std::printf("beginning %.1f gate %.1f git-status %.1f%s\n", beginning, gate, status,
              changed == 0 ? "" : "  (changes found!)");
  return changed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 4 || argc == 5) && std::string_view(argv[1]) == "--make") {
    quiet_git_environment();
    return make_repository(argv[2], std::stoul(argv[3]), argc == 5 ? std::stoul(argv[4]) : 0) ? 0 : 1;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--at") {
    quiet_git_environment();
    return time_at(argv[2]);
  }
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {1000, 10000, 50000};
  std::string base = (fs::temp_directory_path() / "mirvak-snapshot-bench-XXXXXX").string();
  if (::mkdtemp(base.data()) == nullptr) return 1;
  const fs::path root(base);
  ::setenv("MIRVAK_HOME", (root / "home").c_str(), 1);
  quiet_git_environment();
  std::printf("%10s %14s %14s %16s %14s %8s\n", "files", "snapshot ms", "compare ms", "git listings ms",
              "git status ms", "ratio");
  for (const std::size_t files : sizes) {
    const fs::path ws = root / ("ws-" + std::to_string(files));
    if (!make_repository(ws, files)) return 1;
    std::optional<wr::WorkspaceSnapshot> taken;
    const double snapshot = median_ms([&] { taken = *wr::snapshot_workspace(ws, root / "home"); });
    // Taken again once its files are older than the time stamps' resolution: no file carries a digest.
    ::sleep(3);
    taken = *wr::snapshot_workspace(ws, root / "home");
    const auto writable = [](std::string_view path) { return path.starts_with("src/d0/"); };
    std::size_t changed = 0;
    const double compare = median_ms([&] { changed = wr::changed_since(ws, *taken, writable)->size(); });
    const double listings = median_ms([&] {
      (void)wr::run_git(ws, nullptr, {"ls-files", "-z", "-c", "-o", "--exclude-standard"});
      (void)wr::run_git(ws, nullptr, {"ls-files", "-z", "-o", "-i", "--exclude-standard", "--directory"});
    });
    const double status = median_ms([&] { (void)wr::run_git(ws, nullptr, {"status", "--porcelain"}); });
    std::printf("%10zu %14.1f %14.1f %16.1f %14.1f %8.2f%s\n", files, snapshot, compare, listings, status,
                compare / status, changed == 0 ? "" : "  (changes found!)");
    std::error_code ec;
    fs::remove_all(ws, ec);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
