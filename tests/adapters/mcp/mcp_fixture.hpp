// The scripted MCP server as a configured server, a recording interaction port, and helpers to
// run requests and read what the server received.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "../run_async.hpp"
#include "support/process_state.hpp"
#include "../temp_dir.hpp"
#include "adapters/mcp/stdio_mcp_client.hpp"
#include "support/build_paths.hpp"

namespace mirvak::adapters::mcp::testing {

using kernel::error::Error;
using kernel::ports::McpElicitationRequest;
using kernel::ports::McpElicitationResponse;
using nlohmann::json;

// Stands in for the user: notes each elicitation with its session id and replies with a preset
// answer.
class RecordingInteraction final : public kernel::ports::HumanInteractionPort {
 public:
  boost::asio::awaitable<std::expected<json, Error>> request_user_input(
      std::string, kernel::ports::StructuredUserInputRequest) override {
    co_return std::unexpected(Error::other("not asked in these tests"));
  }
  boost::asio::awaitable<std::expected<McpElicitationResponse, Error>> request_mcp_elicitation(
      std::string session_id, McpElicitationRequest request) override {
    // Coroutines may run on another thread than the test, so the mutex guards both members.
    // Nothing is awaited while it is held.
    std::lock_guard lock(mutex_);
    asked_.emplace_back(std::move(session_id), std::move(request));
    // Copied, not moved, so the same answer serves each later question until answer_with replaces
    // it.
    co_return answer_;
  }

  void answer_with(std::expected<McpElicitationResponse, Error> answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<std::pair<std::string, McpElicitationRequest>> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, McpElicitationRequest>> asked_;
  // The default accepts with a name; tests that set no answer of their own can expect this content
  // in the server's reply.
  std::expected<McpElicitationResponse, Error> answer_ = kernel::ports::McpElicitationAccept{json{{"name", "Ada"}}};
};

class McpRig {
 public:
  // If create refuses the configuration, client stays null; list() and call() dereference it, so
  // they need a successful create.
  explicit McpRig(std::string mode = "normal", bool allow_elicitation = false) {
    auto made = StdioMcpClient::create({server("srv", mode, allow_elicitation)}, interaction);
    if (made) client = std::move(*made);
  }

  // Servers made by one rig share its folder and its log, so received() mixes the frames of all of
  // them.
  StdioMcpServerConfig server(std::string id, std::string mode, bool allow_elicitation = false) const {
    return {std::move(id),
            MIRVAK_MCP_TEST_SERVER,
            {std::move(mode), log_path().string()},
            dir.path().string(),
            allow_elicitation};
  }

  [[nodiscard]] std::filesystem::path log_path() const { return dir.path() / "received.jsonl"; }

  /// Every frame the server received so far.
  [[nodiscard]] std::vector<json> received() const {
    std::vector<json> frames;
    std::ifstream in(log_path());
    // An incomplete line makes parse throw, so read the log after a reply has arrived. A log that
    // does not exist yet gives an empty list.
    for (std::string line; std::getline(in, line);) frames.push_back(json::parse(line));
    return frames;
  }

  kernel::ports::McpResult list() { return adapters::testing::run_async(client->list_tools("session-1", "srv")); }
  kernel::ports::McpResult call(std::string tool, json arguments = json::object()) {
    return adapters::testing::run_async(client->call_tool("session-1", "srv", std::move(tool), std::move(arguments)));
  }

  // Declared first and so destroyed last: the rig lets go of its client before the folder that
  // holds the log and serves as workspace.
  adapters::testing::TempDir dir;
  std::shared_ptr<RecordingInteraction> interaction = std::make_shared<RecordingInteraction>();
  std::shared_ptr<StdioMcpClient> client;
};

using test_support::process_gone;

}  // namespace mirvak::adapters::mcp::testing

namespace mirvak::adapters::mcp::testing {

/// Waits (up to five seconds) until the child has ended but is not yet reaped.
inline bool wait_until_zombie(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    const std::string text = test_support::read_proc_text("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain ")", so the last one is the
    // end of it. In "12 (a) b) Z 1" the state letter is two places after that.
    auto close = text.rfind(')');
    // npos is tested first because npos + 2 would wrap around to 1 and pass the size check.
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    ::usleep(10000);
  }
  return false;
}

}  // namespace mirvak::adapters::mcp::testing
