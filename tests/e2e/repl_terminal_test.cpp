// The REPL as a terminal user meets it: the keys of its line editor, a paste, the screen at its start,
// after a resize and with a long line, the info bar at 80 columns, a dumb terminal, and the signals
// that end it. tmux at 80 × 24 with the status line off, the test model server scripting the replies,
// HOME and XDG_RUNTIME_DIR in a private folder.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "e2e/session_folder.hpp"
#include "e2e/tmux_pane.hpp"
#include "support/answer_gate.hpp"
#include "support/build_paths.hpp"
#include "support/model_server.hpp"
#include "support/process_state.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::AnswerGate;
using test_support::Reply;
using test_support::SseStream;
using Screen = TmuxPane::Screen;

std::string term_row(const Screen& s, std::size_t one_based) { return s.size() >= one_based ? s[one_based - 1] : ""; }

std::string term_dump(const Screen& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out += std::to_string(i + 1) + "|" + s[i] + "\n";
  return out;
}

std::size_t term_count(const Screen& s, const std::string& text) {
  std::size_t n = 0;
  for (const auto& line : s) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool term_shows(const Screen& s, const std::string& text) { return term_count(s, text) > 0; }

// The chrome on the last rows but one of a `rows`-row window: the info bar, then the prompt row.
bool term_chrome_at(const Screen& s, std::size_t rows) {
  return s.size() <= rows && term_row(s, rows).empty() && term_row(s, rows - 2).find(" | turn:") != std::string::npos;
}

const std::string kPlaceholder = ">  Ask anything, type / for commands";

class ReplTerminal : public ReplFixture {
 protected:
  /// What the pane runs before mirvak (shell lines, `export`s).
  std::string before_repl;
  /// Where mirvak's standard error goes: a file the tests read, or the terminal.
  std::string stderr_to = "2> ../stderr.txt";
  int columns = 80;
  int rows = 24;

  std::unique_ptr<TmuxPane> start() {
    // The exit status is written last, so its file tells that the terminal was checked after the
    // REPL; then one line typed or pasted into the shell is kept, as the terminal hands it over.
    root.write("repl.sh", "cd '" + workspace.string() + "'\n" + "export HOME='" + root.path().string() +
                              "' XDG_RUNTIME_DIR='" + run_dir.string() +
                              "' MIRVAK_TEST_NO_RETRY_WAIT=1\nunset MIRVAK_HOME\n" + before_repl +
                              "stty -a > ../stty.before\n'" + std::string(MIRVAK_BINARY) + "' " + stderr_to +
                              "\nrc=$?\n"
                              "stty -a > ../stty.after\necho $rc > ../rc.tmp && mv ../rc.tmp ../rc\n"
                              "head -n 1 > ../after.tmp && mv ../after.tmp ../after\nexec sleep 120\n");
    auto pane = std::make_unique<TmuxPane>(root.path(), root.path() / "repl.sh", columns, rows);
    EXPECT_TRUE(pane->started()) << pane->start_output();
    return pane;
  }

  std::unique_ptr<TmuxPane> start_with_chrome() {
    auto pane = start();
    EXPECT_TRUE(pane->wait_for([this](const Screen& s) {
      return term_chrome_at(s, static_cast<std::size_t>(rows)) &&
             term_row(s, static_cast<std::size_t>(rows) - 1).starts_with(kPlaceholder);
    })) << term_dump(pane->screen());
    return pane;
  }

  bool ended(const TmuxPane& pane, std::chrono::milliseconds limit = std::chrono::seconds(60)) const {
    return pane.wait_for([this](const Screen&) { return fs::exists(root.path() / "rc"); }, limit);
  }

  std::string rc() const { return read_file(root.path() / "rc"); }

  // The terminal as the REPL found it: its modes (the window's size, on stty's first line, is the
  // window's own), no raw-mode marker left, and bracketed paste off, so a paste into the shell after
  // it arrives as plain text.
  void expect_terminal_given_back(const TmuxPane& pane, const std::string& how) {
    const auto modes = [](const std::string& stty) { return stty.substr(std::min(stty.find('\n'), stty.size())); };
    EXPECT_EQ(modes(read_file(root.path() / "stty.after")), modes(read_file(root.path() / "stty.before"))) << how;
    std::size_t markers = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(run_dir / "mirvak", ec)) markers += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(markers, 0u) << how;
    root.write("paste.txt", "pasted after\n");
    (void)pane.paste_file(root.path() / "paste.txt");
    ASSERT_TRUE(pane.wait_for([this](const Screen&) { return fs::exists(root.path() / "after"); })) << how;
    EXPECT_EQ(read_file(root.path() / "after"), "pasted after\n") << how << ": bracketed paste was left on";
  }

  // Submits "run it" for the scripted command, which touches "started" first; the REPL's process id
  // once the command runs.
  std::optional<int> run_command(const TmuxPane& pane) {
    pane.type("run it");
    pane.key("Enter");
    if (!pane.wait_for([&](const Screen&) { return fs::exists(workspace / "started"); })) return std::nullopt;
    return running_program_in(workspace.string());
  }

  // Waits, watching the file alone, until the only session's event log holds an event of `type`; false
  // after a minute.
  bool logged(const std::string& type) const {
    const fs::path log = only_session() / "log.jsonl";
    const std::string needle = "\"type\":\"" + type + "\"";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (read_file(log).find(needle) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

  fs::path only_session() const {
    fs::path found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "sessions", ec)) found = e.path();
    return found;
  }

  /// The user messages of chat request `i`.
  std::vector<std::string> user_messages(std::size_t i) {
    std::vector<std::string> out;
    const auto sent = server.chat_requests();
    if (sent.size() <= i || !sent[i].json) return out;
    for (const auto& m : (*sent[i].json)["messages"]) {
      if (m["role"] == "user" && m["content"].is_string()) out.push_back(m["content"].get<std::string>());
    }
    return out;
  }
};

void term_submit(const TmuxPane& pane, const std::string& line) {
  pane.type(line);
  pane.key("Enter");
}

// A termination request (`kill`, a service manager) or a hang-up while a command runs: the command's
// process group is ended, the session's records are closed as Ctrl-C closes them (the command's
// execution recorded as cancelled), the model is not asked again and the terminal is given back. The
// command would run for 300 s: the signal always finds it running, and the REPL's end within 120 s
// shows nobody waited for it.
TEST_F(ReplTerminal, ATerminationRequestOrAHangUpStopsTheTurnAndGivesTheTerminalBack) {
  for (const int signal : {SIGTERM, SIGHUP}) {
    const std::string how = signal == SIGTERM ? "SIGTERM" : "SIGHUP";
    SCOPED_TRACE(how);
    fs::remove_all(home / "sessions");
    fs::remove(root.path() / "rc");
    fs::remove(root.path() / "after");
    fs::remove(workspace / "started");
    // Only the call is scripted: a model asked again would get an error and show it.
    server.push(test_support::streamed_tool_call(
        "bash", R"({"command":"echo $$ > shell.pid; touch started; sleep 300; echo late > late.txt"})", "call_1"));
    const std::size_t asked = server.chat_requests().size();
    auto pane = start_with_chrome();
    const auto pid = run_command(*pane);
    ASSERT_TRUE(pid) << term_dump(pane->screen());
    ::kill(*pid, signal);
    ASSERT_TRUE(ended(*pane, std::chrono::seconds(120))) << term_dump(pane->screen());
    EXPECT_TRUE(term_shows(pane->screen(), "Goodbye.")) << term_dump(pane->screen());
    // The interrupted command's effect is unknown: the session is left for reconciliation, as Ctrl-C leaves it.
    EXPECT_EQ(rc(), "1\n") << read_file(root.path() / "stderr.txt");
    EXPECT_NE(read_file(root.path() / "stderr.txt").find("requires explicit reconciliation"), std::string::npos);
    const pid_t shell = static_cast<pid_t>(std::stol(read_file(workspace / "shell.pid")));
    EXPECT_TRUE(test_support::gone_within(shell, std::chrono::seconds(30)));
    EXPECT_FALSE(fs::exists(workspace / "late.txt"));
    EXPECT_EQ(server.chat_requests().size(), asked + 1);
    const fs::path folder = only_session();
    EXPECT_NE(read_file(folder / "log.jsonl").find(R"("type":"tool_cancelled")"), std::string::npos);
    std::string last;
    std::istringstream journal(read_file(folder / "journal.jsonl"));
    for (std::string line; std::getline(journal, line);) last = line;
    ASSERT_FALSE(last.empty());
    EXPECT_EQ(nlohmann::json::parse(last)["payload"]["execution"].value("outcome", ""), "cancelled") << last;
    expect_terminal_given_back(*pane, how);
  }
}

// The terminal itself goes away (tmux kill-session): the REPL gets its hang-up with nothing left to draw
// on, and still ends the running command and closes its records before it ends. The command would run
// for 300 s, so the hang-up always finds it running.
TEST_F(ReplTerminal, AClosedTerminalLeavesNoCommandBehindAndTheRecordsClosed) {
  server.push(test_support::streamed_tool_call(
      "bash", R"({"command":"echo $$ > shell.pid; touch started; sleep 300; echo late > late.txt"})", "call_1"));
  server.push(test_support::streamed_text_answer("Never asked."));
  auto pane = start_with_chrome();
  term_submit(*pane, "run it");
  ASSERT_TRUE(pane->wait_for([&](const Screen&) { return fs::exists(workspace / "started"); }))
      << term_dump(pane->screen());
  const auto pid = running_program_in(workspace.string());
  ASSERT_TRUE(pid);
  pane.reset();  // kills the tmux server with the pane and its terminal
  EXPECT_TRUE(test_support::gone_within(*pid, std::chrono::seconds(30)));
  const pid_t shell = static_cast<pid_t>(std::stol(read_file(workspace / "shell.pid")));
  EXPECT_TRUE(test_support::gone_within(shell, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(workspace / "late.txt"));
  EXPECT_NE(read_file(only_session() / "log.jsonl").find(R"("type":"tool_cancelled")"), std::string::npos);
  std::size_t markers = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(run_dir / "mirvak", ec)) markers += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(markers, 0u);
}

// A background process that ignores SIGTERM (and outlives the test otherwise) holds the closing of the
// session for the runner's grace period, lengthened here far past a loaded machine's delays; a second
// termination request then ends the REPL at once, by that signal, before the session's records are
// closed, with the terminal given back all the same, and the process is ended with it. The process and
// the model's reply outlast any delay before the signals, and the REPL's end within a fifth of the grace
// shows it did not wait for the closing.
TEST_F(ReplTerminal, ASecondTerminationRequestEndsTheReplAtOnce) {
  before_repl = "export MIRVAK_TEST_CLEANUP_GRACE_MS=300000\n";
  server.push(test_support::streamed_tool_call(
      "bash",
      R"({"command":"sh -c 'trap \"\" TERM; echo $$ > bg.tmp; mv bg.tmp bg.pid; exec sleep 600' >/dev/null 2>&1 &"})",
      "call_1"));
  server.push(Reply::stream(SseStream().role().text("Thinking").hang()));
  auto pane = start_with_chrome();
  term_submit(*pane, "think slowly");
  // The background process is known to run, so the closing has it to wait for.
  ASSERT_TRUE(pane->wait_for([&](const Screen&) {
    return server.chat_requests().size() == 2 && fs::exists(workspace / "bg.pid");
  })) << term_dump(pane->screen());
  const auto pid = running_program_in(workspace.string());
  ASSERT_TRUE(pid);
  ::kill(*pid, SIGTERM);
  // Again once the first has cancelled the model call, while the closing waits for the background
  // command: watched on the file alone, so the second comes well inside that grace.
  ASSERT_TRUE(logged("llm_error")) << term_dump(pane->screen());
  ::kill(*pid, SIGTERM);
  // Well inside the grace: the REPL did not wait for the closing.
  ASSERT_TRUE(ended(*pane)) << term_dump(pane->screen());
  EXPECT_EQ(rc(), std::to_string(128 + SIGTERM) + "\n") << read_file(root.path() / "stderr.txt");
  const fs::path folder = only_session();
  const auto lines = journal_lines(folder);
  EXPECT_FALSE(lines.empty());
  EXPECT_FALSE(ends_with_session_end(lines)) << read_file(folder / "journal.jsonl");
  EXPECT_EQ(events_of_type(folder, "session_end").size(), 0u) << read_file(folder / "log.jsonl");
  const pid_t bg = std::stoi(read_file(workspace / "bg.pid"));
  const bool bg_gone = test_support::gone_within(bg, std::chrono::seconds(30));
  if (!bg_gone) ::kill(bg, SIGKILL);
  EXPECT_TRUE(bg_gone) << "the background process outlived the REPL";
  expect_terminal_given_back(*pane, "second SIGTERM");
}

// Two termination requests in a row while a command runs: the first stops the command and closes the
// session, whose closing is held open by a background process an earlier command left that ignores
// SIGTERM (for a grace lengthened far past a loaded machine's delays; the running command's own
// processes end with it) while the window changes size all along, so the chrome is drawn anew again
// and again; the second, sent once the log has the command's stop, meets that closing and ends the
// REPL at once. The screen is left clean: no info bar and no prompt row stay over what the shell shows
// next.
TEST_F(ReplTerminal, TwoTerminationRequestsInARowLeaveNoChromeBehind) {
  before_repl = "export MIRVAK_TEST_CLEANUP_GRACE_MS=300000\n";
  server.push(test_support::streamed_tool_call(
      "bash",
      R"({"command":"sh -c 'trap \"\" TERM; echo $$ > bg.tmp; mv bg.tmp bg.pid; exec sleep 600' >/dev/null 2>&1 &"})",
      "call_1"));
  server.push(test_support::streamed_tool_call("bash", R"({"command":"touch started; sleep 300"})", "call_2"));
  auto pane = start_with_chrome();
  const auto pid = run_command(*pane);
  ASSERT_TRUE(pid) << term_dump(pane->screen());
  ASSERT_TRUE(pane->wait_for([&](const Screen&) { return fs::exists(workspace / "bg.pid"); }))
      << term_dump(pane->screen());
  std::atomic<bool> resizing{true};
  std::thread resizer([&] {
    for (int width = 81; resizing.load(); width = width == 81 ? 80 : 81) {
      (void)pane->resize(width, 24);
    }
  });
  ::kill(*pid, SIGTERM);
  const bool stopping = logged("tool_cancelled");
  ::kill(*pid, SIGTERM);
  const bool over = ended(*pane);
  resizing = false;
  resizer.join();
  ASSERT_TRUE(stopping && over) << term_dump(pane->screen());
  // Ended by the second request, inside the grace the closing waited for.
  EXPECT_EQ(rc(), std::to_string(128 + SIGTERM) + "\n") << read_file(root.path() / "stderr.txt");
  const Screen s = pane->screen();
  EXPECT_EQ(term_count(s, " | turn:"), 0u) << term_dump(s);
  EXPECT_FALSE(term_shows(s, kPlaceholder)) << term_dump(s);
  const pid_t bg = std::stoi(read_file(workspace / "bg.pid"));
  const bool bg_gone = test_support::gone_within(bg, std::chrono::seconds(30));
  if (!bg_gone) ::kill(bg, SIGKILL);
  EXPECT_TRUE(bg_gone) << "the background process outlived the REPL";
  expect_terminal_given_back(*pane, "two SIGTERMs");
}

// Keys the line editor does not bind are ignored, an escape sequence whole (Alt with a letter, a
// function key), and editing takes whole characters as wide as they are: what the row shows is what
// the model is sent.
TEST_F(ReplTerminal, TheLineEditorSendsWhatTheRowShows) {
  server.push(test_support::streamed_text_answer("Looked."));
  auto pane = start_with_chrome();
  pane->type("what is wrong?");
  for (const char* key : {"Escape", "C-u", "C-a", "C-w", "C-z", "C-l", "C-k", "Tab", "F1", "M-b", "M-f"}) {
    pane->key(key);
  }
  pane->type("x \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x8E\x89 e\xCC\x81");  // x 日本語 🎉 é (combining)
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return term_shows(s, "e\xCC\x81"); })) << term_dump(pane->screen());
  // The combining accent, the emoji and its blank, then one wide character.
  for (int i = 0; i < 5; ++i) pane->key("BSpace");
  const std::string expected = "what is wrong?x \xE6\x97\xA5\xE6\x9C\xAC";  // what is wrong?x 日本
  ASSERT_TRUE(pane->wait_for([&](const Screen& s) { return term_row(s, 23) == expected; }))
      << term_dump(pane->screen());
  // The cursor stands behind the last character, counted in columns.
  EXPECT_EQ(pane->cursor(), (std::pair<int, int>{23, 15 + 1 + 4 + 1}));
  pane->key("Enter");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return term_shows(s, "Looked."); })) << term_dump(pane->screen());
  ASSERT_EQ(server.chat_requests().size(), 1u);
  EXPECT_EQ(user_messages(0), std::vector<std::string>{expected});
  term_submit(*pane, "/exit");
  ASSERT_TRUE(ended(*pane));
  EXPECT_EQ(rc(), "0\n");
}

// A pasted traceback is one input: one request, its line ends and indentation as they were.
TEST_F(ReplTerminal, APastedBlockIsOneInputWithItsLineEndsAndIndentation) {
  server.push(test_support::streamed_text_answer("Division by zero."));
  auto pane = start_with_chrome();
  const std::string block =
      "Traceback (most recent call last):\n"
      "  File \"app/main.py\", line 12, in <module>\n"
      "    main()\n"
      "  File \"app/main.py\", line 8, in main\n"
      "    ratio = total / count\n"
      "ZeroDivisionError: division by zero\n";
  root.write("block.txt", block);
  ASSERT_TRUE(pane->paste_file(root.path() / "block.txt"));
  // Nothing is sent before Enter; the row shows the block's end, its line ends marked.
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return term_shows(s, "division by zero\xE2\x86\xB5"); }))
      << term_dump(pane->screen());
  EXPECT_TRUE(server.chat_requests().empty());
  term_submit(*pane, "");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return term_shows(s, "Division by zero."); }))
      << term_dump(pane->screen());
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return term_row(s, 22).starts_with("idle | "); }));
  EXPECT_EQ(server.chat_requests().size(), 1u);
  EXPECT_EQ(user_messages(0), std::vector<std::string>{block});
  term_submit(*pane, "/exit");
  ASSERT_TRUE(ended(*pane));
  EXPECT_EQ(rc(), "0\n");
  expect_terminal_given_back(*pane, "/exit");
}

// The REPL starts below what the shell and its own start notice left on the screen: the chrome makes
// room instead of drawing over them.
TEST_F(ReplTerminal, TheStartDrawsTheChromeBelowTheShellsRowsAndItsNotice) {
  server.push(test_support::streamed_text_answer("First answer."));
  ProgramOptions first;
  first.cwd = workspace.string();
  first.stdin_text = "hello\n";
  first.env_overrides["HOME"] = root.path().string();
  first.env_overrides["XDG_RUNTIME_DIR"] = run_dir.string();
  first.env_removed = {"MIRVAK_HOME"};
  ASSERT_EQ(run_program({}, first).exit_code, 0);
  before_repl = "i=1; while [ $i -le 30 ]; do echo \"shell line $i\"; i=$((i+1)); done\n";
  stderr_to = "";
  auto pane = start_with_chrome();
  // The notice may follow the chrome's first drawing: the whole screen is waited for.
  EXPECT_TRUE(pane->wait_for([this](const Screen& s) {
    return term_shows(s, "shell line 30") && term_shows(s, "[mirvak] resumed latest session, ") &&
           term_shows(s, " messages loaded") && term_chrome_at(s, static_cast<std::size_t>(rows));
  })) << term_dump(pane->screen());
  pane->key("C-c");
  ASSERT_TRUE(ended(*pane));
}

// A line longer than the window stays on the prompt row, scrolled sideways; after a resize the chrome
// is drawn once on the rows of the new size and nothing of the old one is left, during the session or
// after it.
TEST_F(ReplTerminal, ALongLineAndAResizeLeaveNoStaleRows) {
  server.push(test_support::streamed_text_answer("Read it."));
  auto pane = start_with_chrome();
  std::string line;
  for (int i = 0; i < 40; ++i) line += "word" + std::to_string(i) + " ";
  line += "end";  // about 280 columns: three rows and more at 80
  pane->type(line);
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return term_row(s, 23).ends_with("word39 end"); }))
      << term_dump(pane->screen());
  Screen s = pane->screen();
  EXPECT_TRUE(term_row(s, 23).starts_with("\xE2\x80\xA6")) << term_dump(s);
  EXPECT_TRUE(term_chrome_at(s, 24)) << term_dump(s);
  EXPECT_EQ(term_count(s, "word3"), 1u) << term_dump(s);

  const auto resize = [&](int x, int y) { (void)pane->resize(x, y); };
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{60, 20}, {100, 30}, {80, 24}}) {
    resize(x, y);
    const auto size = static_cast<std::size_t>(y);
    EXPECT_TRUE(pane->wait_for([&](const Screen& now) {
      return now.size() <= size && term_chrome_at(now, size) && term_row(now, size - 1).ends_with("word39 end") &&
             term_count(now, " | turn:") == 1 && term_count(now, "word39") == 1;
    })) << x
        << "x" << y << "\n"
        << term_dump(pane->screen());
  }
  pane->key("Enter");
  ASSERT_TRUE(pane->wait_for([](const Screen& now) { return term_shows(now, "Read it."); }))
      << term_dump(pane->screen());
  EXPECT_EQ(user_messages(0), std::vector<std::string>{line});
  ASSERT_TRUE(pane->wait_for([](const Screen& now) {
    return term_row(now, 23).starts_with(kPlaceholder) && term_row(now, 24).empty();
  })) << term_dump(pane->screen());
  pane->key("C-c");
  ASSERT_TRUE(ended(*pane));
  s = pane->screen();
  EXPECT_EQ(term_count(s, " | turn:"), 0u) << term_dump(s);
  EXPECT_FALSE(term_shows(s, kPlaceholder)) << term_dump(s);
}

// The rows `words` takes on a row of `width` columns: as many whole words as fit, one blank between.
std::vector<std::string> wrapped_words(const std::vector<std::string>& words, std::size_t width) {
  std::vector<std::string> rows;
  for (const auto& word : words) {
    if (!rows.empty() && rows.back().size() + 1 + word.size() <= width) {
      rows.back() += " " + word;
    } else {
      rows.push_back(word);
    }
  }
  return rows;
}

// An answer streams while the window changes size. After every resize and every piece of the answer
// the screen is what the state says: the complete lines once, the incomplete line wrapped to the
// window on the rows right above the chrome, nothing of an earlier drawing left, and the info bar as
// wide as the window it is in.
TEST_F(ReplTerminal, ResizingWhileAnAnswerStreamsLeavesTheScreenAsTheAnswerStands) {
  std::vector<std::string> words;
  for (int i = 1; i <= 36; ++i) words.push_back("word" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "x");
  const auto words_until = [&](std::size_t n) { return std::vector<std::string>(words.begin(), words.begin() + n); };
  const auto joined = [](const std::vector<std::string>& some) {
    std::string out;
    for (const auto& w : some) out += (out.empty() ? "" : " ") + w;
    return out;
  };
  AnswerGate gates[3];
  SseStream stream;
  stream.role().text("First line of the answer.\nSecond line.\n" + joined(words_until(20)));
  stream.hold_until(gates[0].released()).text(" " + joined({words.begin() + 20, words.begin() + 28}));
  stream.hold_until(gates[1].released()).text(" " + joined({words.begin() + 28, words.end()}));
  stream.hold_until(gates[2].released()).text("\n");
  server.push(Reply::stream(stream.finish("stop").done()));

  auto pane = start_with_chrome();
  term_submit(*pane, "stream it");
  std::string why;
  // The screen of a `columns` × `rows` window while the answer's last line holds the first `shown`
  // words and is still incomplete.
  const auto streaming = [&](std::size_t columns, std::size_t rows, std::size_t shown) {
    return [&why, columns, rows, shown, &words_until](const Screen& s) {
      why.clear();
      if (s.size() > rows || !term_row(s, rows).empty() || !term_row(s, rows - 1).starts_with(kPlaceholder) ||
          term_row(s, rows - 2).find(" | turn:1 ") == std::string::npos) {
        why = "chrome";
        return false;
      }
      if (term_row(s, rows - 2).size() > columns) {
        why = "bar wider than the window";
        return false;
      }
      if (!term_row(s, rows - 3).empty()) {
        why = "the row above the chrome";
        return false;
      }
      const auto expected = wrapped_words(words_until(shown), columns);
      if (rows - 3 < expected.size() + 3) {
        why = "window too small for the test";
        return false;
      }
      const std::size_t first = rows - 3 - expected.size();
      for (std::size_t i = 0; i < expected.size(); ++i) {
        if (term_row(s, first + i) != expected[i]) {
          why = "row " + std::to_string(first + i) + " is not '" + expected[i] + "'";
          return false;
        }
      }
      if (term_row(s, first - 1) != "Second line." || term_row(s, first - 2) != "First line of the answer.") {
        why = "the complete lines are not right above the incomplete one";
        return false;
      }
      for (const std::string once : {"First line of the answer.", "Second line.", "word01x", "turn 1 start"}) {
        if (term_count(s, once) != 1) {
          why = "'" + once + "' is not on the screen once";
          return false;
        }
      }
      return true;
    };
  };
  const auto resize = [&](int x, int y) { ASSERT_TRUE(pane->resize(x, y)); };

  ASSERT_TRUE(pane->wait_for(streaming(80, 24, 20))) << why << "\n" << term_dump(pane->screen());
  resize(60, 20);
  EXPECT_TRUE(pane->wait_for(streaming(60, 20, 20))) << why << "\n" << term_dump(pane->screen());
  gates[0].release();
  EXPECT_TRUE(pane->wait_for(streaming(60, 20, 28))) << why << "\n" << term_dump(pane->screen());
  // Wider again: the bar gets back the segments the narrow window had no room for, at once.
  resize(100, 30);
  EXPECT_TRUE(pane->wait_for([&](const Screen& s) {
    return streaming(100, 30, 28)(s) && term_row(s, 28).find(" | session:") != std::string::npos &&
           term_row(s, 28).find(" | surface:main") != std::string::npos;
  })) << why
      << "\n"
      << term_dump(pane->screen());
  gates[1].release();
  EXPECT_TRUE(pane->wait_for(streaming(100, 30, 36))) << why << "\n" << term_dump(pane->screen());
  resize(80, 24);
  EXPECT_TRUE(pane->wait_for(streaming(80, 24, 36))) << why << "\n" << term_dump(pane->screen());
  resize(80, 14);
  EXPECT_TRUE(pane->wait_for(streaming(80, 14, 36))) << why << "\n" << term_dump(pane->screen());

  // No word is on the screen twice, and the incomplete line's last row is right above the chrome.
  const auto each_word_at_most_once = [&](const Screen& s) {
    for (const auto& word : words) {
      if (term_count(s, word) > 1) return false;
    }
    return true;
  };
  const auto last_row_above_chrome = [&](const Screen& s, std::size_t rows, const std::string& last) {
    return s.size() <= rows && term_row(s, rows).empty() && term_row(s, rows - 2).find("running") == 0 &&
           term_row(s, rows - 3).empty() && term_row(s, rows - 4) == last;
  };
  // Too low for the line: all but its last row become final rows above it, at the width they had.
  resize(30, 12);
  const auto narrow = wrapped_words(words, 30);
  EXPECT_TRUE(pane->wait_for([&](const Screen& s) {
    if (!last_row_above_chrome(s, 12, narrow.back()) || !each_word_at_most_once(s)) return false;
    for (std::size_t i = 1; i < narrow.size() && i + 4 < 12; ++i) {
      if (term_row(s, 12 - 4 - i) != narrow[narrow.size() - 1 - i]) return false;
    }
    return true;
  })) << term_dump(pane->screen());
  // Taller again: what the terminal brings back of the rows above is its own affair; the rows the
  // low window showed are all there, once.
  const auto shown_when_low = [&](const Screen& s) {
    for (std::size_t i = 12; i < words.size(); ++i) {
      if (term_count(s, words[i]) != 1) return false;
    }
    return each_word_at_most_once(s);
  };
  resize(80, 24);
  EXPECT_TRUE(pane->wait_for([&](const Screen& s) {
    return last_row_above_chrome(s, 24, narrow.back()) && shown_when_low(s);
  })) << term_dump(pane->screen());

  // The line ends with the answer: its rows stay as they were drawn last, once.
  gates[2].release();
  ASSERT_TRUE(pane->wait_for([&](const Screen& s) {
    return term_row(s, 22).starts_with("idle | ") && shown_when_low(s) && term_count(s, narrow.back()) == 1;
  })) << term_dump(pane->screen());
  pane->key("C-c");
  ASSERT_TRUE(ended(*pane));
}

// At 80 columns an active goal leaves the bar's mode, turn and request figures in place: whole segments
// give way, none is cut inside a word.
TEST_F(ReplTerminal, AtEightyColumnsTheBarKeepsItsFiguresBesideAGoal) {
  server.push(test_support::streamed_text_answer("Working on it."));
  auto pane = start_with_chrome();
  term_submit(*pane, "/goal write the parser tests");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) {
    return term_shows(s, "Working on it.") && term_row(s, 22).starts_with("idle | ");
  })) << term_dump(pane->screen());
  const std::string bar = term_row(pane->screen(), 22);
  EXPECT_LE(bar.size(), 80u) << bar;
  EXPECT_NE(bar.find(" | mode=yolo | turn:1 req:1"), std::string::npos) << bar;
  EXPECT_TRUE(bar.ends_with(" | goal:active:write the parser tests")) << bar;
  // Every segment is one of the bar's whole segments.
  std::size_t at = 0;
  for (std::size_t next = 0; at != std::string::npos; at = next == std::string::npos ? next : next + 3) {
    next = bar.find(" | ", at);
    const std::string segment = bar.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const bool whole = segment == "idle" || segment == "mode=yolo" || segment.starts_with("turn:") ||
                       segment.starts_with("session:") || segment.starts_with("surface:") ||
                       segment.starts_with("goal:") || (segment.starts_with("ctx ") && segment.ends_with("msgs")) ||
                       (segment.starts_with("tools:") && segment.find(" todos ") != std::string::npos);
    EXPECT_TRUE(whole) << "'" << segment << "' in " << bar;
  }
  pane->key("C-c");
  ASSERT_TRUE(ended(*pane));
}

// "/new" while a turn runs: the row lets go of "/new" at once and shows what is typed while the turn
// ends; the next session starts with that line on its row, and Enter sends it there.
TEST_F(ReplTerminal, NewDuringATurnClearsTheRowAndKeepsWhatIsTypedNext) {
  AnswerGate release;
  server.push(Reply::stream(SseStream()
                                .role()
                                .text("Working")
                                .hold_until(release.released())
                                .text(" on it.")
                                .finish("stop")
                                .done()));
  server.push(test_support::streamed_text_answer("Fresh answer."));
  auto pane = start_with_chrome();
  term_submit(*pane, "long task");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return term_shows(s, "Working"); })) << term_dump(pane->screen());
  term_submit(*pane, "/new");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return term_row(s, 23) == kPlaceholder; }))
      << term_dump(pane->screen());
  pane->type("next question");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return term_row(s, 23) == "next question"; }))
      << term_dump(pane->screen());
  EXPECT_FALSE(term_shows(pane->screen(), "Starting new session.")) << term_dump(pane->screen());

  release.release();
  ASSERT_TRUE(pane->wait_for([](const Screen& s) {
    return term_shows(s, "Starting new session.") && term_row(s, 22).starts_with("idle | ") &&
           term_row(s, 22).find("turn:0 req:0") != std::string::npos && term_row(s, 23) == "next question";
  })) << term_dump(pane->screen());
  pane->key("Enter");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return term_shows(s, "Fresh answer."); }))
      << term_dump(pane->screen());
  // The line went to a new conversation.
  ASSERT_EQ(server.chat_requests().size(), 2u);
  EXPECT_EQ(user_messages(1), std::vector<std::string>{"next question"});
  term_submit(*pane, "/exit");
  ASSERT_TRUE(ended(*pane));
  EXPECT_EQ(rc(), "0\n");
}

// A bar too narrow for its tools figure keeps the goal's words as they were typed: the live figures
// are the bar's own, never digits inside the objective that look like them.
TEST_F(ReplTerminal, LiveFiguresNeverEditTheGoalsWords) {
  server.push(test_support::streamed_tool_call("bash", R"({"command":"true"})", "call_1"));
  auto asked_again = std::make_shared<std::atomic<bool>>(false);
  AnswerGate checked;
  server.push(Reply::stream(SseStream()
                                .role()
                                .hold_until([asked_again, released = checked.released()] {
                                  *asked_again = true;
                                  return released();
                                })
                                .text("Done.")
                                .finish("stop")
                                .done()));
  // The turn called a tool, so the goal asks for one more; that one only talks and the goal waits.
  server.push(test_support::streamed_text_answer("Nothing more."));
  auto pane = start_with_chrome();
  term_submit(*pane, "/goal keep tools:5 req:7 turn:3");
  // The command's result has been counted and the next request waits: the bar's figures moved on.
  ASSERT_TRUE(pane->wait_for([&](const Screen& s) {
    return asked_again->load() && term_row(s, 22).find("req:2") != std::string::npos;
  })) << term_dump(pane->screen());
  const std::string bar = term_row(pane->screen(), 22);
  EXPECT_TRUE(bar.starts_with("running | ")) << bar;
  EXPECT_NE(bar.find(" | turn:1 req:2"), std::string::npos) << bar;
  EXPECT_TRUE(bar.ends_with(" | goal:active:keep tools:5 req:7 turn:3")) << bar;
  checked.release();
  ASSERT_TRUE(pane->wait_for([](const Screen& s) {
    return term_shows(s, "Nothing more.") && term_row(s, 22).starts_with("idle | ");
  })) << term_dump(pane->screen());
  EXPECT_TRUE(term_row(pane->screen(), 22).ends_with(" | goal:active:keep tools:5 req:7 turn:3"))
      << term_dump(pane->screen());
  pane->key("C-c");
  ASSERT_TRUE(ended(*pane));
}

// TERM=dumb cannot address the cursor: the REPL takes lines and prints lines, as it does for a pipe,
// starting with the session line that only plain output has.
TEST_F(ReplTerminal, ADumbTerminalGetsLines) {
  server.push(test_support::streamed_text_answer("Plain answer."));
  before_repl = "export TERM=dumb\n";
  auto pane = start();
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return term_shows(s, " | model=test-model | type / for"); }))
      << term_dump(pane->screen());
  term_submit(*pane, "hello");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return term_shows(s, "Plain answer."); }))
      << term_dump(pane->screen());
  term_submit(*pane, "/exit");
  ASSERT_TRUE(ended(*pane)) << term_dump(pane->screen());
  EXPECT_EQ(rc(), "0\n");
  EXPECT_TRUE(term_shows(pane->screen(), "Goodbye.")) << term_dump(pane->screen());
  EXPECT_EQ(read_file(root.path() / "stty.after"), read_file(root.path() / "stty.before"));
}

}  // namespace
}  // namespace mirvak::e2e
