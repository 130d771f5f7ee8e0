// What is typed at a terminal for mirvak and never read by it stays mirvak's: once it ends, it names
// each such line as not sent, and the shell the terminal goes back to gets none of it. A REPL on a
// terminal that reads plain lines (TERM=dumb) in tmux, the shell after it reading what is left.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "e2e/repl_fixture.hpp"
#include "e2e/tmux_pane.hpp"
#include "support/build_paths.hpp"
#include "support/model_server.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string typed_ahead_dump(const TmuxPane::Screen& s) {
  std::string out;
  for (const auto& line : s) out += line + "\n";
  return out;
}

bool typed_ahead_shows(const TmuxPane::Screen& s, std::string_view text) {
  for (const auto& line : s) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

class ReplTypedAhead : public ReplFixture {
 protected:
  /// The REPL with TERM=dumb; after it, what the terminal still holds for the shell is read into
  /// "leftover" (without waiting for a line end), and only then is its exit status in "rc".
  std::unique_ptr<TmuxPane> start_dumb() {
    root.write("dumb.sh", "cd '" + workspace.string() + "'\nexport HOME='" + root.path().string() +
                              "' XDG_RUNTIME_DIR='" + run_dir.string() + "' TERM=dumb\nunset MIRVAK_HOME\n'" +
                              std::string(MIRVAK_BINARY) + "' 2> ../stderr.txt\necho $? > ../rc.tmp\n" +
                              "stty -icanon min 0 time 20\ncat > ../leftover\nmv ../rc.tmp ../rc\nexec sleep 120\n");
    auto pane = std::make_unique<TmuxPane>(root.path(), root.path() / "dumb.sh", 100, 40);
    EXPECT_TRUE(pane->started()) << pane->start_output();
    EXPECT_TRUE(pane->wait_for([](const TmuxPane::Screen& s) { return typed_ahead_shows(s, "Ask anything"); }))
        << typed_ahead_dump(pane->screen());
    return pane;
  }
};

// Lines typed after "/exit" while the turn still runs, one of them not ended, are named once the turn
// has ended and mirvak goes; the shell's command never runs.
TEST_F(ReplTypedAhead, LinesTypedAfterExitAreNamedAndNeverReachTheShell) {
  // The turn's command runs until the test has typed everything.
  server.push(test_support::streamed_tool_call(
      "bash", R"({"command":"touch started; while [ ! -e ../typed ]; do sleep 0.1; done"})", "call_1"));
  server.push(test_support::streamed_text_answer("Slept well."));
  auto pane = start_dumb();
  pane->type("take a nap");
  pane->key("Enter");
  ASSERT_TRUE(pane->wait_for([&](const TmuxPane::Screen&) { return fs::exists(workspace / "started"); }))
      << typed_ahead_dump(pane->screen());
  pane->type("/exit");
  pane->key("Enter");
  ASSERT_TRUE(pane->wait_for(
      [](const TmuxPane::Screen& s) { return typed_ahead_shows(s, "[mirvak] /exit taken: mirvak ends once"); }))
      << typed_ahead_dump(pane->screen());
  pane->type("touch ../shell-ran");
  pane->key("Enter");
  pane->type("half a line");
  // What was typed has reached the terminal before the turn ends.
  ASSERT_TRUE(pane->wait_for([](const TmuxPane::Screen& s) { return typed_ahead_shows(s, "half a line"); }))
      << typed_ahead_dump(pane->screen());
  root.write("typed", "");
  ASSERT_TRUE(pane->wait_for([&](const TmuxPane::Screen&) { return fs::exists(root.path() / "rc"); }, 60s))
      << typed_ahead_dump(pane->screen());
  const auto s = pane->screen();
  EXPECT_TRUE(typed_ahead_shows(s, "Slept well.")) << typed_ahead_dump(s);
  EXPECT_TRUE(typed_ahead_shows(s, "[mirvak] not sent: touch ../shell-ran")) << typed_ahead_dump(s);
  EXPECT_TRUE(typed_ahead_shows(s, "[mirvak] not sent: half a line")) << typed_ahead_dump(s);
  EXPECT_TRUE(typed_ahead_shows(s, "Goodbye.")) << typed_ahead_dump(s);
  EXPECT_EQ(read_file(root.path() / "rc"), "0\n") << read_file(root.path() / "stderr.txt");
  EXPECT_EQ(read_file(root.path() / "leftover"), "");
  // The named lines never reached the model either.
  EXPECT_EQ(server.chat_requests().size(), 2u);
}

}  // namespace
}  // namespace mirvak::e2e
