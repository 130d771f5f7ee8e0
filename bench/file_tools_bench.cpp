// Time per call of read_file, grep and glob on a small project tree, the way a session calls them
// (its workspace folder opened once) and with the workspace opened for every call.
// Usage: file_tools_bench [CALLS]   (default 2000 calls per round, 7 rounds; the median round is printed)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "kernel/model/tool.hpp"
#include "kernel/tools/glob.hpp"
#include "kernel/tools/grep.hpp"
#include "kernel/tools/read.hpp"
#include "kernel/tools/workspace_folder.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using mirvak::kernel::model::Tool;
using mirvak::kernel::model::ToolContext;

constexpr int kRounds = 7;

/// A project of 8 folders of 25 files of 40 lines each, below a few folders as a real checkout is.
fs::path make_project(const fs::path& base) {
  const fs::path root = base / "home" / "user" / "projects" / "app";
  for (int d = 0; d < 8; ++d) {
    const fs::path folder = root / "src" / ("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 25; ++f) {
      std::ofstream out(folder / ("f" + std::to_string(f) + ".txt"));
      for (int line = 0; line < 40; ++line) {
        out << "line " << line << " of file " << f << " in folder " << d;
        if (line == 17 && f % 5 == 0) out << " needle_" << f;
        out << '\n';
      }
    }
  }
  return root;
}

boost::asio::awaitable<std::size_t> call_many(const Tool& tool, nlohmann::json args, ToolContext ctx, int calls) {
  std::size_t bytes = 0;
  for (int i = 0; i < calls; ++i) {
    auto result = co_await tool.dispatch_json(args, ctx);
    if (!result) {
      std::fprintf(stderr, "%s failed: %s\n", tool.name().c_str(), result.error().to_string().c_str());
      std::exit(1);
    }
    bytes += result->size();
  }
  co_return bytes;
}

/// Microseconds per call of the median of the rounds.
double per_call_us(const Tool& tool, const nlohmann::json& args, const ToolContext& ctx, int calls) {
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    boost::asio::io_context io;
    const auto start = Clock::now();
    auto done = boost::asio::co_spawn(io, call_many(tool, args, ctx, calls), boost::asio::use_future);
    io.run();
    (void)done.get();
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls);
  }
  std::sort(rounds.begin(), rounds.end());
  return rounds[rounds.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  std::string pattern = (fs::temp_directory_path() / "mirvak-file-bench-XXXXXX").string();
  const fs::path base = ::mkdtemp(pattern.data());
  const fs::path root = make_project(base);

  ToolContext ctx;
  ctx.workspace_root = root.string();
  ctx.session_id = "bench";

  const mirvak::kernel::tools::ReadTool read;
  const mirvak::kernel::tools::GrepTool grep;
  const mirvak::kernel::tools::GlobTool glob;
  struct Case {
    const char* what;
    const Tool& tool;
    nlohmann::json args;
    int calls;
  };
  const std::vector<Case> cases{
      {"read_file src/d3/f7.txt", read, {{"path", "src/d3/f7.txt"}}, calls},
      {"grep needle in src/d3 (25 files)", grep, {{"pattern", "needle_[0-9]+"}, {"path", "src/d3"}}, calls / 4},
      {"grep needle in the tree (200 files)", grep, {{"pattern", "needle_[0-9]+"}}, calls / 20},
      {"glob src/d3/*.txt", glob, {{"pattern", "*.txt"}, {"path", "src/d3"}}, calls / 4},
      {"glob **/*.txt (200 files)", glob, {{"pattern", "**/*.txt"}}, calls / 20},
  };
  // A session opens its workspace folder once; a context without one opens it for every call.
  ToolContext session = ctx;
  auto folder = mirvak::kernel::tools::WorkspaceFolder::open(ctx.workspace_root);
  if (!folder) {
    std::fprintf(stderr, "open workspace: %s\n", folder.error().to_string().c_str());
    return 1;
  }
  session.workspace_folder = *folder;
  std::printf("%-38s %14s %14s\n", "", "session folder", "opened per call");
  for (const auto& c : cases) {
    const int n = std::max(1, c.calls);
    std::printf("%-38s %9.1f us/call %9.1f us/call\n", c.what, per_call_us(c.tool, c.args, session, n),
                per_call_us(c.tool, c.args, ctx, n));
  }
  std::error_code ignored;
  fs::remove_all(base, ignored);
  return 0;
}
