// MCP figures: the median round trip of mcp_call echo against the reference "everything" server
// (scripts/setup-node-deps.sh), and the client's own share of it: the processor time the calling
// thread spends in the call (frames, JSON, lock, coroutines, the tool layer), beside the same
// exchange done with bare blocking reads and writes on a second server process.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "adapters/mcp/stdio_child.hpp"
#include "adapters/mcp/stdio_mcp_client.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/tools/mcp_tools.hpp"
#include "support/build_paths.hpp"

namespace {

namespace asio = boost::asio;
namespace mcp = mirvak::adapters::mcp;
namespace ports = mirvak::kernel::ports;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr int kWarmup = 50;
constexpr int kSamples = 1000;

class NoQuestions final : public ports::HumanInteractionPort {
 public:
  asio::awaitable<std::expected<json, mirvak::kernel::error::Error>> request_user_input(
      std::string, ports::StructuredUserInputRequest) override {
    co_return std::unexpected(mirvak::kernel::error::Error::other("not asked"));
  }
  asio::awaitable<std::expected<ports::McpElicitationResponse, mirvak::kernel::error::Error>> request_mcp_elicitation(
      std::string, ports::McpElicitationRequest) override {
    co_return std::unexpected(mirvak::kernel::error::Error::other("not asked"));
  }
};

double median_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}
double p90_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() * 9 / 10];
}

bool write_line(int fd, const std::string& text) {
  std::string line = text + "\n";
  for (std::size_t at = 0; at < line.size();) {
    const ssize_t n = ::write(fd, line.data() + at, line.size() - at);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// The next line that answers a request (notifications skipped); empty at the end of output.
std::string read_reply(int fd, std::string& pending) {
  for (;;) {
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line.find("\"id\"") != std::string::npos) return line;
    }
    char chunk[8192];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

// A second server spoken to with bare blocking reads and writes: the server's and the pipes' share.
class BareServer {
 public:
  static std::unique_ptr<BareServer> start(const std::string& node, const std::string& script, const std::string& cwd) {
    auto child = mcp::StdioChild::spawn(node, {script, "stdio"}, cwd);
    if (!child) return nullptr;
    auto server = std::unique_ptr<BareServer>(new BareServer(std::move(*child)));
    const json init = {{"id", 1},
                       {"jsonrpc", "2.0"},
                       {"method", "initialize"},
                       {"params",
                        {{"protocolVersion", "2025-06-18"},
                         {"capabilities", json::object()},
                         {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}};
    if (!server->send(init.dump()) || server->receive().empty()) return nullptr;
    if (!server->send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})")) return nullptr;
    return server;
  }
  // One echo call's round trip in microseconds; negative on failure.
  double echo() {
    const std::string request =
        R"({"id":)" + std::to_string(++id_) +
        R"(,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"message":"hi there"},"name":"echo"}})";
    const auto start = Clock::now();
    if (!send(request)) return -1;
    const std::string reply = receive();
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    return reply.find("Echo: hi there") == std::string::npos ? -1 : us;
  }

 private:
  explicit BareServer(mcp::StdioChild child) : child_(std::move(child)) {}
  bool send(const std::string& line) { return write_line(child_.stdin_fd(), line); }
  std::string receive() { return read_reply(child_.stdout_fd(), pending_); }
  mcp::StdioChild child_;
  std::string pending_;
  long id_ = 1;
};

double thread_cpu_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

struct Samples {
  std::vector<double> client_wall;  // mcp_call round trips
  std::vector<double> client_cpu;   // this thread's processor time in them: the client's own work
  std::vector<double> bare_wall;    // bare exchanges with the second server
};

// Alternates one bare exchange and one mcp_call, so both see the same load on the machine. The
// context runs on this thread alone, which waits in the reactor (using no processor time) while
// the server works.
asio::awaitable<Samples> measure(std::shared_ptr<const mirvak::kernel::model::Tool> tool, BareServer& bare) {
  Samples out;
  const json arguments = {{"server", "everything"}, {"tool", "echo"}, {"arguments", {{"message", "hi there"}}}};
  for (int i = 0; i < kWarmup + kSamples; ++i) {
    const double bare_us = bare.echo();
    mirvak::kernel::model::ToolContext context;
    context.session_id = "bench";
    const double cpu_start = thread_cpu_us();
    const auto start = Clock::now();
    auto calling = tool->dispatch_json(arguments, context);
    auto result = co_await std::move(calling);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    const double cpu_us = thread_cpu_us() - cpu_start;
    if (!result || result->find("Echo: hi there") == std::string::npos || bare_us < 0) {
      std::fprintf(stderr, "round trip failed: %s\n", result ? result->c_str() : result.error().to_string().c_str());
      co_return Samples{};
    }
    if (i < kWarmup) continue;
    out.client_wall.push_back(us);
    out.client_cpu.push_back(cpu_us);
    out.bare_wall.push_back(bare_us);
  }
  co_return out;
}

}  // namespace

int main() {
  const std::string node = MIRVAK_NODE_PROGRAM;
  const auto script = std::filesystem::path(MIRVAK_MCP_SERVERS_DIR) / "server-everything" / "dist" / "index.js";
  if (node.empty() || !std::filesystem::is_regular_file(script)) {
    std::fprintf(stderr, "node or %s is missing: run scripts/setup-node-deps.sh\n", script.c_str());
    return 1;
  }
  const std::string cwd = std::filesystem::temp_directory_path().string();
  auto made = mcp::StdioMcpClient::create({{"everything", node, {script.string(), "stdio"}, cwd, false}},
                                          std::make_shared<NoQuestions>());
  if (!made) {
    std::fprintf(stderr, "client: %s\n", made.error().to_string().c_str());
    return 1;
  }
  mirvak::kernel::model::ToolRegistry registry;
  if (!mirvak::kernel::tools::register_mcp_tools(registry, *made)) return 1;
  auto bare = BareServer::start(node, script.string(), cwd);
  if (!bare) {
    std::fprintf(stderr, "the bare server did not start\n");
    return 1;
  }
  asio::io_context io;
  auto done = asio::co_spawn(io, measure(registry.get("mcp_call"), *bare), asio::use_future);
  io.run();
  const Samples samples = done.get();
  if (samples.client_wall.empty()) return 1;

  const double total = median_us(samples.client_wall);
  const double cpu = median_us(samples.client_cpu);
  const double bare_total = median_us(samples.bare_wall);
  std::printf("mcp_call echo against server-everything, %d calls after %d warm-up calls\n", kSamples, kWarmup);
  std::printf("  round trip through mcp_call:   median %8.1f us   p90 %8.1f us\n", total, p90_us(samples.client_wall));
  std::printf("  client's own processor time:   median %8.1f us   (%.1f%% of the round trip)\n", cpu,
              100.0 * cpu / total);
  std::printf("  bare line exchange, same load: median %8.1f us   p90 %8.1f us   (mcp_call adds %.1f us)\n", bare_total,
              p90_us(samples.bare_wall), total - bare_total);
  return 0;
}
