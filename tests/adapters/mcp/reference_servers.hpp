// The reference MCP servers installed by scripts/setup-node-deps.sh, started through a small
// shell wrapper that notes the server's process id and, where asked, every line in each direction.
// A missing install fails the test: these servers are part of what the tests need.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../run_async.hpp"
#include "../temp_dir.hpp"
#include "adapters/mcp/stdio_mcp_client.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/tools/mcp_tools.hpp"
#include "mcp_fixture.hpp"
#include "support/build_paths.hpp"

namespace mirvak::adapters::mcp::testing {

/// node and the entry script of one installed server package ("server-everything", ...).
struct ReferenceServer {
  std::string node;
  std::string script;
};

inline ::testing::AssertionResult locate_reference_server(const std::string& package, ReferenceServer& out) {
  out.node = MIRVAK_NODE_PROGRAM;
  if (out.node.empty() || !std::filesystem::is_regular_file(out.node)) {
    return ::testing::AssertionFailure() << "node was not found when the build was configured";
  }
  out.script = (std::filesystem::path(MIRVAK_MCP_SERVERS_DIR) / package / "dist" / "index.js").string();
  if (!std::filesystem::is_regular_file(out.script)) {
    return ::testing::AssertionFailure() << out.script << " is missing: run scripts/setup-node-deps.sh";
  }
  return ::testing::AssertionSuccess();
}

/// One reference server behind a client and the model's two MCP tools.
class ReferenceRig {
 public:
  /// Starts nothing yet. `server_args` follow the script; with `record`, the wrapper copies the
  /// client's lines to sent.jsonl and the server's to received.jsonl.
  ::testing::AssertionResult configure(const std::string& package, std::vector<std::string> server_args,
                                       const std::filesystem::path& workspace, bool record = false) {
    ReferenceServer server;
    if (auto found = locate_reference_server(package, server); !found) return found;
    // Every path reaches the shell as a positional parameter, never as script text. The plain
    // wrapper execs the server in its own place, so the noted id is the server's.
    const std::string script = record ? R"(p=$0 s=$1 r=$2; shift 2; echo $$ > "$p"; tee -a "$s" | "$@" | tee -a "$r")"
                                      : R"(echo $$ > "$0"; exec "$@")";
    std::vector<std::string> args = {"-c", script, pid_path().string()};
    if (record) {
      args.push_back(sent_path().string());
      args.push_back(received_path().string());
    }
    args.push_back(server.node);
    args.push_back(server.script);
    args.insert(args.end(), server_args.begin(), server_args.end());
    auto made = StdioMcpClient::create({{"ref", "/bin/sh", std::move(args), workspace.string(), false}},
                                       std::make_shared<RecordingInteraction>());
    if (!made) return ::testing::AssertionFailure() << made.error().to_string();
    client = std::move(*made);
    if (auto registered = kernel::tools::register_mcp_tools(*registry, client); !registered) {
      return ::testing::AssertionFailure() << registered.error().to_string();
    }
    return ::testing::AssertionSuccess();
  }

  /// Runs one of the model's MCP tools: its text, or "error: " and the error's display.
  std::string dispatch(const std::string& tool, nlohmann::json arguments) {
    kernel::model::ToolContext context;
    context.session_id = "session-ref";
    auto found = registry ? registry->get(tool) : nullptr;
    if (!found) return "error: no tool " + tool;  // also after drop()
    auto result = adapters::testing::run_async(found->dispatch_json(std::move(arguments), context));
    return result ? *result : "error: " + result.error().to_string();
  }
  std::string call(const std::string& tool, nlohmann::json arguments) {
    return dispatch("mcp_call", {{"server", "ref"}, {"tool", tool}, {"arguments", std::move(arguments)}});
  }

  /// The process id of the last server started (0 before any); with `record`, its wrapper's.
  [[nodiscard]] pid_t server_pid() const {
    std::ifstream in(pid_path());
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  /// Every line the client sent, or the server wrote, so far (with `record`).
  [[nodiscard]] std::vector<nlohmann::json> sent() const { return lines_of(sent_path()); }
  [[nodiscard]] std::vector<nlohmann::json> received() const { return lines_of(received_path()); }

  /// Drops the client and the tools that share it.
  void drop() {
    registry.reset();
    client.reset();
  }

  adapters::testing::TempDir dir;
  std::shared_ptr<StdioMcpClient> client;
  std::unique_ptr<kernel::model::ToolRegistry> registry = std::make_unique<kernel::model::ToolRegistry>();

 private:
  [[nodiscard]] std::filesystem::path pid_path() const { return dir.path() / "server.pid"; }
  [[nodiscard]] std::filesystem::path sent_path() const { return dir.path() / "sent.jsonl"; }
  [[nodiscard]] std::filesystem::path received_path() const { return dir.path() / "received.jsonl"; }
  static std::vector<nlohmann::json> lines_of(const std::filesystem::path& path) {
    std::vector<nlohmann::json> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
};

}  // namespace mirvak::adapters::mcp::testing
