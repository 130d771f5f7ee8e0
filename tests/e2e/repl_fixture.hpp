// What every REPL end-to-end test starts from: HOME and XDG_RUNTIME_DIR in a private folder, a
// workspace, and the test model server named by the user configuration; the REPL run there with its
// input piped, and what it printed read while it runs.
#pragma once

#include "e2e/run_program.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirvak::e2e {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

/// What a program has printed so far, read while it runs.
///
/// Thread safety: filled on the thread that runs the program and read from any other (the model
/// server's, the one that polls further input).
class Shown {
 public:
  void add(std::string_view piece) {
    std::lock_guard lock(mu_);
    text_ += piece;
  }
  bool has(std::string_view needle) const {
    std::lock_guard lock(mu_);
    return text_.find(needle) != std::string::npos;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

/// What the program run with `opts` prints to its standard output, filled as it comes.
inline std::shared_ptr<Shown> shown_of(ProgramOptions& opts) {
  auto shown = std::make_shared<Shown>();
  opts.on_out = [shown](std::string_view piece) { shown->add(piece); };
  return shown;
}

class ReplFixture : public ::testing::Test {
 protected:
  test_support::TempDir root;
  std::filesystem::path home = root.path() / ".mirvak";
  std::filesystem::path workspace = root.path() / "ws";
  std::filesystem::path run_dir = root.path() / "run";
  test_support::ModelServer server;

  void SetUp() override {
    std::filesystem::create_directories(workspace);
    std::filesystem::create_directories(run_dir);
    ASSERT_TRUE(server.start());
    root.write(".mirvak/config.toml",
               "[providers.local]\nmodel = \"vendor/test-model\"\nbase_url = \"" + server.base_url() + "\"\n", 0600);
  }

  /// The REPL in the workspace with `input` piped to it; a failed model request is retried at once.
  ProgramResult line_repl(std::string input, ProgramOptions opts = {}) const {
    opts.cwd = workspace.string();
    opts.stdin_text = std::move(input);
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
    opts.env_overrides["MIRVAK_TEST_NO_RETRY_WAIT"] = "1";
    opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE"};
    return run_program({}, opts);
  }

  /// The messages of chat request `i`; none when there is no such request.
  nlohmann::json sent_messages(std::size_t i) const {
    const auto sent = server.chat_requests();
    if (sent.size() <= i || !sent[i].json) return nlohmann::json::array();
    return (*sent[i].json)["messages"];
  }

  /// A reply asking for `calls` bash calls whose outputs are `bytes` long each.
  void push_calls(int calls, int bytes) {
    test_support::SseStream stream;
    stream.role();
    for (int i = 0; i < calls; ++i) {
      stream.tool_call(
          static_cast<std::uint32_t>(i), "call_" + std::to_string(i), "bash",
          {nlohmann::json{{"command", "yes output" + std::to_string(i) + " | head -c " + std::to_string(bytes)}}
               .dump()});
    }
    stream.finish("tool_calls").done();
    server.push(test_support::Reply::stream(std::move(stream)));
  }

  /// Each of `rows` in `text`, in this order.
  static void expect_in_order(const std::string& text, const std::vector<std::string>& rows) {
    std::size_t at = 0;
    for (const auto& row : rows) {
      const auto found = text.find(row, at);
      EXPECT_NE(found, std::string::npos) << "missing or out of order: " << row << "\n" << text;
      if (found != std::string::npos) at = found + row.size();
    }
  }
};

}  // namespace mirvak::e2e
