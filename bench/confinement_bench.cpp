// The latency bubblewrap adds to a bash command under acceptance protection: `true` through the
// bash tool with protection off and on, median of 50 runs each.
// Usage: confinement_bench [RUNS]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "adapters/process_runner.hpp"
#include "kernel/model/tool_context.hpp"
#include "kernel/tools/bash.hpp"

namespace {

using Clock = std::chrono::steady_clock;

/// Milliseconds per run of `true` through the bash tool; empty when a run fails.
std::vector<double> time_runs(const mirvak::kernel::model::ToolContext& ctx, int runs) {
  const mirvak::kernel::tools::BashTool bash;
  std::vector<double> out;
  for (int i = 0; i < runs; ++i) {
    boost::asio::io_context io;
    const auto start = Clock::now();
    auto future = boost::asio::co_spawn(io, bash.dispatch_json({{"command", "true"}}, ctx), boost::asio::use_future);
    io.run();
    auto result = future.get();
    if (!result || *result != "\n[exit 0]\n") {
      std::fprintf(stderr, "run failed: %s\n", result ? result->c_str() : result.error().to_string().c_str());
      return {};
    }
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return out;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  std::string pattern = (std::filesystem::temp_directory_path() / "mirvak-confine-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  mirvak::kernel::model::ToolContext ctx;
  ctx.workspace_root = pattern;
  ctx.session_id = "confinement-bench";
  ctx.subprocess_runner = std::make_shared<mirvak::adapters::AsyncProcessRunner>();

  ::unsetenv("MIRVAK_PROTECTED_ACCEPTANCE");
  time_runs(ctx, 3);  // warm the caches
  const auto plain = time_runs(ctx, runs);
  ::setenv("MIRVAK_PROTECTED_ACCEPTANCE", "1", 1);
  time_runs(ctx, 3);  // includes the one-time wrapper probe
  const auto confined = time_runs(ctx, runs);
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  if (plain.empty() || confined.empty()) return 1;

  const double plain_ms = median(plain);
  const double confined_ms = median(confined);
  std::printf("bash `true`, median of %d runs\n", runs);
  std::printf("  unconfined: %8.2f ms\n", plain_ms);
  std::printf("  confined:   %8.2f ms\n", confined_ms);
  std::printf("  added:      %8.2f ms\n", confined_ms - plain_ms);
  return 0;
}
