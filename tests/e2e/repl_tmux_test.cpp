// The REPL in a real terminal: tmux at 80 × 24 with the status line off, the test model server
// scripting the replies, HOME and XDG_RUNTIME_DIR in a private folder.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "support/answer_gate.hpp"
#include "support/build_paths.hpp"
#include "e2e/tmux_pane.hpp"
#include "support/closed_port.hpp"
#include "support/model_server.hpp"
#include "support/process_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::AnswerGate;
using test_support::Reply;
using test_support::SseStream;
using Screen = TmuxPane::Screen;

std::string row(const Screen& s, std::size_t one_based) {
  return one_based >= 1 && s.size() >= one_based ? s[one_based - 1] : "";
}

std::string dump(const Screen& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) out += std::to_string(i + 1) + "|" + s[i] + "\n";
  return out;
}

void submit(const TmuxPane& pane, const std::string& line) {
  pane.type(line);
  pane.key("Enter");
}

bool chrome_in_place(const Screen& s) {
  return s.size() <= 24 && row(s, 23).starts_with(">  Ask anything, type / for commands") && row(s, 24).empty() &&
         row(s, 22).find(" | turn:") != std::string::npos;
}

// In the scrolled region above the chrome.
bool shown_above(const Screen& s, const std::string& text) {
  for (std::size_t i = 1; i <= 21; ++i) {
    if (row(s, i).find(text) != std::string::npos) return true;
  }
  return false;
}

class ReplTmux : public ReplFixture {
 protected:
  void SetUp() override {
    ReplFixture::SetUp();
    // The exit status is written last, so its file tells that the terminal was checked after the REPL.
    root.write("repl.sh", "cd '" + workspace.string() + "'\n" + "export HOME='" + root.path().string() +
                              "' XDG_RUNTIME_DIR='" + run_dir.string() +
                              "' MIRVAK_TEST_NO_RETRY_WAIT=1\nunset MIRVAK_HOME\n"
                              "stty -a > ../stty.before\n'" +
                              std::string(MIRVAK_BINARY) +
                              "' 2> ../stderr.txt\nrc=$?\n"
                              "stty -a > ../stty.after\necho $rc > ../rc.tmp && mv ../rc.tmp ../rc\nexec sleep 120\n");
  }

  std::unique_ptr<TmuxPane> start(int columns = 80) {
    auto pane = std::make_unique<TmuxPane>(root.path(), root.path() / "repl.sh", columns);
    EXPECT_TRUE(pane->started()) << pane->start_output();
    EXPECT_TRUE(pane->wait_for(chrome_in_place)) << dump(pane->screen());
    return pane;
  }

  // Goodbye on screen, status 0, the terminal modes as they were, no raw-mode marker left.
  void expect_clean_exit(const TmuxPane& pane, const std::string& how) {
    ASSERT_TRUE(pane.wait_for([&](const Screen&) { return fs::exists(root.path() / "rc"); })) << how;
    const Screen s = pane.screen();
    bool goodbye = false;
    for (const auto& line : s) goodbye = goodbye || line.find("Goodbye.") != std::string::npos;
    EXPECT_TRUE(goodbye) << how << "\n" << dump(s);
    EXPECT_EQ(read_file(root.path() / "rc"), "0\n") << how << read_file(root.path() / "stderr.txt");
    EXPECT_EQ(read_file(root.path() / "stty.after"), read_file(root.path() / "stty.before")) << how;
    std::size_t markers = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(run_dir / "mirvak", ec)) markers += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(markers, 0u) << how;
  }
};

TEST_F(ReplTmux, ChromeStaysWhileATurnRunsAndItsReplyScrollsAbove) {
  auto pane = start();
  Screen s = pane->screen();
  EXPECT_TRUE(row(s, 22).starts_with("idle | ")) << dump(s);
  EXPECT_NE(row(s, 22).find("turn:0 req:0"), std::string::npos) << dump(s);

  // The reply waits until the bar has been seen running, however slowly the pane is polled.
  AnswerGate seen_running;
  server.push(Reply::stream(SseStream()
                                .role()
                                .hold_until(seen_running.released())
                                .text("The reply is here.")
                                .finish("stop")
                                .done()));
  submit(*pane, "hello");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) {
    return row(s, 22).starts_with("running | ") && row(s, 22).find("turn:1 req:1") != std::string::npos;
  })) << dump(pane->screen());
  seen_running.release();

  ASSERT_TRUE(pane->wait_for([](const Screen& s) {
    return row(s, 22).starts_with("idle | ") && chrome_in_place(s) && shown_above(s, "The reply is here.");
  })) << dump(pane->screen());
  EXPECT_EQ(server.chat_requests().size(), 1u);

  // A goal starts a turn toward it; the suffix names it. That turn only talks, so the goal then waits.
  server.push(Reply::stream(
      SseStream().role().pause(std::chrono::milliseconds(1500)).text("Working on it.").finish("stop").done()));
  submit(*pane, "/goal x");
  // The bar names the goal before its turn starts: the wait is for that turn's reply and end.
  EXPECT_TRUE(pane->wait_for([](const Screen& s) {
    return chrome_in_place(s) && row(s, 22).starts_with("idle | ") &&
           row(s, 22).find(" | goal:active") != std::string::npos && row(s, 22).find("turn:2 ") != std::string::npos &&
           shown_above(s, "Working on it.");
  })) << dump(pane->screen());
  EXPECT_EQ(server.chat_requests().size(), 2u);
  // Paused, it asks for no more turns; the next turn's bar names the new state.
  submit(*pane, "/goal pause");
  server.push(test_support::streamed_text_answer("Hello again."));
  submit(*pane, "hello again");
  EXPECT_TRUE(pane->wait_for([](const Screen& s) {
    return chrome_in_place(s) && row(s, 22).starts_with("idle | ") &&
           row(s, 22).find(" | goal:paused") != std::string::npos && row(s, 22).find("turn:3 ") != std::string::npos &&
           shown_above(s, "Hello again.");
  })) << dump(pane->screen());
  EXPECT_EQ(server.chat_requests().size(), 3u);

  submit(*pane, "/exit");
  expect_clean_exit(*pane, "/exit");
}

TEST_F(ReplTmux, EveryKeyThatLeavesRestoresTheTerminal) {
  struct Way {
    const char* name;
    std::function<void(const TmuxPane&)> leave;
  };
  const std::vector<Way> ways = {
      {"Ctrl-C", [](const TmuxPane& p) { p.key("C-c"); }},
      {"Ctrl-D on an empty line", [](const TmuxPane& p) { p.key("C-d"); }},
      {"/exit", [](const TmuxPane& p) { submit(p, "/exit"); }},
  };
  for (const auto& way : ways) {
    fs::remove(root.path() / "rc");
    auto pane = start();
    way.leave(*pane);
    expect_clean_exit(*pane, way.name);
  }
}

// Ctrl-C while a command runs stops that command and the REPL: the command's process group is ended, the
// model is not asked again, and the terminal is left as it was. The command would run for 300 s, so the
// Ctrl-C always finds it running, and the farewell within 120 s shows nobody waited for it.
TEST_F(ReplTmux, CtrlCDuringACommandStopsItAndTheRepl) {
  server.push(test_support::streamed_tool_call(
      "bash", R"({"command":"echo $$ > shell.pid; touch started; sleep 300; echo late > late.txt"})", "call_1"));
  server.push(test_support::streamed_text_answer("Never asked."));
  auto pane = start();
  submit(*pane, "run it");
  ASSERT_TRUE(pane->wait_for([&](const Screen&) { return fs::exists(workspace / "started"); })) << dump(pane->screen());
  pane->key("C-c");
  ASSERT_TRUE(pane->wait_for([&](const Screen&) { return fs::exists(root.path() / "rc"); }, std::chrono::seconds(120)))
      << dump(pane->screen());
  const Screen s = pane->screen();
  bool goodbye = false;
  for (const auto& line : s) goodbye = goodbye || line.find("Goodbye.") != std::string::npos;
  EXPECT_TRUE(goodbye) << dump(s);
  // The interrupted command's effect is unknown: the session is left for reconciliation, as `run` does.
  EXPECT_EQ(read_file(root.path() / "rc"), "1\n") << read_file(root.path() / "stderr.txt");
  EXPECT_NE(read_file(root.path() / "stderr.txt").find("requires explicit reconciliation"), std::string::npos);
  EXPECT_EQ(read_file(root.path() / "stty.after"), read_file(root.path() / "stty.before"));
  EXPECT_EQ(server.chat_requests().size(), 1u);
  const pid_t shell = static_cast<pid_t>(std::stol(read_file(workspace / "shell.pid")));
  EXPECT_TRUE(test_support::gone_within(shell, std::chrono::seconds(30)));
  EXPECT_FALSE(fs::exists(workspace / "late.txt"));
}

bool has_row(const Screen& s, const std::string& text) {
  for (const auto& line : s) {
    if (line == text) return true;
  }
  return false;
}

bool shows(const Screen& s, const std::string& text) {
  for (const auto& line : s) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// The user messages of a chat request, in order.
std::vector<std::string> user_messages_of(const test_support::RecordedRequest& request) {
  std::vector<std::string> out;
  if (!request.json) return out;
  for (const auto& m : (*request.json)["messages"]) {
    if (m["role"] == "user" && m["content"].is_string()) out.push_back(m["content"].get<std::string>());
  }
  return out;
}

// The screen after the REPL ended: its rows, no chrome left, the cursor on the row below the last
// transcript line.
void expect_chrome_gone(const TmuxPane& pane) {
  const Screen s = pane.screen();
  EXPECT_FALSE(shows(s, " | turn:")) << dump(s);
  EXPECT_FALSE(shows(s, ">  Ask anything")) << dump(s);
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!s[i].empty()) last = i + 1;
  }
  EXPECT_EQ(row(s, last), "Goodbye.") << dump(s);
  EXPECT_EQ(pane.cursor().first, static_cast<int>(last) + 1) << dump(s);
}

TEST_F(ReplTmux, AStreamedAnswerIsOnScreenAsItArrivesAndStaysAfterCtrlC) {
  // The server holds the answer after its first word until the screen showed that word, and again
  // after five words until the Ctrl-C, so what is on screen is known however slowly the pane is polled.
  AnswerGate first_seen;
  AnswerGate interrupted;
  SseStream stream;
  stream.role().text("alpha ").hold_until(first_seen.released());
  for (const char* word : {"bravo ", "charlie ", "delta ", "echo "}) stream.text(word);
  stream.hold_until(interrupted.released());
  for (const char* word : {"foxtrot ", "golf ", "hotel ", "india ", "juliet "}) stream.text(word);
  server.push(Reply::stream(stream.finish("stop").done()));
  auto pane = start();
  submit(*pane, "spell it");

  // The first word is there while the rest is still to come: nothing waits for the request's end.
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return shows(s, "alpha"); })) << dump(pane->screen());
  EXPECT_FALSE(shows(pane->screen(), "bravo")) << dump(pane->screen());
  first_seen.release();
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return shows(s, "alpha bravo charlie delta echo"); }))
      << dump(pane->screen());
  EXPECT_TRUE(chrome_in_place(pane->screen())) << dump(pane->screen());
  pane->key("C-c");
  ASSERT_TRUE(pane->wait_for([&](const Screen&) { return fs::exists(root.path() / "rc"); })) << dump(pane->screen());
  interrupted.release();
  // What was shown stays; what the model had not sent yet never comes.
  EXPECT_TRUE(shows(pane->screen(), "alpha bravo charlie delta echo")) << dump(pane->screen());
  EXPECT_FALSE(shows(pane->screen(), "foxtrot")) << dump(pane->screen());
  expect_chrome_gone(*pane);
}

// A goal that pauses itself after a failed turn reads paused on the bar as on its row; a goal the user
// pauses is the control.
TEST_F(ReplTmux, AGoalPausedByAFailedTurnReadsPausedOnTheBar) {
  auto pane = start();
  server.push(test_support::streamed_tool_call("bash", nlohmann::json{{"command", "true"}}.dump(), "call_1"));
  server.push(test_support::Reply::error(400, R"({"error":{"message":"the request is malformed"}})"));
  submit(*pane, "/goal keep the build green");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return shows(s, "[goal] paused: its turn failed"); }))
      << dump(pane->screen());
  EXPECT_TRUE(pane->wait_for([](const Screen& s) {
    return chrome_in_place(s) && row(s, 22).find(" | goal:paused:keep the build green") != std::string::npos;
  })) << dump(pane->screen());
}

TEST_F(ReplTmux, CommandRepliesShowAtOnceOnRowsOfTheirOwn) {
  auto pane = start();
  submit(*pane, "/goal");
  EXPECT_TRUE(pane->wait_for([](const Screen& s) { return has_row(s, "[goal] none"); })) << dump(pane->screen());

  // An active goal starts a turn toward it; a turn that only talks leaves the goal waiting.
  server.push(test_support::streamed_text_answer("On it."));
  submit(*pane, "/goal write tests");
  EXPECT_TRUE(pane->wait_for([](const Screen& s) {
    return chrome_in_place(s) && row(s, 22).starts_with("idle | ") &&
           row(s, 22).find(" | goal:active:write tests") != std::string::npos;
  })) << dump(pane->screen());
  submit(*pane, "/goal pause");
  EXPECT_TRUE(pane->wait_for([](const Screen& s) {
    return row(s, 22).find(" | goal:paused:write tests") != std::string::npos;
  })) << dump(pane->screen());

  test_support::Completion side;
  side.content = "2 + 2 = 4.";
  server.push(Reply::completion(side));
  submit(*pane, "/side 2+2?");
  EXPECT_TRUE(pane->wait_for([](const Screen& s) {
    return has_row(s, "[side] 2 + 2 = 4.") && row(s, 22).find(" | surface:side") != std::string::npos;
  })) << dump(pane->screen());
  submit(*pane, "/main");
  EXPECT_TRUE(pane->wait_for([](const Screen& s) {
    // The main surface is what input goes to unless the bar says otherwise.
    return has_row(s, "[main] selected") && row(s, 22).find(" | surface:side") == std::string::npos;
  })) << dump(pane->screen());
  submit(*pane, "/side close");
  EXPECT_TRUE(pane->wait_for([](const Screen& s) { return has_row(s, "[side] closed; main selected"); }))
      << dump(pane->screen());

  // A command the REPL does not have is answered here and never reaches the model; so is a slash alone.
  const std::size_t asked = server.chat_requests().size();
  submit(*pane, "/foo bar");
  submit(*pane, "/exti");
  submit(*pane, "/");
  EXPECT_TRUE(pane->wait_for([](const Screen& s) {
    return has_row(s, "unknown command /foo; /help lists them") &&
           has_row(s, "unknown command /exti; /help lists them") && has_row(s, "unknown command /; /help lists them");
  })) << dump(pane->screen());
  EXPECT_TRUE(chrome_in_place(pane->screen())) << dump(pane->screen());
  submit(*pane, "/exit");
  expect_clean_exit(*pane, "/exit");
  EXPECT_EQ(server.chat_requests().size(), asked);
  expect_chrome_gone(*pane);
}

TEST_F(ReplTmux, FiguresNameTheTurnItsRequestsAndItsTime) {
  server.push(Reply::stream(SseStream()
                                .role()
                                .text("Thinking it over.")
                                .pause(std::chrono::seconds(3))
                                .text(" Done.")
                                .finish("stop")
                                .done()));
  auto pane = start();
  submit(*pane, "take your time");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return shows(s, "turn 1 end"); })) << dump(pane->screen());
  const Screen s = pane->screen();
  std::string end_row;
  for (const auto& line : s) {
    if (line.starts_with("turn 1 end")) end_row = line;
  }
  // "turn 1 end  end=HH:MM:SS  3.0s ...": the turn's own time, at least the model's pause.
  const auto seconds_at = end_row.find("s  ", end_row.find("end=") + 13);
  ASSERT_NE(seconds_at, std::string::npos) << end_row;
  const auto start_at = end_row.rfind("  ", seconds_at) + 2;
  const double seconds = std::stod(end_row.substr(start_at, seconds_at - start_at));
  EXPECT_GE(seconds, 3.0) << end_row;
  EXPECT_LT(seconds, 30.0) << end_row;
  EXPECT_TRUE(pane->wait_for([](const Screen& s) {
    return row(s, 22).starts_with("idle | ") && row(s, 22).find("turn:1 req:1") != std::string::npos;
  })) << dump(pane->screen());
  submit(*pane, "/exit");
  expect_clean_exit(*pane, "/exit");
}

TEST_F(ReplTmux, ServerErrorsShowTheServersOwnMessageWhenTheTurnEnds) {
  server.push(
      Reply::body(404, R"({"error":{"message":"model 'x' not found, try pulling it first"}})", "application/json"));
  auto pane = start();
  submit(*pane, "first");
  EXPECT_TRUE(pane->wait_for([](const Screen& s) {
    return shows(s, "server message: model 'x' not found, try pulling it first") && row(s, 22).starts_with("idle | ");
  })) << dump(pane->screen());
  EXPECT_FALSE(shows(pane->screen(), "class=")) << dump(pane->screen());

  // A transient failure says why from its first attempt on.
  server.push(std::vector<Reply>(3, Reply::error(500, "upstream exploded\nat frame 1")));
  submit(*pane, "second");
  EXPECT_TRUE(pane->wait_for([](const Screen& s) {
    return shows(s, "request 1 llm failed  transient: status 500") && shows(s, "server message: upstream exploded");
  })) << dump(pane->screen());
  submit(*pane, "/exit");
  ASSERT_TRUE(pane->wait_for([&](const Screen&) { return fs::exists(root.path() / "rc"); }));
}

TEST_F(ReplTmux, ARefusedConnectionSaysSoFromTheFirstAttempt) {
  test_support::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  root.write(".mirvak/config.toml",
             "[providers.local]\nmodel = \"vendor/test-model\"\nbase_url = \"" + closed.base_url() + "\"\n", 0600);
  auto pane = start();
  submit(*pane, "hello");
  EXPECT_TRUE(pane->wait_for([](const Screen& s) { return shows(s, "request 1 llm failed  transient: "); }))
      << dump(pane->screen());
  const Screen s = pane->screen();
  EXPECT_FALSE(shows(s, "class=")) << dump(s);
  submit(*pane, "/exit");
  ASSERT_TRUE(pane->wait_for([&](const Screen&) { return fs::exists(root.path() / "rc"); }));
}

// Long command outputs fill the context until requests leave older messages out: the bar's figure
// counts what the last request really left out of the session's messages.
TEST_F(ReplTmux, TheDroppedFigureCountsWhatTheRequestLeftOut) {
  const std::string command = "head -c 30000 /dev/zero | tr '\\0' x";
  for (int i = 0; i < 14; ++i) {
    server.push(test_support::streamed_tool_call("bash", nlohmann::json{{"command", command}}.dump(),
                                                 "call_" + std::to_string(i)));
  }
  server.push(test_support::streamed_text_answer("The context is full."));
  // Wide enough for the whole bar.
  auto pane = start(200);
  submit(*pane, "fill the context");
  ASSERT_TRUE(pane->wait_for(
      [](const Screen& s) {
        return row(s, 22).starts_with("idle | ") && row(s, 22).find("turn:1 req:15") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << dump(pane->screen());
  const std::string bar = row(pane->screen(), 22);
  const auto msgs_end = bar.find("msgs / dropped ");
  ASSERT_NE(msgs_end, std::string::npos) << bar;
  const auto msgs_at = bar.rfind(' ', msgs_end) + 1;
  const std::size_t messages = std::stoul(bar.substr(msgs_at, msgs_end - msgs_at));
  const std::size_t dropped = std::stoul(bar.substr(msgs_end + std::string("msgs / dropped ").size()));
  // The last request was sent before the final answer joined the history; the system messages it
  // carries are not the session's.
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 15u);
  std::size_t from_history = 0;
  for (const auto& m : (*sent.back().json)["messages"]) from_history += m["role"] == "system" ? 0 : 1;
  ASSERT_LT(from_history, messages - 1) << bar;
  EXPECT_EQ(dropped, messages - 1 - from_history) << bar;
  submit(*pane, "/exit");
  expect_clean_exit(*pane, "/exit");
}

TEST_F(ReplTmux, ACommandThatFailedShowsItsExitStatus) {
  server.push(test_support::tool_call_then_answer("bash", R"({"command":"ls /nonexistent-dir"})", "It is not there."));
  auto pane = start();
  submit(*pane, "look");
  EXPECT_TRUE(pane->wait_for([](const Screen& s) { return shows(s, "tool <- bash exit 2") && shows(s, "turn 1 end"); }))
      << dump(pane->screen());
  submit(*pane, "/exit");
  expect_clean_exit(*pane, "/exit");
  expect_chrome_gone(*pane);
}

// A pasted log longer than a prompt is sent whole: the row that says so comes once, as it is sent,
// with its length and what the model sees of it.
TEST_F(ReplTmux, APasteLongerThanAPromptSaysWhatTheModelSeesOfIt) {
  std::string log;
  for (int i = 0; log.size() <= 20000; ++i) log += "line " + std::to_string(i) + ": the build step finished\n";
  root.write("log.txt", log);
  server.push(test_support::streamed_text_answer("Read the log."));
  auto pane = start(200);
  ASSERT_TRUE(pane->paste_file(root.path() / "log.txt"));
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return shows(s, "the build step finished\xE2\x86\xB5"); }))
      << dump(pane->screen());
  pane->key("Enter");
  const std::string notice = "[mirvak] this prompt is " + std::to_string(log.size()) +
                             " bytes, more than the 16384 sent whole: the model sees its first and last 4096 bytes "
                             "and a reference to the rest, which is kept with the session";
  ASSERT_TRUE(pane->wait_for([&](const Screen& s) { return shows(s, "Read the log.") && has_row(s, notice); }))
      << dump(pane->screen());
  std::size_t rows = 0;
  for (const auto& line : pane->screen()) rows += line == notice ? 1 : 0;
  EXPECT_EQ(rows, 1u) << dump(pane->screen());
  // What the model was sent: the text's ends and the reference to the whole.
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  const auto users = user_messages_of(sent[0]);
  ASSERT_EQ(users.size(), 1u);
  const auto projection = nlohmann::json::parse(users[0]);
  EXPECT_EQ(projection["kind"], "content_blob_projection");
  EXPECT_EQ(projection["blob"]["bytes"], log.size());
  submit(*pane, "/exit");
  expect_clean_exit(*pane, "/exit");
}

// While an answer streams, what the user types is answered at once, each reply on rows of its own,
// and the answer's incomplete line moves below them whole and ends there: a steer, a goal, a side
// question and its answer, a command the REPL lacks and the help.
TEST_F(ReplTmux, RepliesDuringAStreamedAnswerComeAtOnceAndTheAnswerStaysWhole) {
  AnswerGate answer;
  server.push(Reply::stream(SseStream()
                                .role()
                                .text("Working through the parser ")
                                .hold_until(answer.released())
                                .text("and the tests.")
                                .finish("stop")
                                .done()));
  test_support::Completion side;
  side.content = "2 + 2 = 4.";
  server.push(Reply::completion(side));
  server.push(test_support::streamed_text_answer("Checked the tests too."));
  server.push(test_support::streamed_text_answer("The goal is in hand."));
  auto pane = start(120);
  submit(*pane, "fix the parser");
  // The answer's incomplete line stays on the row right above the empty one over the chrome.
  const auto answer_line_in_place = [](const Screen& s) {
    std::size_t copies = 0;
    for (const auto& line : s) copies += line.find("Working through the parser") != std::string::npos ? 1 : 0;
    return row(s, 20) == "Working through the parser" && copies == 1 && chrome_in_place(s);
  };
  ASSERT_TRUE(pane->wait_for(answer_line_in_place)) << dump(pane->screen());

  struct Typed {
    std::string line;
    std::vector<std::string> rows;
  };
  const std::vector<Typed> typed = {
      {"also check the tests", {"turn 1 steer  user -> also check the tests"}},
      {"/goal make the cli print JSON output", {"[goal] active \u00B7 make the cli print JSON output"}},
      {"/side what is 2+2?", {"[side] user -> what is 2+2?", "[side] 2 + 2 = 4."}},
      {"/foo", {"unknown command /foo; /help lists them"}},
      {"/help", {"Available commands:", "  /exit              exit the REPL"}},
  };
  for (const auto& t : typed) {
    submit(*pane, t.line);
    EXPECT_TRUE(pane->wait_for([&](const Screen& s) {
      for (const auto& expected : t.rows) {
        bool found = false;
        for (const auto& line : s) found = found || line.starts_with(expected);
        if (!found) return false;
      }
      return answer_line_in_place(s);
    })) << t.line << "\n"
        << dump(pane->screen());
  }

  answer.release();
  ASSERT_TRUE(pane->wait_for([](const Screen& s) {
    return has_row(s, "Working through the parser and the tests.") && shows(s, "The goal is in hand.") &&
           row(s, 22).starts_with("idle | ");
  })) << dump(pane->screen());
  submit(*pane, "/exit");
  expect_clean_exit(*pane, "/exit");
}

// "/new" or "/exit" while a turn runs is acknowledged at once: what happens once the turn ends, and
// that Ctrl-C ends it now. A line entered meanwhile is never lost in silence: after "/new" it is kept
// and sent in the new session; after "/exit" the REPL says Enter was not taken and names the line as not
// sent, once, and takes it off the prompt row, so that words typed next are not joined to it.
TEST_F(ReplTmux, NewOrExitDuringATurnIsAcknowledgedAndALineEnteredMeanwhileIsKept) {
  struct Way {
    std::string command;
    std::string acknowledged;
    std::string entered;
    bool new_session;
  };
  const std::vector<Way> ways = {
      {"/new", "[mirvak] /new taken: a new session starts once the running turn ends; Ctrl-C stops it now",
       "[mirvak] kept for the new session, sent when it starts: next question", true},
      {"/exit", "[mirvak] /exit taken: mirvak ends once the running turn ends; Ctrl-C stops it now",
       "[mirvak] Enter not taken: mirvak is ending; Ctrl-C ends it now", false},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.command);
    fs::remove(root.path() / "rc");
    fs::remove_all(home / "sessions");
    AnswerGate turn;
    server.push(Reply::stream(
        SseStream().role().text("Working").hold_until(turn.released()).text(" on it.").finish("stop").done()));
    if (way.new_session) server.push(test_support::streamed_text_answer("Fresh answer."));
    const std::size_t asked = server.chat_requests().size();
    auto pane = start(120);
    submit(*pane, "long task");
    ASSERT_TRUE(pane->wait_for([](const Screen& s) { return shows(s, "Working"); })) << dump(pane->screen());
    submit(*pane, way.command);
    ASSERT_TRUE(pane->wait_for([&](const Screen& s) { return has_row(s, way.acknowledged); })) << dump(pane->screen());
    submit(*pane, "next question");
    ASSERT_TRUE(pane->wait_for([&](const Screen& s) {
      return has_row(s, way.entered) && (way.new_session || has_row(s, "[mirvak] not sent: next question")) &&
             row(s, 23) == ">  Ask anything, type / for commands";
    })) << dump(pane->screen());
    EXPECT_EQ(server.chat_requests().size(), asked + 1);
    if (!way.new_session) {
      // Typed after the refused line and never entered: named at the end on its own.
      pane->type("other words");
      ASSERT_TRUE(pane->wait_for([](const Screen& s) { return row(s, 23) == "other words"; })) << dump(pane->screen());
    }

    turn.release();
    if (way.new_session) {
      // No Enter more: the kept line goes to the new session as it starts.
      ASSERT_TRUE(pane->wait_for([](const Screen& s) {
        return shows(s, "Starting new session.") && shows(s, "Fresh answer.") && row(s, 22).starts_with("idle | ");
      })) << dump(pane->screen());
      const auto sent = server.chat_requests();
      ASSERT_EQ(sent.size(), asked + 2);
      EXPECT_EQ(user_messages_of(sent.back()), std::vector<std::string>{"next question"});
      submit(*pane, "/exit");
    }
    expect_clean_exit(*pane, way.command);
    EXPECT_EQ(server.chat_requests().size(), asked + (way.new_session ? 2 : 1));
    if (!way.new_session) {
      // Said once, after the turn's rows and before the farewell.
      const Screen s = pane->screen();
      std::size_t said = 0;
      std::size_t said_at = 0;
      std::size_t goodbye_at = 0;
      for (std::size_t i = 1; i <= s.size(); ++i) {
        if (row(s, i) == "[mirvak] not sent: next question") {
          ++said;
          said_at = i;
        }
        if (row(s, i) == "Goodbye.") goodbye_at = i;
      }
      EXPECT_EQ(said, 1u) << dump(s);
      EXPECT_TRUE(said_at > 0 && said_at < goodbye_at) << dump(s);
      EXPECT_TRUE(has_row(s, "[mirvak] not sent: other words")) << dump(s);
    }
  }
}

// A side question's answer is on its way: the bar says so, not idle, until the answer is shown.
TEST_F(ReplTmux, TheBarShowsASideAnswerOnItsWay) {
  auto pane = start();
  AnswerGate answer;
  test_support::Completion side;
  side.content = "About four.";
  server.push(Reply::completion(side).held_until(answer.released()));
  submit(*pane, "/side how far is it?");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) {
    return row(s, 22).starts_with("side answer | ") && row(s, 22).find(" | surface:side") != std::string::npos &&
           has_row(s, "[side] user -> how far is it?");
  })) << dump(pane->screen());
  answer.release();
  ASSERT_TRUE(pane->wait_for([](const Screen& s) {
    return has_row(s, "[side] About four.") && row(s, 22).starts_with("idle | ");
  })) << dump(pane->screen());

  // A failed answer ends the wait too.
  AnswerGate failing;
  server.push(Reply::error(400, R"({"error":{"message":"no side today"}})").held_until(failing.released()));
  submit(*pane, "and back?");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) { return row(s, 22).starts_with("side answer | "); }))
      << dump(pane->screen());
  failing.release();
  ASSERT_TRUE(pane->wait_for([](const Screen& s) {
    return shows(s, "[side] failed: ") && row(s, 22).starts_with("idle | ");
  })) << dump(pane->screen());
  submit(*pane, "/exit");
  expect_clean_exit(*pane, "/exit");
}

// A stream the server drops mid-answer is retried, and the retry writes the answer from its start:
// a row says so below the cut copy, so the screen never shows the same beginning twice unmarked.
TEST_F(ReplTmux, ARetriedAnswerSaysTheCutCopyRestarts) {
  server.push(Reply::stream(SseStream().role().text("The plan has ").text("three parts: ").drop()));
  server.push(test_support::streamed_text_answer("The plan has three parts: read, write, test."));
  auto pane = start();
  submit(*pane, "what is the plan?");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) {
    return shows(s, "The plan has three parts: read, write, test.") && row(s, 22).starts_with("idle | ");
  })) << dump(pane->screen());
  const Screen s = pane->screen();
  std::vector<std::size_t> copies;
  std::size_t marked = 0;
  for (std::size_t i = 1; i <= 21; ++i) {
    if (row(s, i).starts_with("The plan has three parts:")) copies.push_back(i);
    if (row(s, i) == "answer cut off above; the retry writes it again from its start") marked = i;
  }
  ASSERT_EQ(copies.size(), 2u) << dump(s);
  EXPECT_TRUE(copies[0] < marked && marked < copies[1]) << dump(s);
  EXPECT_EQ(server.chat_requests().size(), 2u);

  // A retry of a request that showed nothing has nothing to mark.
  server.push(Reply::error(500, "busy"));
  server.push(test_support::streamed_text_answer("Second answer."));
  submit(*pane, "again");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) {
    return shows(s, "Second answer.") && row(s, 22).starts_with("idle | ");
  })) << dump(pane->screen());
  std::size_t marks = 0;
  for (const auto& line : pane->screen())
    marks += line == "answer cut off above; the retry writes it again from its start";
  EXPECT_EQ(marks, 1u) << dump(pane->screen());
  submit(*pane, "/exit");
  expect_clean_exit(*pane, "/exit");
}

// A line typed right after "/main" belongs to the main conversation, however soon it follows: both
// lines go to the REPL in one write, so the second is routed while "/main" may still wait for the
// runtime. Tried a few times over.
TEST_F(ReplTmux, ALineTypedRightAfterMainGoesToTheMainConversation) {
  auto pane = start(120);
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    const std::string n = std::to_string(i);
    test_support::Completion side;
    side.content = "Side answer " + n + ".";
    server.push(Reply::completion(side));
    submit(*pane, "/side question " + n + "?");
    ASSERT_TRUE(pane->wait_for([&](const Screen& s) {
      return has_row(s, "[side] Side answer " + n + ".") && row(s, 22).find(" | surface:side") != std::string::npos;
    })) << dump(pane->screen());
    server.push(test_support::streamed_text_answer("Main answer " + n + "."));
    pane->type("/main\rwhat next " + n + "?\r");
    ASSERT_TRUE(pane->wait_for([&](const Screen& s) {
      return shows(s, "Main answer " + n + ".") && row(s, 22).starts_with("idle | ");
    })) << dump(pane->screen());
    EXPECT_FALSE(shows(pane->screen(), "no selected side chat")) << dump(pane->screen());
    const auto users = user_messages_of(server.chat_requests().back());
    ASSERT_FALSE(users.empty());
    EXPECT_EQ(users.back(), "what next " + n + "?");
  }
  submit(*pane, "/exit");
  expect_clean_exit(*pane, "/exit");
}

// The notices of a resumed session's start stay on the screen above the chrome while the first turn
// writes its rows below them, however many blank rows the screen had when the REPL started.
TEST_F(ReplTmux, TheStartNoticesStayOnTheScreenWhileTheFirstTurnRuns) {
  // A session left with its side chat selected, so the start has two notices.
  {
    test_support::Completion side;
    side.content = "A side answer.";
    server.push(Reply::completion(side));
    ProgramOptions opts;
    opts.cwd = workspace.string();
    opts.stdin_text = "/side a quick question\n";
    opts.env_overrides = {{"HOME", root.path().string()}, {"XDG_RUNTIME_DIR", run_dir.string()}};
    opts.env_removed = {"MIRVAK_HOME"};
    auto first = run_program({}, opts);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_NE(first.out.find("[side] A side answer."), std::string::npos) << first.out;
  }
  const std::string resumed = "[mirvak] resumed latest session";
  const std::string selected = "[mirvak] the side chat is selected";
  // Standard error on the terminal too, as a user starts it.
  root.write("tty.sh", "cd '" + workspace.string() + "'\nexport HOME='" + root.path().string() +
                           "' XDG_RUNTIME_DIR='" + run_dir.string() + "'\nunset MIRVAK_HOME\n" +
                           "stty -a > ../stty.before\n'" + std::string(MIRVAK_BINARY) +
                           "'\nrc=$?\nstty -a > ../stty.after\necho $rc > ../rc.tmp && mv ../rc.tmp ../rc\n"
                           "exec sleep 120\n");
  auto pane = std::make_unique<TmuxPane>(root.path(), root.path() / "tty.sh", 80);
  ASSERT_TRUE(pane->started()) << pane->start_output();
  ASSERT_TRUE(pane->wait_for(chrome_in_place)) << dump(pane->screen());
  ASSERT_TRUE(pane->wait_for([&](const Screen& s) { return shown_above(s, resumed) && shown_above(s, selected); }))
      << dump(pane->screen());
  server.push(test_support::streamed_text_answer("Back on the main conversation."));
  submit(*pane, "/main");
  submit(*pane, "where were we?");
  ASSERT_TRUE(pane->wait_for([](const Screen& s) {
    return shown_above(s, "Back on the main conversation.") && shown_above(s, "turn 1 end") &&
           row(s, 22).starts_with("idle | ");
  })) << dump(pane->screen());
  const Screen s = pane->screen();
  EXPECT_TRUE(shown_above(s, resumed)) << dump(s);
  EXPECT_TRUE(shown_above(s, selected)) << dump(s);
  submit(*pane, "/exit");
  expect_clean_exit(*pane, "/exit");
}

}  // namespace
}  // namespace mirvak::e2e
