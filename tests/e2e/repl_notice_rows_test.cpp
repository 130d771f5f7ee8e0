// Notices that come in the middle of a turn, while the REPL draws its chrome in a real terminal: tmux
// with the status line off, the test model server scripting the replies, HOME and XDG_RUNTIME_DIR in
// a private folder.
#include "e2e/repl_fixture.hpp"
#include "e2e/tmux_pane.hpp"
#include "support/build_paths.hpp"
#include "support/model_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

namespace mirvak::e2e {
namespace {

class ReplNoticeRows : public ReplFixture {
 protected:
  using Screen = TmuxPane::Screen;
  // Wide enough that a notice naming the session's log fits one row.
  static constexpr int kColumns = 240;

  static std::string row_of(const Screen& s, std::size_t one_based) {
    return one_based >= 1 && s.size() >= one_based ? s[one_based - 1] : "";
  }
  static std::string dump_of(const Screen& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) out += std::to_string(i + 1) + "|" + s[i] + "\n";
    return out;
  }
  static bool chrome_drawn(const Screen& s) {
    return s.size() <= 24 && row_of(s, 23).starts_with(">  Ask anything, type / for commands") &&
           row_of(s, 24).empty() && row_of(s, 22).starts_with("idle | ");
  }

  // The REPL with standard error on the pane; the shell that runs it writes its process id.
  std::unique_ptr<TmuxPane> start_repl() {
    root.write("repl.sh", "cd '" + workspace.string() + "'\nexport HOME='" + root.path().string() +
                              "' XDG_RUNTIME_DIR='" + run_dir.string() +
                              "' MIRVAK_TEST_NO_RETRY_WAIT=1\nunset MIRVAK_HOME\necho $$ > ../shell.tmp && "
                              "mv ../shell.tmp ../shell.pid\n'" +
                              std::string(MIRVAK_BINARY) +
                              "'\necho $? > ../rc.tmp && mv ../rc.tmp ../rc\nexec sleep 120\n");
    auto pane = std::make_unique<TmuxPane>(root.path(), root.path() / "repl.sh", kColumns);
    EXPECT_TRUE(pane->started()) << pane->start_output();
    EXPECT_TRUE(pane->wait_for(chrome_drawn)) << dump_of(pane->screen());
    return pane;
  }

  // The REPL's process: the one child of the shell that started it.
  pid_t repl_pid() const {
    const std::string shell = read_file(root.path() / "shell.pid");
    const std::string pid = shell.substr(0, shell.find('\n'));
    std::istringstream children(read_file("/proc/" + pid + "/task/" + pid + "/children"));
    long child = 0;
    children >> child;
    return static_cast<pid_t>(child);
  }
};

// The event log stops growing while the REPL runs (a file-size limit from now on, here, so that every
// append to the log fails while the smaller journal still takes its lines; a full disk alike): the
// notice naming the log is a transcript row of its own above the chrome, told once, and the prompt
// row stays the prompt's.
TEST_F(ReplNoticeRows, AFailedEventLogAppendIsARowAboveTheChrome) {
  // A few turns first: each adds more to the log than to the journal.
  constexpr int kTurnsBefore = 3;
  for (int i = 0; i < kTurnsBefore; ++i) {
    server.push(test_support::streamed_text_answer("Before " + std::to_string(i) + "."));
  }
  test_support::SseStream step;
  step.role().text("Writing the file.");
  step.tool_call(0, "call_1", "bash", {nlohmann::json{{"command", "echo done > effects.txt"}}.dump()})
      .finish("tool_calls")
      .done();
  server.push(test_support::Reply::stream(std::move(step)));
  server.push(test_support::streamed_text_answer("The answer ends here."));

  auto pane = start_repl();
  std::filesystem::path log;
  for (const auto& e : std::filesystem::directory_iterator(home / "sessions")) log = e.path() / "log.jsonl";
  const auto journal = log.parent_path() / "journal.jsonl";
  for (int i = 0; i < kTurnsBefore; ++i) {
    const std::string answer = "Before " + std::to_string(i) + ".";
    pane->type("turn " + std::to_string(i));
    pane->key("Enter");
    ASSERT_TRUE(pane->wait_for([&](const Screen& s) {
      if (!chrome_drawn(s)) return false;
      for (std::size_t r = 1; r <= 21; ++r) {
        if (row_of(s, r) == answer) return true;
      }
      return false;
    })) << dump_of(pane->screen());
  }
  const pid_t pid = repl_pid();
  ASSERT_GT(pid, 0);
  const rlimit limit{std::filesystem::file_size(log), std::filesystem::file_size(log)};
  ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &limit, nullptr), 0) << std::strerror(errno);

  pane->type("hello");
  pane->key("Enter");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) {
    if (!chrome_drawn(s)) return false;
    for (std::size_t i = 1; i <= 21; ++i) {
      if (row_of(s, i).find("The answer ends here.") != std::string::npos) return true;
    }
    return false;
  })) << dump_of(pane->screen());
  EXPECT_EQ(read_file(workspace / "effects.txt"), "done\n");
  ASSERT_LT(std::filesystem::file_size(journal), limit.rlim_cur) << "the journal took every line";

  const std::string notice = "[mirvak] event store append failed: " + log.string() + ": write: File too large (";
  const Screen s = pane->screen();
  std::size_t told = 0, told_at = 0;
  for (std::size_t i = 1; i <= s.size(); ++i) {
    if (row_of(s, i).find("event store append failed") == std::string::npos) continue;
    ++told;
    told_at = i;
  }
  EXPECT_EQ(told, 1u) << dump_of(s);
  EXPECT_TRUE(row_of(s, told_at).starts_with(notice)) << dump_of(s);
  EXPECT_LE(told_at, 21u) << dump_of(s);
  EXPECT_TRUE(chrome_drawn(s)) << dump_of(s);

  pane->type("/exit");
  pane->key("Enter");
  EXPECT_TRUE(pane->wait_for([&](const Screen&) { return std::filesystem::exists(root.path() / "rc"); }))
      << dump_of(pane->screen());
}

}  // namespace
}  // namespace mirvak::e2e
