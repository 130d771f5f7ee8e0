// Every line the REPL reads goes one way, in the order typed, and is shown once for what it became: lines
// typed while turns run reach the model, a steer whose turn ended first goes on as a prompt, a workflow
// request waits for the turn before it and is never written into it, and a stop names every line it
// leaves. Input piped.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "support/model_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Reply;
using test_support::SseStream;

class ReplLineOrder : public ReplFixture {
 protected:
  // The user messages of chat request `i` whose content is one of `typed`, in the order sent.
  std::vector<std::string> typed_lines_sent(std::size_t i, const std::vector<std::string>& typed) const {
    std::vector<std::string> seen;
    for (const auto& message : sent_messages(i)) {
      if (message.value("role", "") != "user" || !message.contains("content") || !message["content"].is_string())
        continue;
      const std::string content = message["content"].get<std::string>();
      if (std::find(typed.begin(), typed.end(), content) != typed.end()) seen.push_back(content);
    }
    return seen;
  }

  // Whether any chat request so far carries `text` in one of its messages.
  bool any_request_carries(std::string_view text) const {
    const auto sent = server.chat_requests();
    for (std::size_t i = 0; i < sent.size(); ++i) {
      if (sent[i].json && sent[i].json->dump().find(text) != std::string::npos) return true;
    }
    return false;
  }

  // Whether the journal of the one session in the home holds `needle`.
  std::function<bool()> journal_has(std::string needle) const {
    return [this, needle] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(home / "sessions", ec)) {
        if (read_file(entry.path() / "journal.jsonl").find(needle) != std::string::npos) return true;
      }
      return false;
    };
  }

  static std::size_t count_of(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
  }
};

// Two hundred lines, the first a prompt and each next one 50 ms after the one before (as a fast typist
// or a paste sent line by line), or all piped at once (the control): every one reaches the model, in
// order, whether it steered a running turn or became a prompt of its own, and none is named unsent.
TEST_F(ReplLineOrder, LinesTypedWhileTurnsRunAllReachTheModelInOrder) {
  constexpr int kLines = 200;
  std::vector<std::string> typed;
  for (int i = 1; i <= kLines; ++i) typed.push_back("line " + std::to_string(i));
  for (const bool paced : {true, false}) {
    SCOPED_TRACE(paced ? "paced" : "at once");
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    // More answers than requests can be made: one per line and one per applied steer.
    for (int i = 0; i < 2 * kLines + 8; ++i) server.push(test_support::streamed_text_answer("Noted."));
    ProgramOptions opts;
    // Two hundred turns: the sanitizer build on a busy machine takes minutes.
    opts.timeout_seconds = 400;
    std::string input = typed.front() + "\n";
    if (paced) {
      const auto start = std::make_shared<std::chrono::steady_clock::time_point>();
      const auto started = std::make_shared<std::atomic<bool>>(false);
      for (int i = 1; i < kLines; ++i) {
        opts.stdin_later.emplace_back(
            [this, base, start, started, i] {
              // Paced from the first request on: the lines come while turns run.
              if (!started->load()) {
                if (server.chat_requests().size() <= base) return false;
                *start = std::chrono::steady_clock::now();
                started->store(true);
              }
              return std::chrono::steady_clock::now() >= *start + (i - 1) * 50ms;
            },
            typed[static_cast<std::size_t>(i)] + "\n");
      }
    } else {
      for (int i = 1; i < kLines; ++i) input += typed[static_cast<std::size_t>(i)] + "\n";
    }
    auto r = line_repl(input, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("not sent"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("not sent"), std::string::npos) << r.out;
    const std::size_t requests = server.chat_requests().size();
    ASSERT_GT(requests, base) << r.out << r.err;
    // The last request holds the whole conversation: every line, once, in the order typed.
    EXPECT_EQ(typed_lines_sent(requests - 1, typed), typed) << r.out;
    // Nothing was interrupted: no turn resumes a steer on its own.
    EXPECT_FALSE(any_request_carries("<steer_recovery>")) << r.out;
    EXPECT_EQ(r.out.find("resumes the steer"), std::string::npos) << r.out;
  }
}

// A "/steer" typed right behind a prompt, before that prompt's turn has started, steers that turn once
// it runs: it is never turned away for want of a turn. A "/steer" with no prompt before it (the
// control) is.
TEST_F(ReplLineOrder, ASteerTypedRightBehindAPromptSteersThatPromptsTurn) {
  {
    const std::size_t base = server.chat_requests().size();
    ProgramOptions opts;
    opts.timeout_seconds = 30;
    const auto shown = shown_of(opts);
    // The turn's answer waits until the steer was taken, or turned away.
    server.push(Reply::stream(SseStream()
                                  .role()
                                  .text("The plan.")
                                  .hold_until([accepted = journal_has("\"turn_steer_accepted\""), shown] {
                                    return accepted() || shown->has("[steer]");
                                  })
                                  .finish("stop")
                                  .done()));
    server.push(test_support::streamed_text_answer("With the risks."));
    auto r = line_repl("plan the release\n/steer mention the risks\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("no active turn to steer"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("turn 1 steer  user -> mention the risks"), std::string::npos) << r.out;
    ASSERT_EQ(server.chat_requests().size(), base + 2) << r.out;
    EXPECT_EQ(typed_lines_sent(base + 1, {"plan the release", "mention the risks"}),
              (std::vector<std::string>{"plan the release", "mention the risks"}));
  }
  fs::remove_all(home / "sessions");
  const std::size_t base = server.chat_requests().size();
  auto r = line_repl("/steer mention the risks\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[steer] no active turn to steer"), std::string::npos) << r.out;
  EXPECT_EQ(server.chat_requests().size(), base);
}

// A conversation command is read as the command it names before anything else looks at it: the
// workflow markers in its text never run a workflow. The same markers in a plain line (the control) do.
TEST_F(ReplLineOrder, AConversationCommandIsWhatItNamesWhateverItsTextHolds) {
  struct Case {
    std::string line;
    std::string shown;  // what the command shows
  };
  const std::vector<Case> cases = {
      {"/side what would @workflow:missing-flow @task:REQ-1 change?",
       "[side] user -> what would @workflow:missing-flow @task:REQ-1 change?"},
      {"/goal finish @workflow:missing-flow @task:REQ-2 soon", "finish @workflow:missing-flow @task:REQ-2 soon"},
      {"/steer mention @workflow:missing-flow @task:REQ-3", "[steer] no active turn to steer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fs::remove_all(home / "sessions");
    server.push_unstreamed(test_support::text_answer("It would not."));
    auto r = line_repl(c.line + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("workflow"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("workflow run"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.shown), std::string::npos) << r.out;
  }
  fs::remove_all(home / "sessions");
  auto r = line_repl("@workflow:missing-flow @task:REQ-4 change it\n");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_NE(r.err.find("workflow execution failed: workflow IR not found"), std::string::npos) << r.err;
}

// A workflow request typed while a turn runs, or piped right behind the turn's prompt, waits for that
// turn: it is never written into it (as a steer, or as a side question with the side chat selected), and
// is taken up once the turn has ended. A plain line typed while the turn runs (the control) steers it.
TEST_F(ReplLineOrder, AWorkflowRequestWaitsForTheTurnBeforeItAndIsNeverWrittenIntoIt) {
  const std::string request = "@workflow:missing-flow @task:REQ-7 write the notes";
  struct Case {
    std::string name;
    std::string first;       // piped at the start
    std::string during;      // typed once the turn's request is seen
    bool workflow;           // `during` (or the piped second line) is the workflow request
  };
  const std::vector<Case> cases = {
      {"typed during the turn", "plan the release\n", request + "\n", true},
      {"piped behind the prompt", "plan the release\n" + request + "\n", "", true},
      {"a plain line (control)", "plan the release\n", "make it shorter\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    ProgramOptions opts;
    const auto shown = shown_of(opts);
    const std::string typed = c.during.empty() ? request : c.during.substr(0, c.during.size() - 1);
    // The turn's answer comes once the line typed during it has been read and shown. Held before its
    // text: plain output writes an answer's line up to its last blank, and a row shown while "plan."
    // waits would come between the two words.
    server.push(Reply::stream(SseStream()
                                  .role()
                                  .hold_until([shown, typed] { return shown->has("user -> " + typed); })
                                  .text("The plan.")
                                  .finish("stop")
                                  .done()));
    if (!c.workflow) server.push(test_support::streamed_text_answer("Shorter."));
    if (!c.during.empty()) {
      opts.stdin_later = {{[this, base] { return server.chat_requests().size() > base; }, c.during}};
    }
    auto r = line_repl(c.first, opts);
    // A workflow request that did not complete ends the REPL with status 1.
    EXPECT_EQ(r.exit_code, c.workflow ? 1 : 0) << r.err;
    if (!c.workflow) {
      EXPECT_NE(r.out.find("turn 1 steer  user -> make it shorter"), std::string::npos) << r.out;
      EXPECT_TRUE(any_request_carries("make it shorter"));
      continue;
    }
    // Never sent to the model, neither as a steer nor as a prompt or a side question.
    EXPECT_FALSE(any_request_carries("@workflow:missing-flow")) << r.out;
    EXPECT_EQ(r.out.find("steer  user -> @workflow"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[side] user -> @workflow"), std::string::npos) << r.out;
    EXPECT_EQ(server.chat_requests().size(), base + 1) << r.out << r.err;
    // Taken up after the turn: shown as queued behind it, then run (and refused, as the workflow does
    // not exist) once the turn's answer is there.
    EXPECT_NE(r.out.find("queued  user -> " + request), std::string::npos) << r.out;
    const auto answered = r.out.find("The plan.");
    const auto ran = r.out.find("workflow run  user -> " + request);
    ASSERT_NE(answered, std::string::npos) << r.out;
    if (ran != std::string::npos) {
      EXPECT_LT(answered, ran) << r.out;
    }
    EXPECT_EQ(r.out.find("queued after the workflow run"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("workflow execution failed: workflow IR not found"), std::string::npos) << r.err;
  }
  // With the side chat selected the request is no side question either.
  fs::remove_all(home / "sessions");
  const std::size_t before = server.chat_requests().size();
  auto r = line_repl("/side\n" + request + "\n");
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(server.chat_requests().size(), before) << r.out;
  EXPECT_EQ(r.out.find("[side] user -> @workflow"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("workflow execution failed: workflow IR not found"), std::string::npos) << r.err;
}

// Piped prompts with no workflow anywhere: each is shown once, in order, never as held after a workflow
// run; "/new" is never shown as its control text; and a side question piped behind them is asked once the
// prompts before it have started, not before.
TEST_F(ReplLineOrder, PipedLinesAreShownOnceInOrderAndASideQuestionWaitsForThePromptsBeforeIt) {
  constexpr int kLines = 8;
  const std::size_t base = server.chat_requests().size();
  for (int i = 1; i <= kLines; ++i) server.push(test_support::streamed_text_answer("Answer " + std::to_string(i) + "."));
  server.push_unstreamed(test_support::text_answer("Four."));
  std::string input;
  for (int i = 1; i <= kLines; ++i) input += "hello " + std::to_string(i) + "\n";
  auto r = line_repl(input + "/side 2+2\n/new\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("queued after the workflow run"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("mirvakcore:new-session"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("mirvakcore:new-session"), std::string::npos) << r.err;
  std::vector<std::string> queued;
  for (int i = 2; i <= kLines; ++i) {
    const std::string row = "queued  user -> hello " + std::to_string(i) + "\n";
    EXPECT_LE(count_of(r.out, row), 1u) << row << r.out;
    if (r.out.find(row) != std::string::npos) queued.push_back(row);
  }
  expect_in_order(r.out, queued);
  EXPECT_NE(r.out.find("[side] Four."), std::string::npos) << r.out;
  // The side question's request comes after the request of every prompt piped before it.
  const auto sent = server.chat_requests();
  std::size_t side_at = sent.size();
  std::size_t last_prompt_at = 0;
  for (std::size_t i = base; i < sent.size(); ++i) {
    if (!sent[i].json) continue;
    const auto dumped = sent[i].json->dump();
    if (!sent[i].json->contains("tools") && dumped.find("2+2") != std::string::npos) side_at = std::min(side_at, i);
    if (dumped.find("hello " + std::to_string(kLines)) != std::string::npos && sent[i].json->contains("tools"))
      last_prompt_at = std::max(last_prompt_at, i);
  }
  ASSERT_LT(side_at, sent.size()) << r.out;
  EXPECT_GT(side_at, last_prompt_at) << r.out;
}

// Ctrl-C (SIGINT) while a turn runs and lines wait behind it: each line not sent is named, none is lost
// in silence: every line typed either reached the model or has its "not sent" row.
TEST_F(ReplLineOrder, CtrlCDuringATurnNamesEveryLineItLeaves) {
  const std::size_t base = server.chat_requests().size();
  ProgramOptions opts;
  const auto shown = shown_of(opts);
  const auto release = std::make_shared<std::atomic<bool>>(false);
  server.push(
      Reply::stream(SseStream().role().text("Working").hold_until([release] { return release->load(); }).finish("stop").done()));
  for (int i = 0; i < 8; ++i) server.push(test_support::streamed_text_answer("Noted."));
  const std::vector<std::string> later = {"first after", "second after", "third after", "fourth after", "fifth after"};
  // Behind a workflow request, which waits for the turn, the lines wait too.
  std::string typed = "@workflow:missing-flow @task:REQ-9 write the notes\n";
  for (const auto& line : later) typed += line + "\n";
  opts.stdin_later = {{[this, base] { return server.chat_requests().size() > base; }, typed},
                      {[shown] { return shown->has("user -> fifth after"); }, ""}};
  opts.interrupt_when = [shown] { return shown->has("user -> fifth after"); };
  auto r = line_repl("long task\n", opts);
  release->store(true);
  const std::string all = r.out + r.err;
  for (const auto& line : later) {
    SCOPED_TRACE(line);
    // A steer the turn accepted is the session's: a later start resumes it.
    const bool steered = r.out.find("steer  user -> " + line) != std::string::npos;
    const bool named = all.find("not sent: " + line) != std::string::npos;
    EXPECT_TRUE(named || steered || any_request_carries(line)) << all;
  }
  // The lines shown as queued are the ones the stop left: each is named.
  for (const auto& line : later) {
    if (r.out.find("queued  user -> " + line) != std::string::npos && !any_request_carries(line)) {
      EXPECT_NE(all.find("not sent: " + line), std::string::npos) << line << "\n" << all;
    }
  }
  EXPECT_NE(r.out.find("queued  user -> "), std::string::npos) << all;
  EXPECT_NE(all.find("not sent: "), std::string::npos) << all;
}

// "/exit" while a turn runs and lines wait behind it says that they run first: the acknowledgement
// names them beside the running turn. With nothing behind the turn (the control) it names the turn alone.
TEST_F(ReplLineOrder, ExitNamesTheLinesQueuedBehindTheRunningTurn) {
  const std::string request = "@workflow:missing-flow @task:REQ-8 write the notes";
  struct Case {
    std::string name;
    std::string behind;  // typed while the turn runs
    std::string waits_for;
    std::string acknowledged;
  };
  const std::vector<Case> cases = {
      {"a workflow request and a prompt behind the turn", request + "\nthen tidy up\n", "queued  user -> then tidy up",
       "[mirvak] /exit taken: mirvak ends once the running turn ends and the 2 lines queued behind it have run; "
       "Ctrl-C stops it now"},
      {"nothing behind the turn (control)", "", "",
       "[mirvak] /exit taken: mirvak ends once the running turn ends; Ctrl-C stops it now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    ProgramOptions opts;
    const auto shown = shown_of(opts);
    server.push(Reply::stream(SseStream()
                                  .role()
                                  .hold_until([shown] { return shown->has("/exit taken"); })
                                  .text("The plan.")
                                  .finish("stop")
                                  .done()));
    server.push(test_support::streamed_text_answer("Tidied."));
    const auto started = [this, base] { return server.chat_requests().size() > base; };
    if (c.behind.empty()) {
      opts.stdin_later = {{started, "/exit\n"}};
    } else {
      opts.stdin_later = {{started, c.behind},
                          {[shown, c] { return shown->has(c.waits_for); }, "/exit\n"}};
    }
    auto r = line_repl("plan the release\n", opts);
    EXPECT_NE(r.out.find(c.acknowledged), std::string::npos) << r.out;
  }
}

// "/side close" typed while the side answer before it is still due is shown as waiting for it, and
// holds nothing typed for the main conversation after it: the prompt reaches the model while the side
// answer is still held. The close then follows that answer.
TEST_F(ReplLineOrder, ASideCloseWaitingForTheSideAnswerHoldsNoMainPromptAfterIt) {
  const auto prompt_sent = [this] { return any_request_carries("plan the release"); };
  const auto by_prompt = std::make_shared<std::atomic<bool>>(false);
  const auto since = std::chrono::steady_clock::now();
  // Held until the main prompt reached the model; after 8 s anyway, which fails the case.
  server.push_unstreamed(test_support::text_answer("Four.").held_until([prompt_sent, by_prompt, since] {
    if (prompt_sent()) {
      by_prompt->store(true);
      return true;
    }
    return std::chrono::steady_clock::now() - since > 8s;
  }));
  // One word: a row shown meanwhile cannot come between its parts.
  server.push(test_support::streamed_text_answer("Planned."));
  auto r = line_repl("/side what is 2+2\n/side close\nplan the release\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(by_prompt->load()) << r.out;
  expect_in_order(r.out, {"[side] queued  user -> /side close", "Four.", "[side] closed; main selected"});
  EXPECT_NE(r.out.find("Planned."), std::string::npos) << r.out;
}

// "/main" typed behind a side question that waits for the prompt before it leaves the main
// conversation selected once that question has opened the side chat: a line typed afterwards goes to
// the main conversation, and "/main" is never answered as if nothing were open.
TEST_F(ReplLineOrder, MainTypedBehindAWaitingSideQuestionLeavesTheMainConversationSelected) {
  server.push_unstreamed(test_support::text_answer("Four."));
  for (int i = 0; i < 4; ++i) server.push(test_support::streamed_text_answer("Noted."));
  ProgramOptions opts;
  const auto shown = shown_of(opts);
  opts.stdin_later = {{[shown] { return shown->has("Four."); }, "and the docs\n"}};
  auto r = line_repl("plan the release\n/side what is 2+2\n/main\n", opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("[main] already selected"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[side] user -> and the docs"), std::string::npos) << r.out;
  bool to_main = false;
  for (const auto& sent : server.chat_requests()) {
    if (!sent.json || !sent.json->value("stream", false)) continue;
    to_main = to_main || sent.json->dump().find("and the docs") != std::string::npos;
  }
  EXPECT_TRUE(to_main) << r.out;
}

}  // namespace
}  // namespace mirvak::e2e
