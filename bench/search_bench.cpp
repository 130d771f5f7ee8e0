// grep and glob over a large real tree, timed beside the system's grep -r and find.
// Usage: search_bench [ROOT]   (default /usr/include/boost)
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "kernel/model/tool.hpp"
#include "kernel/tools/glob.hpp"
#include "kernel/tools/grep.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using mirvak::kernel::model::Tool;
using mirvak::kernel::model::ToolContext;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct Timed {
  double seconds;
  std::string text;
};

Timed time_tool(const Tool& tool, const nlohmann::json& args, const ToolContext& ctx) {
  boost::asio::io_context io;
  const auto start = Clock::now();
  auto future = boost::asio::co_spawn(io, tool.dispatch_json(args, ctx), boost::asio::use_future);
  io.run();
  auto result = future.get();
  return {seconds_since(start), result ? *result : result.error().to_string()};
}

/// Runs a shell command, counting its output lines.
Timed time_command(const std::string& command) {
  const auto start = Clock::now();
  std::string lines;
  std::size_t count = 0;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[65536];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) {
      for (std::size_t i = 0; i < n; ++i) count += buf[i] == '\n';
    }
    ::pclose(pipe);
  }
  return {seconds_since(start), std::to_string(count) + " lines"};
}

std::string last_line(const std::string& text) {
  const auto nl = text.rfind('\n', text.size() > 1 ? text.size() - 2 : 0);
  return nl == std::string::npos ? text : text.substr(nl + 1);
}

void report(const char* what, const Timed& ours, const Timed& theirs, const char* other) {
  std::printf("%-6s ours %8.3f s  %-10s %8.3f s  ratio %.2fx\n", what, ours.seconds, other, theirs.seconds,
              theirs.seconds > 0 ? ours.seconds / theirs.seconds : 0.0);
  std::printf("       ours: %s\n       %s: %s\n", last_line(ours.text).c_str(), other, theirs.text.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : "/usr/include/boost";
  ToolContext ctx;
  ctx.workspace_root = root;
  ctx.session_id = "bench";
  const bool have_rg = std::system("command -v rg >/dev/null 2>&1") == 0;
  const char* searcher = have_rg ? "rg" : "grep -r";

  // Warm the page cache once so both sides read from memory.
  (void)time_command("find '" + root + "' -type f | wc -l");

  const std::string pattern = "io_uring_[a-z_]+\\(";
  const auto grep_ours =
      time_tool(mirvak::kernel::tools::GrepTool{}, {{"pattern", pattern}, {"include", "*.{hpp,ipp}"}}, ctx);
  const std::string grep_command =
      have_rg ? "rg -n --no-heading -g '*.{hpp,ipp}' '" + pattern + "' '" + root + "'"
              : "grep -rnE --include='*.hpp' --include='*.ipp' '" + pattern + "' '" + root + "'";
  report("grep", grep_ours, time_command(grep_command), searcher);

  const auto grep_all = time_tool(mirvak::kernel::tools::GrepTool{}, {{"pattern", "BOOST_NO_CXX11_HDR_TUPLE_X"}}, ctx);
  report("grep*", grep_all,
         time_command(have_rg ? "rg -n 'BOOST_NO_CXX11_HDR_TUPLE_X' '" + root + "'"
                              : "grep -rn 'BOOST_NO_CXX11_HDR_TUPLE_X' '" + root + "'"),
         searcher);

  const auto glob_ours = time_tool(mirvak::kernel::tools::GlobTool{}, {{"pattern", "**/detail/*.{ipp,h}"}}, ctx);
  report("glob", glob_ours,
         time_command("find '" + root + "' -type f \\( -path '*/detail/*.ipp' -o -path '*/detail/*.h' \\)"), "find");
  std::printf(
      "(grep* scans every file for a pattern that never matches; 'ours' stops glob at 1000 "
      "results and grep at 500 matches)\n");
  return 0;
}
