// `mirvak` without a subcommand, its input piped: sessions opened, resumed and left, the local
// commands, against the test model server, with HOME in a private folder.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "support/answer_gate.hpp"
#include "support/build_paths.hpp"
#include "support/expected/front_end_texts.hpp"
#include "support/model_server.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>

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

  // The roles of the messages sent in request `i`, in order.
  std::vector<std::string> roles(std::size_t i) {
    std::vector<std::string> out;
    auto sent = server.chat_requests();
    if (sent.size() <= i || !sent[i].json) return out;
    for (const auto& m : (*sent[i].json)["messages"]) out.push_back(m["role"].get<std::string>());
    return out;
  }

  nlohmann::json message(std::size_t request, std::size_t index) {
    auto sent = server.chat_requests();
    if (sent.size() <= request || !sent[request].json) return nullptr;
    const auto& messages = (*sent[request].json)["messages"];
    return index < messages.size() ? messages[index] : nlohmann::json();
  }

  fs::path only_session() const {
    const auto all = sessions();
    return all.size() == 1 ? home / "sessions" / *all.begin() : fs::path();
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

TEST_F(ReplLineMode, HelpPrintsTheHelpText) {
  auto r = repl("/help\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(std::string(test_support::expected::kReplHelp) + "\n"), std::string::npos) << r.out;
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
// reach the model. The line is typed once the turn's request has reached the model, and the reply waits
// until the REPL has answered it, so the answer comes while the turn runs.
TEST_F(ReplLineMode, ApproveDuringATurnIsNotSentToTheModel) {
  test_support::AnswerGate answered;
  server.push(Reply::stream(SseStream().role().hold_until(answered.released()).text("Done.").finish("stop").done()));
  server.push(test_support::streamed_text_answer("Again."));
  ProgramOptions opts;
  opts.timeout_seconds = 120;
  opts.stdin_later = {{[this] { return !server.chat_requests().empty(); }, "/approve\n"}};
  std::string err;
  opts.on_err = [&err, &answered](std::string_view piece) {
    err += piece;
    if (err.find(kObserving) != std::string::npos) answered.release();
  };
  auto r = repl("hello\n", {}, opts);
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
  EXPECT_NE(second.err.find("[mirvak] resumed latest session, 2 messages loaded\n"), std::string::npos) << second.err;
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

// A session another process holds is left to it: the REPL says so and starts its own.
TEST_F(ReplLineMode, ASecondReplLeavesAHeldSessionAndStartsItsOwn) {
  server.push(test_support::streamed_text_answer("Ok."));
  ASSERT_EQ(repl("hello\n").exit_code, 0);
  const std::string id = *sessions().begin();
  const fs::path folder = home / "sessions" / id;
  const std::string journal = read_file(folder / "journal.jsonl");
  const fs::path lock_file = folder / "session.lock";
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  server.push(test_support::streamed_text_answer("Fresh."));
  auto r = repl("hello again\n");
  ::close(fd);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[mirvak] latest session " + id +
                       " is unavailable: contended (another mirvak holds it); starting a new session\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("resumed latest session"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Fresh."), std::string::npos) << r.out;
  EXPECT_EQ(sessions().size(), 2u);
  EXPECT_EQ(read_file(folder / "journal.jsonl"), journal);
  ASSERT_EQ(server.chat_requests().size(), 2u);
  EXPECT_EQ(user_lines(1), std::vector<std::string>{"hello again"});
}

// A run killed while its bash call runs leaves that call's outcome unknown: the session can never
// call the model again, so the REPL leaves it untouched and starts a new one. The command outlasts the
// run's time-out, so the kill always finds it running.
TEST_F(ReplLineMode, LatestSessionWithAnUnresolvedToolCallGetsAFreshSession) {
  server.push(test_support::streamed_tool_call("bash", R"({"command":"touch started; sleep 300"})", "call_1"));
  ProgramOptions killing;
  killing.interrupt_when = [&] { return fs::exists(workspace / "started"); };
  killing.interrupt_signal = SIGKILL;
  killing.cwd = workspace.string();
  killing.env_overrides["HOME"] = root.path().string();
  killing.env_removed = {"MIRVAK_HOME"};
  killing.timeout_seconds = 120;
  auto killed = run_program({"run", "do it"}, killing);
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
  ASSERT_EQ(sessions().size(), 1u);
  const std::string old_id = *sessions().begin();
  const fs::path old_folder = home / "sessions" / old_id;
  const std::string journal = read_file(old_folder / "journal.jsonl");
  std::set<std::string> old_entries;
  for (const auto& e : fs::directory_iterator(old_folder)) old_entries.insert(e.path().filename().string());

  // Held by another process, the session may just be inside its tool call: it is left to its holder,
  // and the REPL starts one of its own.
  {
    const int fd = ::open((old_folder / "session.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    server.push(test_support::streamed_text_answer("Beside it."));
    auto busy = repl("hello\n");
    ::close(fd);
    EXPECT_EQ(busy.exit_code, 0) << busy.err;
    EXPECT_NE(busy.err.find("[mirvak] latest session " + old_id + " is unavailable: contended"), std::string::npos)
        << busy.err;
    EXPECT_EQ(busy.err.find("cannot continue"), std::string::npos) << busy.err;
    EXPECT_EQ(sessions().size(), 2u);
    for (const auto& id : sessions()) {
      if (id != old_id) fs::remove_all(home / "sessions" / id);
    }
  }
  old_entries.insert("session.lock");

  server.push(test_support::streamed_text_answer("Fresh."));
  auto r = repl("hello\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[mirvak] latest session " + old_id + " cannot continue: tool outcome unknown for "),
            std::string::npos)
      << r.err;
  // The notice names the call by its id; the row below it names the command.
  EXPECT_NE(r.err.find(" (bash) requires explicit reconciliation; starting a new session\n[mirvak] the call whose "
                       "outcome is unknown: bash command=\"touch started; sleep 300\"; look at what it may have left "
                       "in the workspace\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("resumed latest session"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Fresh."), std::string::npos) << r.out;
  EXPECT_EQ(sessions().size(), 2u);
  EXPECT_EQ(read_file(old_folder / "journal.jsonl"), journal);
  std::set<std::string> now;
  for (const auto& e : fs::directory_iterator(old_folder)) now.insert(e.path().filename().string());
  EXPECT_EQ(now, old_entries);
}

// A run killed after the model's tool call was journaled and before its execution was prepared (the
// journal cut back to that point): nothing of the call ran. The REPL resumes the session, answers the
// call as not executed in the journal once, and the model reads that answer with the next request.
// The command outlasts the run's time-out, so the kill always finds it running.
TEST_F(ReplLineMode, ACallCutOffBeforeItStartedIsAnsweredAndTheSessionResumed) {
  server.push(test_support::streamed_tool_call("bash", R"({"command":"touch started; sleep 300"})", "call_1"));
  ProgramOptions killing;
  killing.interrupt_when = [&] { return fs::exists(workspace / "started"); };
  killing.interrupt_signal = SIGKILL;
  killing.cwd = workspace.string();
  killing.env_overrides["HOME"] = root.path().string();
  killing.env_removed = {"MIRVAK_HOME"};
  auto killed = run_program({"run", "do it"}, killing);
  ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
  const fs::path folder = only_session();
  ASSERT_FALSE(folder.empty());
  std::string kept;
  std::istringstream lines(read_file(folder / "journal.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"tool_execution_prepared\"") != std::string::npos) break;
    kept += line + "\n";
  }
  std::ofstream(folder / "journal.jsonl", std::ios::binary | std::ios::trunc) << kept;

  server.push(test_support::streamed_text_answer("Nothing ran, then."));
  auto r = repl("what happened?\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[mirvak] resumed latest session, "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("cannot continue"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Nothing ran, then."), std::string::npos) << r.out;
  EXPECT_EQ(sessions().size(), 1u);
  const std::size_t last = server.chat_requests().size() - 1;
  const auto sent = roles(last);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 3], "assistant");
  EXPECT_EQ(sent[sent.size() - 2], "tool");
  EXPECT_EQ(message(last, sent.size() - 2)["content"], "tool bash not executed: interrupted before it started");
  EXPECT_EQ(message(last, sent.size() - 1)["content"], "what happened?");

  server.push(test_support::streamed_text_answer("Still fine."));
  auto again = repl("and now?\n");
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("[mirvak] resumed latest session, "), std::string::npos) << again.err;
  EXPECT_EQ(count_of(read_file(folder / "journal.jsonl"), "interrupted before it started"), 1u);
}

// A resumed session goes on with its task list: the model lists what it planned before, and the first
// tool call leaves "tasks.json" as it was. A list a kill left behind the journal (its last task_create
// recorded, the list not yet saved) is rebuilt from the journal when the session is opened again.
TEST_F(ReplLineMode, AResumedSessionKeepsItsTaskList) {
  const std::vector<std::string> subjects = {"Write the parser", "Test the parser", "Document the parser"};
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    server.push(test_support::streamed_tool_call("task_create", nlohmann::json{{"subject", subjects[i]}}.dump(),
                                                 "call_" + std::to_string(i)));
  }
  server.push(test_support::streamed_text_answer("Planned."));
  ASSERT_EQ(repl("plan the parser\n").exit_code, 0);
  const fs::path tasks = only_session() / "tasks.json";
  const std::string planned = read_file(tasks);
  for (const auto& subject : subjects) ASSERT_NE(planned.find(subject), std::string::npos) << planned;

  const auto listed_after_resume = [&](const std::string& line) {
    server.push(test_support::streamed_tool_call("task_list", "{}", "call_list"));
    server.push(test_support::streamed_text_answer("Listed."));
    auto r = repl(line + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[mirvak] resumed latest session, "), std::string::npos) << r.err;
    const std::size_t last = server.chat_requests().size() - 1;
    return message(last, roles(last).size() - 1)["content"].get<std::string>();
  };
  const std::string listed = listed_after_resume("what is left?");
  EXPECT_EQ(listed.find("No tasks"), std::string::npos) << listed;
  for (const auto& subject : subjects) EXPECT_NE(listed.find(subject), std::string::npos) << listed;
  EXPECT_EQ(read_file(tasks), planned);

  auto behind = nlohmann::json::parse(planned);
  behind["tasks"].erase(2);
  behind["next_id"] = 3;
  root.write(fs::relative(tasks, root.path()).string(), behind.dump(2), 0600);
  const std::string relisted = listed_after_resume("and now?");
  EXPECT_NE(relisted.find("Document the parser"), std::string::npos) << relisted;
  // The rebuilt task takes its record's time, which may be a second past the tool's own.
  const auto without_times = [](nlohmann::json list) {
    for (auto& task : list["tasks"]) {
      task.erase("created_at");
      task.erase("updated_at");
    }
    return list;
  };
  EXPECT_EQ(without_times(nlohmann::json::parse(read_file(tasks))), without_times(nlohmann::json::parse(planned)));
}

// A line typed while a command runs steers the turn: it is recorded at once, and the next request carries
// it after the command's result, so the conversation stays whole and is resumed later. The command runs
// until the steer is in the journal, for as long as its time-out allows: the line lands inside it however
// slow the machine is.
TEST_F(ReplLineMode, SteerDuringACommandFollowsItsResultAndTheSessionGoesOn) {
  for (const std::string line : {"only the unit tests please", "/steer only the unit tests please"}) {
    SCOPED_TRACE(line);
    fs::remove_all(home / "sessions");
    fs::remove(workspace / "started");
    fs::remove(workspace / "go");
    const std::size_t base = server.chat_requests().size();
    server.push(test_support::streamed_tool_call(
        "bash", R"({"command":"touch started; while [ ! -e go ]; do sleep 0.05; done","timeout_secs":240})",
        "call_1"));
    server.push(test_support::streamed_text_answer("Only the unit tests ran."));
    const auto steer_recorded = [&] {
      const fs::path session = only_session();
      if (session.empty()) return false;
      if (read_file(session / "journal.jsonl").find("only the unit tests please") == std::string::npos) return false;
      std::ofstream(workspace / "go").flush();
      return true;
    };
    ProgramOptions opts;
    opts.timeout_seconds = 300;
    opts.stdin_later = {{[&] { return fs::exists(workspace / "started"); }, line + "\n"}, {steer_recorded, ""}};
    auto r = repl("run the tests\n", {}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.chat_requests().size(), base + 2) << r.err;
    EXPECT_EQ(roles(base + 1), (std::vector<std::string>{"system", "user", "assistant", "tool", "user"}));
    EXPECT_EQ(message(base + 1, 2)["tool_calls"][0]["function"]["name"], "bash");
    EXPECT_EQ(message(base + 1, 3)["tool_call_id"], message(base + 1, 2)["tool_calls"][0]["id"]);
    EXPECT_EQ(message(base + 1, 4)["content"], "only the unit tests please");
    EXPECT_NE(r.out.find("Only the unit tests ran."), std::string::npos) << r.out;
    // What was typed is shown once, as the steer it became.
    EXPECT_EQ(count_of(r.out, "turn 1 steer  user -> only the unit tests please\n"), 1u) << r.out;

    server.push(test_support::streamed_text_answer("Still here."));
    auto again = repl("what ran?\n");
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("[mirvak] resumed latest session, "), std::string::npos) << again.err;
    EXPECT_NE(again.out.find("Still here."), std::string::npos) << again.out;
    EXPECT_EQ(sessions().size(), 1u);
  }
}

// A line typed while the answer streams steers that turn: the answer is held until the line is in the
// journal, and the line must be recorded as the first turn's steer, not as the prompt of a next turn,
// which would send the same messages.
TEST_F(ReplLineMode, SteerDuringAStreamedAnswerFollowsThatAnswer) {
  const auto journal = [this] {
    const fs::path folder = only_session();
    return folder.empty() ? std::string() : read_file(folder / "journal.jsonl");
  };
  server.push(Reply::stream(SseStream()
                                .role()
                                .text("Here is ")
                                .hold_until([&] { return journal().find("make it shorter") != std::string::npos; })
                                .text("the long plan.")
                                .finish("stop")
                                .done()));
  server.push(test_support::streamed_text_answer("A short plan."));
  ProgramOptions opts;
  opts.stdin_later = {{[&] { return server.chat_requests().size() == 1; }, "make it shorter\n"}};
  auto r = repl("plan the release\n", {}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server.chat_requests().size(), 2u);
  EXPECT_EQ(roles(1), (std::vector<std::string>{"system", "user", "assistant", "user"}));
  EXPECT_EQ(message(1, 2)["content"], "Here is the long plan.");
  EXPECT_EQ(message(1, 3)["content"], "make it shorter");
  // A queued prompt would be a user message that opens an interaction of its own; a steer is accepted
  // for the running turn and applied to the request after it, within the same interaction.
  const std::string text = journal();
  std::vector<nlohmann::json> accepted;
  std::vector<nlohmann::json> applied;
  std::size_t interactions = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto payload = nlohmann::json::parse(line)["payload"];
    const std::string type = payload.value("type", "");
    if (type == "turn_steer_accepted") accepted.push_back(payload);
    if (type == "turn_steer_applied") applied.push_back(payload);
    if (type == "external_interaction_started") ++interactions;
    if (payload.value("role", "") == "user") {
      EXPECT_NE(payload["content"], "make it shorter") << text;
    }
  }
  ASSERT_EQ(accepted.size(), 1u) << text;
  EXPECT_EQ(accepted[0]["content"], "make it shorter");
  EXPECT_EQ(accepted[0]["expected_turn"], 0);
  ASSERT_EQ(applied.size(), 1u) << text;
  EXPECT_EQ(applied[0]["steer_id"], accepted[0]["steer_id"]);
  EXPECT_EQ(interactions, 1u) << text;
  EXPECT_EQ(count_of(r.out, "turn 1 steer  user -> make it shorter\n"), 1u) << r.out;
}

// The rows of a turn's end: exactly one, after the turn's last response, whatever made the turn take
// more than one request after a reply.
TEST_F(ReplLineMode, TheTurnEndRowComesOnceAfterTheTurnReallyEnded) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::vector<std::string> rows;  // shown before the end row, in this order
    std::optional<std::string> steer;
  };
  const auto journal_has = [this](std::string needle) {
    return [this, needle] {
      const fs::path folder = only_session();
      return !folder.empty() && read_file(folder / "journal.jsonl").find(needle) != std::string::npos;
    };
  };
  const std::vector<Case> cases = {
      {"a retried request",
       [&] {
         server.push(Reply::error(500, "upstream hiccup"));
         server.push(test_support::streamed_tool_call("bash", R"({"command":"echo hi"})", "call_1"));
         server.push(test_support::streamed_text_answer("Done after the retry."));
       },
       {"request 1 llm failed  ", "request 1 llm retry 2/", "request 1 tool <- bash ok", "request 2 response <-"},
       std::nullopt},
      {"a steer after the final answer",
       [&] {
         server.push(Reply::stream(SseStream()
                                       .role()
                                       .text("The long plan.")
                                       .hold_until(journal_has("\"turn_steer_accepted\""))
                                       .finish("stop")
                                       .done()));
         server.push(test_support::streamed_text_answer("A short plan."));
       },
       {"turn 1 steer  user -> make it shorter", "request 2 response <-"},
       "make it shorter"},
      {"an answer cut at the output limit",
       [&] {
         server.push(Reply::stream(SseStream().role().text("The first half").finish("length").done()));
         server.push(test_support::streamed_text_answer("and the second half."));
       },
       {"The first half", "request 1 answer cut at the output limit",
        "request 2 asks the model to continue after the output limit", "and the second half.", "request 2 response <-"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    c.script();
    ProgramOptions opts;
    opts.env_overrides["MIRVAK_TEST_NO_RETRY_WAIT"] = "1";
    if (c.steer) {
      opts.stdin_later = {{[this, base] { return server.chat_requests().size() > base; }, *c.steer + "\n"}};
    }
    auto r = repl("plan the release\n", {}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(server.chat_requests().size(), base + (c.name == "a retried request" ? 3 : 2)) << r.out;
    EXPECT_EQ(count_of(r.out, "turn 1 end "), 1u) << r.out;
    const auto end = r.out.find("turn 1 end ");
    ASSERT_NE(end, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  requests=2  ", end), std::string::npos) << r.out;
    std::size_t at = 0;
    for (const auto& row : c.rows) {
      const auto found = r.out.find(row, at);
      ASSERT_NE(found, std::string::npos) << row << "\n" << r.out;
      EXPECT_LT(found, end) << row << "\n" << r.out;
      at = found + row.size();
    }
  }
}

// Lines the REPL hands to the runtime are shown as what they became, and conversation commands that
// change nothing still answer with one line.
TEST_F(ReplLineMode, CommandsAndQuestionsAreShownAndAnswered) {
  // The goal starts a turn toward it; what it says is not looked at.
  for (int i = 0; i < 3; ++i) server.push(test_support::streamed_text_answer("Working toward it."));
  auto goal_turn_ended = [this] {
    const fs::path folder = only_session();
    return !folder.empty() && count_of(read_file(folder / "log.jsonl"), "\"type\":\"turn_finished\"") >= 1;
  };
  ProgramOptions opts;
  opts.stdin_later = {{goal_turn_ended, "/goal pause\n/goal resume\n/goal clear\n/goal clear\n"}};
  auto r = repl("/steer now\n/steer\n/side close\n/main\n/goal pause\n/goal write the tests\n", {}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> answers = {
      "[steer] no active turn to steer\n",
      "[steer] steer input is empty\n",
      "[side] no open side chat\n",
      "[main] already selected\n",
      "[goal] none\n",
      "[goal] active \u00B7 write the tests \u00B7 tokens 0/unbounded \u00B7 0s\n",
      "[goal] paused \u00B7 write the tests \u00B7 tokens ",
      "[goal] active \u00B7 write the tests \u00B7 tokens ",
      "[goal] none\n",
      "[goal] none\n",
  };
  std::size_t at = 0;
  for (const auto& answer : answers) {
    const auto found = r.out.find(answer, at);
    ASSERT_NE(found, std::string::npos) << answer << "\n" << r.out;
    at = found + answer.size();
  }
  for (const std::string line : {"/steer", "/side", "/main", "/goal"}) {
    for (std::size_t i = 0; i < server.chat_requests().size(); ++i) {
      for (const auto& sent : user_lines(i)) EXPECT_EQ(sent.find(line), std::string::npos) << sent;
    }
  }
}

// A side question is shown before its answer, at once, also while the main answer is in the middle
// of a line: plain output ends that line after its last whole word, and the line's rest follows.
TEST_F(ReplLineMode, ASideQuestionComesAtOnceBetweenTheMainAnswersWords) {
  // The side answer's event is recorded just before the answer is shown.
  const auto side_answered = [this] {
    const fs::path folder = only_session();
    return !folder.empty() &&
           read_file(folder / "log.jsonl").find("\"role\":\"assistant\",\"content\":\"It is 4.\"") != std::string::npos;
  };
  // After its reasoning the answer is on screen as it comes, its first line still open.
  server.push(Reply::stream(SseStream()
                                .role()
                                .text("<think>plan</think>Working ")
                                .hold_until(side_answered)
                                .text("on it.\nAll done.")
                                .finish("stop")
                                .done()));
  test_support::Completion side;
  side.content = "It is 4.";
  server.push(Reply::completion(side));
  // The question is asked once the answer's first piece is recorded, which it is just before it is shown.
  const auto answer_started = [this] {
    const fs::path folder = only_session();
    return !folder.empty() && read_file(folder / "log.jsonl").find("\"assistant_text_delta\"") != std::string::npos;
  };
  ProgramOptions opts;
  opts.stdin_later = {{answer_started, "/side what is 2+2\n"}};
  auto r = repl("do the work\n", {}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server.chat_requests().size(), 2u) << r.out;
  // The question comes while the main answer waits for the side answer, right after its first word.
  const auto question = r.out.find("\nWorking \n[side] user -> what is 2+2\n");
  const auto answer = r.out.find("\n[side] It is 4.\n");
  const auto rest = r.out.find("\non it.\n");
  ASSERT_NE(question, std::string::npos) << r.out;
  ASSERT_NE(answer, std::string::npos) << r.out;
  ASSERT_NE(rest, std::string::npos) << r.out;
  EXPECT_LT(question, answer) << r.out;
  EXPECT_LT(question, rest) << r.out;
  EXPECT_NE(r.out.find("\nAll done.\n"), std::string::npos) << r.out;
}

// Two lines at once: the second is shown once, as a steer of the first one's turn or queued behind it.
TEST_F(ReplLineMode, ALineTypedWhileATurnRunsIsShownOnce) {
  server.push(
      Reply::stream(SseStream().role().pause(std::chrono::milliseconds(500)).text("First.").finish("stop").done()));
  server.push(test_support::streamed_text_answer("Second."));
  auto r = repl("first task\nsecond task\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::size_t steered = count_of(r.out, "turn 1 steer  user -> second task\n");
  const std::size_t queued = count_of(r.out, "queued  user -> second task\n");
  EXPECT_EQ(steered + queued, 1u) << r.out;
}

// A command cut by its time-out leaves its effect unknown: the session can never ask the model again,
// but the REPL stays. Each prompt and side question is answered at once, /new opens a fresh session,
// and leaving says once more why the session ended. The command would run far past its time-out, which
// thus always cuts it, however late a loaded machine fires it.
TEST_F(ReplLineMode, ASessionAwaitingReconciliationKeepsTheRepl) {
  server.push(test_support::streamed_tool_call("bash", R"({"command":"sleep 300","timeout_secs":1})", "call_1"));
  server.push(test_support::streamed_text_answer("A fresh start."));
  const auto outcome_unknown = [this] {
    const fs::path folder = only_session();
    return !folder.empty() && read_file(folder / "journal.jsonl").find("\"outcome_unknown\"") != std::string::npos;
  };
  ProgramOptions opts;
  opts.timeout_seconds = 60;
  opts.stdin_later = {{outcome_unknown, "is it done?\n/side why?\nand now?\n/new\nhello\n"}};
  auto r = repl("run the slow thing\n", {}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const std::string prefix = "\nthis session cannot continue: tool outcome unknown for ";
  const std::string suffix = " (bash) requires explicit reconciliation; /new starts a new session\n";
  EXPECT_EQ(count_of(r.out, prefix), 3u) << r.out;
  EXPECT_EQ(count_of(r.out, suffix), 3u) << r.out;
  const auto starting = r.out.find("Starting new session.");
  ASSERT_NE(starting, std::string::npos) << r.out;
  EXPECT_LT(r.out.rfind(suffix), starting) << r.out;
  EXPECT_NE(r.out.find("A fresh start.", starting), std::string::npos) << r.out;
  // The model was asked once in each session: the refused lines never reached it.
  ASSERT_EQ(server.chat_requests().size(), 2u);
  EXPECT_EQ(user_lines(1), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(sessions().size(), 2u);

  // Leaving such a session ends as usual, its status and last line saying why.
  fs::remove_all(home / "sessions");
  server.push(test_support::streamed_tool_call("bash", R"({"command":"sleep 300","timeout_secs":1})", "call_2"));
  ProgramOptions leaving;
  leaving.timeout_seconds = 60;
  leaving.stdin_later = {{outcome_unknown, "/exit\n"}};
  auto left = repl("run the slow thing\n", {}, leaving);
  EXPECT_EQ(left.exit_code, 1) << left.err;
  EXPECT_NE(left.out.find("Goodbye."), std::string::npos) << left.out;
  EXPECT_TRUE(left.err.ends_with(" (bash) requires explicit reconciliation; the next mirvak starts a new session\n"))
      << left.err;
  EXPECT_NE(left.err.find("error: this session cannot continue: tool outcome unknown for "), std::string::npos)
      << left.err;
}

// A history that breaks the tool-call protocol (here a user message between a call and its result) would
// make every request fail: the REPL leaves that session as it is and starts a new one.
TEST_F(ReplLineMode, SessionWithAMalformedHistoryIsNotResumed) {
  server.push(test_support::streamed_tool_call("bash", R"({"command":"echo hi"})", "call_1"));
  server.push(test_support::streamed_text_answer("It said hi."));
  ASSERT_EQ(repl("say hi\n").exit_code, 0);
  const fs::path old_folder = only_session();
  ASSERT_FALSE(old_folder.empty());
  const std::string old_id = old_folder.filename().string();

  std::istringstream lines(read_file(old_folder / "journal.jsonl"));
  std::string journal;
  bool inserted = false;
  for (std::string line; std::getline(lines, line);) {
    journal += line + "\n";
    if (!inserted && line.find("\"tool_calls\":[") != std::string::npos) {
      journal +=
          R"({"txn_id":"00000000-0000-4000-8000-000000000099","stats_delta":null,"payload":{"role":"user","content":"sneaked in"}})"
          "\n";
      inserted = true;
    }
  }
  ASSERT_TRUE(inserted);
  {
    std::ofstream out(old_folder / "journal.jsonl", std::ios::binary | std::ios::trunc);
    out << journal;
  }
  std::set<std::string> old_entries;
  for (const auto& e : fs::directory_iterator(old_folder)) old_entries.insert(e.path().filename().string());

  server.push(test_support::streamed_text_answer("Fresh start."));
  auto r = repl("hello\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(
      r.err.find("[mirvak] latest session " + old_id + " cannot continue: malformed tool protocol in its history: "),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; starting a new session\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("resumed latest session"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Fresh start."), std::string::npos) << r.out;
  EXPECT_EQ(sessions().size(), 2u);
  EXPECT_EQ(read_file(old_folder / "journal.jsonl"), journal);
  std::set<std::string> now;
  for (const auto& e : fs::directory_iterator(old_folder)) now.insert(e.path().filename().string());
  EXPECT_EQ(now, old_entries);
}

// A journal line that does not read, anywhere but at the end, would stop every start: the REPL leaves that
// session as it is and starts a new one, naming the file and the line.
TEST_F(ReplLineMode, SessionWithAJunkJournalLineIsLeftForANewOne) {
  server.push(test_support::streamed_text_answer("Ok."));
  ASSERT_EQ(repl("hello\n").exit_code, 0);
  const fs::path old_folder = only_session();
  ASSERT_FALSE(old_folder.empty());
  std::istringstream lines(read_file(old_folder / "journal.jsonl"));
  std::string journal;
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    journal += line + "\n";
    if (++n == 2) journal += "{\"junk\": true}\n";
  }
  ASSERT_GT(n, 2u);
  std::ofstream(old_folder / "journal.jsonl", std::ios::binary | std::ios::trunc) << journal;

  server.push(test_support::streamed_text_answer("Fresh start."));
  auto r = repl("hello again\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[mirvak] latest session " + old_folder.filename().string() +
                       " cannot continue: " + (old_folder / "journal.jsonl").string() + ": journal line 3: "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; starting a new session\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Fresh start."), std::string::npos) << r.out;
  EXPECT_EQ(sessions().size(), 2u);
  EXPECT_EQ(read_file(old_folder / "journal.jsonl"), journal);
}

// Ctrl-C from a terminal whose input is not in raw mode arrives as a signal: the running command is
// stopped, the records are closed and the REPL says goodbye, without asking the model again. The command
// would run for 300 s, so the signal always finds it running, and a REPL that waited for it would meet
// the time-out.
TEST_F(ReplLineMode, InterruptDuringACommandStopsItAndLeaves) {
  server.push(test_support::streamed_tool_call(
      "bash", R"({"command":"echo $$ > shell.pid; touch started; sleep 300; echo late > late.txt"})", "call_1"));
  server.push(test_support::streamed_text_answer("Never asked."));
  ProgramOptions opts;
  opts.interrupt_when = [&] { return fs::exists(workspace / "started"); };
  opts.stdin_later = {{[] { return false; }, ""}};  // input stays open: only the interrupt ends it
  opts.timeout_seconds = 120;
  auto r = repl("run it\n", {}, opts);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.out.find("Goodbye."), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("requires explicit reconciliation"), std::string::npos) << r.err;
  EXPECT_EQ(server.chat_requests().size(), 1u);
  const pid_t shell = static_cast<pid_t>(std::stol(read_file(workspace / "shell.pid")));
  EXPECT_TRUE(test_support::gone_within(shell, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(workspace / "late.txt"));
}

// Everything piped after "/new" belongs to the next session, in order.
TEST_F(ReplLineMode, LinesAfterNewGoToTheNextSession) {
  server.push(test_support::streamed_text_answer("One."));
  // Slow enough that "third" arrives while "second" is answered.
  server.push(
      Reply::stream(SseStream().role().pause(std::chrono::milliseconds(1000)).text("Two.").finish("stop").done()));
  server.push(test_support::streamed_text_answer("Three."));
  auto r = repl("first\n/new\nsecond\nthird\n");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto starting = r.out.find("Starting new session.");
  ASSERT_NE(starting, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Goodbye.", starting), std::string::npos) << r.out;
  EXPECT_EQ(sessions().size(), 2u);
  ASSERT_EQ(server.chat_requests().size(), 3u) << r.err;
  EXPECT_EQ(user_lines(0), (std::vector<std::string>{"first"}));
  EXPECT_EQ(user_lines(1), (std::vector<std::string>{"second"}));
  EXPECT_EQ(user_lines(2), (std::vector<std::string>{"second", "third"}));
}

// A goal the model made and then only talks about: one continuation asks whether there is more to do,
// then the goal waits for the user; once input ends, the REPL ends after the running turn.
TEST_F(ReplLineMode, AGoalWithNothingMoreToDoLetsTheReplRestAndEnd) {
  server.push(test_support::streamed_tool_call("create_goal", R"({"objective":"tidy the docs"})", "call_1"));
  server.push(test_support::streamed_text_answer("The goal is set."));
  server.push(test_support::streamed_text_answer("Nothing more to do for now."));
  for (int i = 0; i < 4; ++i) server.push(test_support::streamed_text_answer("Answered."));
  auto turns_finished = [&] {
    const fs::path folder = only_session();
    return folder.empty() ? 0 : count_of(read_file(folder / "log.jsonl"), "\"type\":\"turn_finished\"");
  };
  ProgramOptions opts;
  opts.stdin_later = {{[&] { return server.chat_requests().size() == 3 && turns_finished() == 3; }, "bye\n"}};
  auto r = repl("hello\n", {}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server.chat_requests().size(), 4u) << r.err;
  EXPECT_EQ(roles(2).back(), "system");  // the continuation
  EXPECT_EQ(message(3, roles(3).size() - 1)["content"], "bye");
  std::size_t continuations = 0;
  const auto sent = server.chat_requests();
  for (const auto& m : (*sent[3].json)["messages"]) {
    if (m["role"] == "system" && m["content"].get<std::string>().starts_with("<goal_context>")) ++continuations;
  }
  EXPECT_EQ(continuations, 1u) << sent[3].body;
  EXPECT_NE(r.out.find("Goodbye."), std::string::npos) << r.out;
}

// A tool whose program cannot be started ran nothing: the model reads why, and the turn and the session
// go on.
TEST_F(ReplLineMode, PlaywrightRunWithoutBunIsAnsweredAndTheTurnGoesOn) {
  fs::copy(fs::path(MIRVAK_TEST_DATA_DIR) / "playwright/served", workspace / "app", fs::copy_options::recursive);
  fs::create_directories(workspace / "app/node_modules/.bin");
  root.write("ws/app/node_modules/.bin/playwright", "#!/bin/sh\nexit 1\n", 0755);
  server.push(test_support::streamed_tool_call("playwright_test", R"({"working_directory":"app"})", "call_1"));
  server.push(test_support::streamed_text_answer("Bun is missing here."));
  ProgramOptions opts;
  // No bun anywhere on this PATH.
  opts.env_overrides["PATH"] = "/usr/bin:/bin";
  auto r = repl("run the browser tests\n", {}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(server.chat_requests().size(), 2u) << r.err;
  const auto result = message(1, roles(1).size() - 1);
  EXPECT_EQ(result["role"], "tool");
  EXPECT_EQ(result["tool_call_id"], message(1, roles(1).size() - 2)["tool_calls"][0]["id"]);
  EXPECT_NE(result["content"].get<std::string>().find("bun: No such file or directory"), std::string::npos) << result;
  EXPECT_NE(r.out.find("Bun is missing here."), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("reconciliation"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace mirvak::e2e
