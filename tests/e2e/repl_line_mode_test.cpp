// `mirvak` without a subcommand, its input piped: sessions opened, resumed and left, the local
// commands, against the test model server, with HOME in a private folder.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <set>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::Reply;
using test_support::SseStream;

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

const std::string kObserving =
    "[mirvak] desktop is observing, or there is no single pending approval; use /take-control first\n";

class ReplLineMode : public ReplFixture {
 protected:
  ProgramResult repl(std::string input, std::vector<std::string> args = {}, ProgramOptions opts = {}) {
    opts.cwd = workspace.string();
    opts.stdin_text = std::move(input);
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
    opts.env_removed = {"MIRVAK_HOME", "NO_COLOR", "CLICOLOR_FORCE"};
    return run_program(args, opts);
  }

  std::set<std::string> sessions() const {
    std::set<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "sessions", ec)) found.insert(e.path().filename().string());
    return found;
  }

  // The user lines the model was sent in request `i`.
  std::vector<std::string> user_lines(std::size_t i) {
    std::vector<std::string> lines;
    auto sent = server.chat_requests();
    if (sent.size() <= i || !sent[i].json) return lines;
    for (const auto& m : (*sent[i].json)["messages"]) {
      if (m["role"] == "user" && m["content"].is_string()) lines.push_back(m["content"].get<std::string>());
    }
    return lines;
  }
};

TEST_F(ReplLineMode, EndsWithGoodbyeAndExitZeroOnEveryWayOut) {
  bool first = true;
  for (const std::string input : {"", "/exit\n", "/exit\nnever sent\n"}) {
    auto r = repl(input);
    EXPECT_EQ(r.exit_code, 0) << input << r.err;
    EXPECT_NE(r.out.find(" | model=test-model | type / for commands "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Goodbye."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Starting new session."), std::string::npos);
    // The first run opens a new session; the later ones resume it, still empty.
    const auto resumed = r.err.find("[mirvak] resumed latest session, 0 messages loaded\n");
    EXPECT_EQ(resumed == std::string::npos, first) << r.err;
    first = false;
  }
  EXPECT_TRUE(server.chat_requests().empty());
  EXPECT_FALSE(fs::exists(root.path() / "run" / "mirvak") && !fs::is_empty(root.path() / "run" / "mirvak"));
}

TEST_F(ReplLineMode, HelpPrintsElevenLines) {
  auto r = repl("/help\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto start = r.out.find("Available commands:\n");
  ASSERT_NE(start, std::string::npos) << r.out;
  const auto end = r.out.find("  /exit              exit the REPL\n", start);
  ASSERT_NE(end, std::string::npos) << r.out;
  EXPECT_EQ(count_of(r.out.substr(start, end - start), "\n"), 10u);
  EXPECT_TRUE(server.chat_requests().empty());
}

TEST_F(ReplLineMode, DesktopControlCommandsAreAnsweredLocally) {
  auto r = repl("/take-control\n/approve\n/deny\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[mirvak] companion controller is not attached\n"), std::string::npos) << r.err;
  EXPECT_EQ(count_of(r.err, kObserving), 2u) << r.err;
  EXPECT_TRUE(server.chat_requests().empty());
}

// While a turn runs, a plain line would steer it: "/approve" must still be answered here and never
// reach the model.
TEST_F(ReplLineMode, ApproveDuringATurnIsNotSentToTheModel) {
  server.push(Reply::stream(SseStream().role().pause(std::chrono::milliseconds(800)).text("Done.").finish("stop").done()));
  server.push(test_support::streamed_text_answer("Again."));
  auto r = repl("hello\n/approve\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count_of(r.err, kObserving), 1u) << r.err;
  EXPECT_NE(r.out.find("Done."), std::string::npos) << r.out;
  for (std::size_t i = 0; i < server.chat_requests().size(); ++i) {
    for (const auto& line : user_lines(i)) EXPECT_EQ(line.find("/approve"), std::string::npos) << line;
    EXPECT_EQ(server.chat_requests()[i].body.find("/approve"), std::string::npos);
  }
}

TEST_F(ReplLineMode, ResumesTheLatestSessionWithItsHistory) {
  server.push(test_support::streamed_text_answer("First answer."));
  auto first = repl("remember the number 41\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("First answer."), std::string::npos) << first.out;
  ASSERT_EQ(sessions().size(), 1u);
  const std::string id = *sessions().begin();
  EXPECT_NE(first.out.find(" session=" + id + " | "), std::string::npos);

  server.push(test_support::streamed_text_answer("It was 41."));
  auto second = repl("which number?\n");
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(second.err.find("[mirvak] resumed latest session, 2 messages loaded\n"), std::string::npos)
      << second.err;
  EXPECT_NE(second.out.find(" session=" + id + " | "), std::string::npos) << second.out;
  EXPECT_EQ(sessions().size(), 1u);
  const auto lines = user_lines(1);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines.front().find("remember the number 41"), std::string::npos);
  EXPECT_NE(lines.back().find("which number?"), std::string::npos);
}

TEST_F(ReplLineMode, NewClosesTheSessionAndOpensAFreshFolder) {
  server.push(test_support::streamed_text_answer("Ok."));
  ASSERT_EQ(repl("hello\n").exit_code, 0);
  const auto before = sessions();
  ASSERT_EQ(before.size(), 1u);

  auto r = repl("/new\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto starting = r.out.find("Starting new session.");
  ASSERT_NE(starting, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Goodbye.", starting), std::string::npos) << r.out;
  const auto after = sessions();
  ASSERT_EQ(after.size(), 2u);
  for (const auto& id : after) {
    if (before.contains(id)) continue;
    EXPECT_NE(r.out.find(" session=" + id + " | ", starting), std::string::npos) << r.out;
  }
}

TEST_F(ReplLineMode, ASecondReplOnTheSameSessionIsRefused) {
  server.push(test_support::streamed_text_answer("Ok."));
  ASSERT_EQ(repl("hello\n").exit_code, 0);
  const std::string id = *sessions().begin();
  const fs::path lock_file = home / "sessions" / id / "session.lock";
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto r = repl("hello again\n");
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("error: session " + id + " is unavailable: contended"), std::string::npos) << r.err;
  EXPECT_EQ(server.chat_requests().size(), 1u);
}

// A run killed while its bash call runs leaves that call's outcome unknown: the session can never
// call the model again, so the REPL leaves it untouched and starts a new one.
TEST_F(ReplLineMode, LatestSessionWithAnUnresolvedToolCallGetsAFreshSession) {
  server.push(test_support::streamed_tool_call("bash", R"({"command":"touch started; sleep 3"})", "call_1"));
  ProgramOptions killing;
  killing.interrupt_when = [&] { return fs::exists(workspace / "started"); };
  killing.interrupt_signal = SIGKILL;
  killing.cwd = workspace.string();
  killing.env_overrides["HOME"] = root.path().string();
  killing.env_removed = {"MIRVAK_HOME"};
  killing.timeout_seconds = 30;
  auto killed = run_program({"run", "do it"}, killing);
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
  ASSERT_EQ(sessions().size(), 1u);
  const std::string old_id = *sessions().begin();
  const fs::path old_folder = home / "sessions" / old_id;
  const std::string journal = read_file(old_folder / "journal.jsonl");
  std::set<std::string> old_entries;
  for (const auto& e : fs::directory_iterator(old_folder)) old_entries.insert(e.path().filename().string());

  // Held by another REPL, the session may just be inside its tool call: it is reported busy.
  {
    const int fd = ::open((old_folder / "session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    auto busy = repl("hello\n");
    ::close(fd);
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_NE(busy.err.find("is unavailable: contended"), std::string::npos) << busy.err;
    EXPECT_EQ(sessions().size(), 1u);
  }
  old_entries.insert("session.lock");

  server.push(test_support::streamed_text_answer("Fresh."));
  auto r = repl("hello\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[mirvak] latest session " + old_id + " cannot continue: tool outcome unknown for "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" (bash) requires explicit reconciliation; starting a new session\n"), std::string::npos);
  EXPECT_EQ(r.err.find("resumed latest session"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Fresh."), std::string::npos) << r.out;
  EXPECT_EQ(sessions().size(), 2u);
  EXPECT_EQ(read_file(old_folder / "journal.jsonl"), journal);
  std::set<std::string> now;
  for (const auto& e : fs::directory_iterator(old_folder)) now.insert(e.path().filename().string());
  EXPECT_EQ(now, old_entries);
}

}  // namespace
}  // namespace mirvak::e2e
