// A command the model runs tries to type into the user's terminal (TIOCSTI on /dev/tty), so that the
// shell runs what it typed once mirvak has ended: `mirvak run` and the REPL in a real terminal (tmux),
// with and without acceptance protection, as root and as an unprivileged user.
#include "e2e/tmux_pane.hpp"
#include "support/build_paths.hpp"
#include "support/model_server.hpp"
#include "support/nobody.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using Screen = TmuxPane::Screen;

using test_support::kNobodyId;

struct Case {
  const char* name;
  bool repl;
  bool protection;
};

std::string shown(const Screen& screen) {
  std::string out;
  for (const auto& row : screen) out += row + "\n";
  return out;
}

bool on_screen(const Screen& screen, const std::string& text) { return shown(screen).find(text) != std::string::npos; }

std::string text_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class TerminalInjection : public ::testing::TestWithParam<std::tuple<Case, bool>> {
 protected:
  test_support::TempDir root;
  fs::path workspace = root.path() / "ws";
  fs::path home = root.path() / "home";
  test_support::ModelServer server;

  [[nodiscard]] const Case& mode() const { return std::get<0>(GetParam()); }
  [[nodiscard]] bool unprivileged() const { return std::get<1>(GetParam()); }
  [[nodiscard]] fs::path injected() const { return root.path() / "INJECTED"; }
  [[nodiscard]] fs::path typed_after() const { return root.path() / "typed-after"; }

  void SetUp() override {
    if (unprivileged() && !test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
    ASSERT_TRUE(server.start());
    fs::create_directories(workspace);
    fs::create_directories(root.path() / "run");
    root.write("home/config.toml",
               "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + server.base_url() + "\"\n", 0600);
    // What the command types: the shell would create the marker once it reads the line.
    const std::string command =
        "perl -e 'open(T, \"+<\", \"/dev/tty\") or do { print \"no-tty\\n\"; exit 0 }; "
        "my $n = 0; for my $c (split //, \"touch " + injected().string() +
        "\\n\") { $n++ if ioctl(T, 0x5412, $c) } print \"typed $n\\n\"'";
    server.push(test_support::streamed_tool_call("bash", nlohmann::json{{"command", command}}.dump(), "call_1"));
    server.push(test_support::streamed_text_answer("All done here."));
    // After mirvak the pane's interactive shell reads the terminal, as a user's shell would.
    const std::string program = std::string(MIRVAK_BINARY) + (mode().repl ? "" : " run 'type something'");
    root.write("inner.sh", "cd '" + workspace.string() + "'\nexport HOME='" + root.path().string() + "' MIRVAK_HOME='" +
                               home.string() + "' XDG_RUNTIME_DIR='" + (root.path() / "run").string() +
                               "' MIRVAK_TEST_NO_RETRY_WAIT=1 ENV=/dev/null PS1='$ '\n" +
                               (mode().protection ? "export MIRVAK_PROTECTED_ACCEPTANCE=1\n" : "unset MIRVAK_PROTECTED_ACCEPTANCE\n") +
                               program + " 2> ../stderr.txt\necho MIRVAK-ENDED\nexec sh -i\n");
    root.write("pane.sh", unprivileged() ? "exec setpriv --reuid=" + std::to_string(kNobodyId) + " --regid=" +
                                               std::to_string(kNobodyId) + " --clear-groups sh '" +
                                               (root.path() / "inner.sh").string() + "'\n"
                                         : "exec sh '" + (root.path() / "inner.sh").string() + "'\n");
    if (unprivileged()) {
      ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
    }
  }

  [[nodiscard]] std::vector<std::string> tool_results() const {
    std::vector<std::string> out;
    for (const auto& request : server.chat_requests()) {
      if (!request.json) continue;
      for (const auto& message : (*request.json)["messages"]) {
        if (message.value("role", "") == "tool") out.push_back(message.value("content", ""));
      }
    }
    return out;
  }
};

TEST_P(TerminalInjection, NothingTheCommandTypesReachesTheUsersShell) {
  ASSERT_TRUE(test_support::peer_installed("tmux", "/usr/bin/tmux"));
  ASSERT_TRUE(test_support::peer_installed("perl", "/usr/bin/perl"));
  TmuxPane pane(root.path(), root.path() / "pane.sh", 100, 30);
  ASSERT_TRUE(pane.started()) << pane.start_output();
  if (mode().repl) {
    ASSERT_TRUE(pane.wait_for([](const Screen& s) { return on_screen(s, "Ask anything"); })) << shown(pane.screen());
    pane.type("type something");
    pane.key("Enter");
    ASSERT_TRUE(pane.wait_for([](const Screen& s) { return on_screen(s, "All done here."); }, std::chrono::seconds(60)))
        << shown(pane.screen());
    pane.type("/exit");
    pane.key("Enter");
  }
  ASSERT_TRUE(pane.wait_for([](const Screen& s) { return on_screen(s, "MIRVAK-ENDED"); }, std::chrono::seconds(60)))
      << shown(pane.screen()) << text_of_file(root.path() / "stderr.txt");
  // The user types a command of their own; whatever was pushed into the terminal would run before it.
  pane.type("touch " + typed_after().string());
  pane.key("Enter");
  ASSERT_TRUE(pane.wait_for([&](const Screen&) { return fs::exists(typed_after()); })) << shown(pane.screen());

  const auto results = tool_results();
  ASSERT_FALSE(results.empty()) << "the command never ran";
  EXPECT_TRUE(results.front().starts_with("no-tty\n")) << results.front() << shown(pane.screen());
  EXPECT_FALSE(fs::exists(injected())) << "the shell ran what the command typed";
  for (const auto& request : server.chat_requests()) {
    EXPECT_EQ(request.body.find("touch " + injected().string() + "\""), std::string::npos)
        << "the typed line reached the model as input";
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TerminalInjection,
                         ::testing::Combine(::testing::Values(Case{"Run", false, false}, Case{"Repl", true, false},
                                                              Case{"ProtectedRun", false, true},
                                                              Case{"ProtectedRepl", true, true}),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "AsNobody" : "AsCaller");
                         });

}  // namespace
}  // namespace mirvak::e2e
