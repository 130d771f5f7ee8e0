// mirvak's own overhead per playwright_test call on the served fixture with the real Playwright,
// chromium and bun: the call's wall time minus the wall time of the Playwright processes it
// reports (the first call also lists the suite, which later calls skip).
// Usage: playwright_bench [CALLS]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "adapters/process_runner.hpp"
#include "kernel/model/tool_context.hpp"
#include "kernel/tools/playwright/playwright_test_tool.hpp"
#include "support/build_paths.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

// Runs the Playwright tool several times on a private copy of the fixture and prints, per call,
// the wall time, the time the Playwright processes report and the difference. The workspace,
// context and tool outlive the loop, so later calls can profit from what the first one left
// behind. Directories and environment variables are set up before the first call, and the
// workspace is removed after the last.
int main(int argc, char** argv) {
  // No argument means 3 calls. atoi gives 0 for text that is no number, and max lifts that and
  // negative values to 1.
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const fs::path modules = MIRVAK_PLAYWRIGHT_MODULES_DIR;
  const fs::path bun_dir = MIRVAK_BUN_BIN_DIR;
  if (!fs::exists(modules / ".bin/playwright") || !fs::exists(bun_dir / "bun") || !fs::exists("/usr/bin/chromium")) {
    std::fprintf(stderr, "Playwright, bun or chromium is not installed: run scripts/setup.sh\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "mirvak-playwright-bench-XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, so it needs a writable buffer, and
  // pattern holds the real path only after this call.
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path ws = pattern;
  fs::copy(fs::path(MIRVAK_TEST_DATA_DIR) / "playwright/served", ws / "app", fs::copy_options::recursive);
  // Symbolic links are copied as links, not as the files they point to.
  fs::copy(modules, ws / "app/node_modules", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  fs::create_directories(ws / "browsers");
  ::setenv("MIRVAK_TEST_PORT", "47311", 1);
  ::setenv("MIRVAK_TEST_CHROMIUM", "/usr/bin/chromium", 1);
  ::setenv("PLAYWRIGHT_BROWSERS_PATH", (ws / "browsers").c_str(), 1);
  ::setenv("PATH", (bun_dir.string() + ":" + std::getenv("PATH")).c_str(), 1);

  mirvak::kernel::model::ToolContext ctx;
  ctx.workspace_root = ws.string();
  ctx.session_id = "playwright-bench";
  ctx.subprocess_runner = std::make_shared<mirvak::adapters::AsyncProcessRunner>();
  const mirvak::kernel::tools::playwright::PlaywrightTestTool tool;

  std::printf("call  status   cache_hit  wall_ms  playwright_ms  overhead_ms\n");
  int status = 0;
  for (int i = 0; i < calls; ++i) {
    // A fresh context per call, because one whose run has returned for lack of work must be
    // restarted before it can run again.
    boost::asio::io_context io;
    const auto start = Clock::now();
    auto future =
        boost::asio::co_spawn(io, tool.dispatch_json({{"working_directory", "app"}}, ctx), boost::asio::use_future);
    io.run();
    auto result = future.get();
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // With exceptions off, malformed JSON gives a discarded value, which is not an object. A tool
    // error, bad JSON and a status other than passed therefore all reach the same branch.
    const auto doc = result ? nlohmann::json::parse(*result, nullptr, false) : nlohmann::json();
    if (!doc.is_object() || doc.value("status", "") != "passed") {
      std::fprintf(stderr, "call %d did not pass: %s\n", i + 1,
                   result ? result->c_str() : result.error().to_string().c_str());
      status = 1;
      // Leaving the loop instead of returning lets the workspace removal below still run.
      break;
    }
    const auto& rep = doc["repeatability"];
    // Both process runs are added, and an absent duration counts as 0. With 5,200 ms of wall time
    // and runs of 2,400 and 2,300 ms, the overhead is 500 ms.
    const double playwright =
        rep.value("first_process_duration_ms", 0.0) + rep.value("repeated_process_duration_ms", 0.0);
    std::printf("%4d  %-7s  %-9s  %7.0f  %13.0f  %11.0f\n", i + 1, "passed",
                doc["preflight"].value("cache_hit", false) ? "true" : "false", wall, playwright, wall - playwright);
  }
  std::error_code ignored;
  // The error_code overload reports failure without throwing, so trouble in the removal doesn't
  // change the exit status.
  fs::remove_all(ws, ignored);
  return status;
}
