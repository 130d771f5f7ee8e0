// `mirvak run` under acceptance protection and evidence capture: the capture key never reaches a
// command nor stays readable in the program's own environment, protected assets are refused, and
// every command is recorded as the confined line it ran as.
#include "e2e/configured_run.hpp"
#include "e2e/run_program.hpp"
#include "support/model_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::streamed_text_answer;
using test_support::streamed_tool_call;

constexpr const char* kKeyHex = "8f0e1d2c3b4a59687766554433221100ffeeddccbbaa99887766554433221100";

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AcceptanceRun : public ConfiguredRun {
 protected:
  /// The tool messages of the last chat request, in order.
  std::vector<std::string> tool_messages() {
    std::vector<std::string> out;
    const auto sent = server.chat_requests();
    if (sent.empty() || !sent.back().json) return out;
    for (const auto& m : (*sent.back().json)["messages"]) {
      if (m.value("role", "") == "tool") out.push_back(m.value("content", ""));
    }
    return out;
  }
};

TEST_F(AcceptanceRun, CaptureKeyStaysOutOfEveryEnvironmentAndAssetsStayHidden) {
  const fs::path captures = root.path() / "captures";
  fs::create_directories(workspace / ".mirvak/acceptance");
  { std::ofstream(workspace / ".mirvak/acceptance/current.spec.ts") << "hidden-spec"; }

  // The command waits for the test to look at the program from outside (from inside it is out of sight),
  // for as long as its own time-out allows.
  const std::string watch =
      "env | grep -c MIRVAK_PLAYWRIGHT_CAPTURE; touch ready; "
      "while [ ! -f go ]; do sleep 0.05; done; "
      "d=.mirvak/accept; d=${d}ance; cat $d/*; echo seen";
  server.push(streamed_tool_call("bash", nlohmann::json{{"command", watch}, {"timeout_secs", 240}}.dump(), "call_1"));
  server.push(streamed_tool_call("bash", R"({"command":"cat .mirvak/ACCEPTANCE/current.spec.ts"})", "call_2"));
  server.push(streamed_text_answer("Done"));

  std::string program_environ;
  ProgramOptions opts;
  opts.timeout_seconds = 300;
  opts.env_overrides["MIRVAK_PROTECTED_ACCEPTANCE"] = "1";
  opts.env_overrides["MIRVAK_PLAYWRIGHT_CAPTURE_DIR"] = captures.string();
  opts.env_overrides["MIRVAK_PLAYWRIGHT_CAPTURE_KEY"] = kKeyHex;
  opts.interrupt_when = [&] {
    if (!program_environ.empty() || !fs::exists(workspace / "ready")) return false;
    const auto pid = running_program_in(workspace.string());
    if (!pid) return false;
    program_environ = slurp("/proc/" + std::to_string(*pid) + "/environ");
    std::ofstream(workspace / "go") << "";
    return false;
  };
  const auto result = run("check the environment", opts);
  ASSERT_EQ(result.exit_code, 0) << result.err;

  // What the program itself shows in /proc: the variable wiped, the rest intact.
  EXPECT_NE(program_environ.find("MIRVAK_HOME="), std::string::npos);
  EXPECT_EQ(program_environ.find(kKeyHex), std::string::npos);

  const auto messages = tool_messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("0\n")) << messages[0];
  EXPECT_NE(messages[0].find("seen\n"), std::string::npos) << messages[0];
  EXPECT_EQ(messages[0].find("hidden-spec"), std::string::npos) << messages[0];
  EXPECT_EQ(messages[0].find(kKeyHex), std::string::npos) << messages[0];
  EXPECT_NE(messages[1].find("protected acceptance asset; do not inspect or wrap it."), std::string::npos)
      << messages[1];

  // One record, for the command that ran; it names the wrapper, never the key.
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(captures)) records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u);
  const std::string record = slurp(records[0]);
  EXPECT_EQ(record.find(kKeyHex), std::string::npos);
  const auto manifest = nlohmann::json::parse(nlohmann::json::parse(record).at("manifest_json").get<std::string>());
  EXPECT_NE(manifest.at("argv").at(4).get<std::string>().find("/room-filter-"), std::string::npos) << manifest.dump();
  EXPECT_TRUE(manifest.at("argv").at(5).get<std::string>().ends_with("/bwrap")) << manifest.dump();
  EXPECT_EQ(manifest.at("argv").back(), watch);
}

}  // namespace
}  // namespace mirvak::e2e
