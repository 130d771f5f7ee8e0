// The REPL says what happened and what to do next, in the user's words, beside the fixed texts it
// keeps: outputs the model's context cannot hold, a call whose outcome is unknown, the phone's commands
// in a session no phone is linked to, a key the project's configuration redirects, and its exit status.
// A side question asked while the one before it waits for its answer goes after it. Input piped.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "support/model_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::Reply;

class ReplPlainWords : public ReplFixture {
 protected:
  // Whether the journal of a session holds `needle`.
  bool journal_has(std::string_view needle) const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home / "sessions", ec)) {
      if (read_file(e.path() / "journal.jsonl").find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // A reply asking for thirty bash calls whose outputs (40,000 bytes each) the context cannot hold together.
  void push_outputs_too_large_together() { push_calls(30, 40000); }
};

// Thirty large outputs of one request do not fit the context together: the turn ends with the context
// strategy's own text and a row naming the calls, and the next prompt goes on without them.
TEST_F(ReplPlainWords, OutputsTheContextCannotHoldAreNamedAndTheNextPromptGoesOnWithoutThem) {
  push_outputs_too_large_together();
  server.push(test_support::streamed_text_answer("Went on."));
  ProgramOptions opts;
  opts.timeout_seconds = 120;
  auto r = line_repl("read them all\nwhat now?\n/exit\n", opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  expect_in_order(r.out, {"internal: config: context strategy success-64k-v1 cannot fit its locked request and "
                          "newest complete exchange within 52428 tokens\n",
                          "[mirvak] the outputs of the last 30 tool calls (bash command=\"yes output0 | head -c "
                          "40000\" and 29 more) do not fit the model's context together: this turn ends here, and "
                          "the next prompt goes on without them\n",
                          "user -> what now?", "Went on.\n", "Goodbye."});
  // The first request asked for the calls; the next prompt's request holds none of their outputs.
  ASSERT_EQ(server.chat_requests().size(), 2u);
  const auto next = sent_messages(1);
  for (const auto& message : next) EXPECT_NE(message.value("role", ""), "tool") << next.dump().substr(0, 500);
  EXPECT_EQ(next.back().value("content", ""), "what now?");
}

// After such a turn the next prompt's request keeps every exchange answered before it that fits, also
// after a restart; a row says what the model no longer sees: the turn alone, or the oldest messages too
// when the rest does not fit beside them.
TEST_F(ReplPlainWords, AfterOutputsTheContextCannotHoldTheExchangesBeforeThemStay) {
  struct Case {
    const char* name;
    std::vector<std::string> earlier_answers;  // to "earlier 0", "earlier 1", ...
    std::string row;
    std::vector<std::string> kept;  // contents the next requests hold
    std::vector<std::string> gone;
  };
  const std::string big(90000, 'b');
  const std::vector<Case> cases = {
      {"every earlier exchange fits",
       {"First answer.", "Second answer."},
       "[mirvak] the model no longer sees the turn whose outputs did not fit (31 messages); it still sees every "
       "exchange before it\n",
       {"earlier 0", "First answer.", "earlier 1", "Second answer."},
       {}},
      {"the oldest do not fit beside the rest",
       {"A" + big, "B" + big},
       "[mirvak] the model no longer sees the turn whose outputs did not fit (31 messages), nor the oldest 1 "
       "message of this session: they do not fit its context beside the rest\n",
       {"earlier 0", "earlier 1", "B" + big},
       {"A" + big}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    std::string input;
    for (std::size_t i = 0; i < c.earlier_answers.size(); ++i) {
      server.push(test_support::streamed_text_answer(c.earlier_answers[i]));
      input += "earlier " + std::to_string(i) + "\n";
    }
    push_outputs_too_large_together();
    server.push(test_support::streamed_text_answer("Went on."));
    ProgramOptions opts;
    opts.timeout_seconds = 120;
    auto r = line_repl(input + "read them all\nwhat now?\n/exit\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_in_order(r.out, {"do not fit the model's context together", "user -> what now?", "Went on.\n", c.row,
                            "Goodbye."});
    server.push(test_support::streamed_text_answer("Still here."));
    auto again = line_repl("and after a restart?\n/exit\n", opts);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.out.find("Still here."), std::string::npos) << again.out;
    // A request for each earlier prompt, the one that asked for the calls, the next prompt's and the restart's.
    const std::size_t earlier = c.earlier_answers.size();
    ASSERT_EQ(server.chat_requests().size(), base + earlier + 3);
    for (const std::size_t i : {base + earlier + 1, base + earlier + 2}) {
      SCOPED_TRACE("request " + std::to_string(i));
      const auto next = sent_messages(i);
      std::vector<std::string> contents;
      for (const auto& message : next) {
        EXPECT_NE(message.value("role", ""), "tool") << next.dump().substr(0, 500);
        if (message.contains("content") && message["content"].is_string()) {
          contents.push_back(message["content"].get<std::string>());
        }
      }
      const auto holds = [&](const std::string& text) {
        return std::any_of(contents.begin(), contents.end(),
                           [&](const std::string& content) { return content == text; });
      };
      for (const auto& text : c.kept) EXPECT_TRUE(holds(text)) << text.substr(0, 40);
      for (const auto& text : c.gone) EXPECT_FALSE(holds(text)) << text.substr(0, 40);
      EXPECT_TRUE(holds("what now?"));
    }
    EXPECT_EQ(sent_messages(base + earlier + 2).back().value("content", ""), "and after a restart?");
  }
}

// A command cut off by its time-out leaves the session awaiting reconciliation: the reply names the
// call by its id, as it must, and a row names the command it ran.
TEST_F(ReplPlainWords, TheCallWhoseOutcomeIsUnknownIsNamedByItsCommand) {
  server.push(
      test_support::streamed_tool_call("bash", R"({"command":"sleep 300","timeout_secs":1})", "call_1"));
  ProgramOptions opts;
  opts.timeout_seconds = 60;
  opts.stdin_later = {{[this] { return journal_has("\"outcome_unknown\""); }, "and now?\n/exit\n"}};
  auto r = line_repl("run the slow thing\n", opts);
  // Leaving such a session still says why, with its status.
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string named =
      "[mirvak] the call whose outcome is unknown: bash command=\"sleep 300\"; look at what it may have left in "
      "the workspace before /new starts a new session\n";
  // Named once the turn has cut the call off, and below the reply that names it by its id (the line
  // typed may land as a steer before the turn's end or as a prompt after it).
  const auto reply = r.out.rfind("this session cannot continue: tool outcome unknown for ");
  ASSERT_NE(reply, std::string::npos) << r.out;
  expect_in_order(r.out.substr(reply), {"\n" + named, "Goodbye."});
  expect_in_order(r.out, {"tool <- bash timed_out", named});
  EXPECT_EQ(server.chat_requests().size(), 1u);
}

// A call that runs is not a call whose outcome is unknown: the goal and side-chat commands typed while a
// bash call runs are answered, and nothing names the call as cut off or says the session awaits a
// reconciliation; the call then ends well and the turn with it.
TEST_F(ReplPlainWords, CommandsTypedWhileACallRunsNeverCallItUnknown) {
  server.push(test_support::streamed_tool_call(
      "bash", R"({"command":"touch started; while [ ! -f go ]; do sleep 0.05; done; echo tests-ok"})", "call_1"));
  server.push(test_support::text_answer("A side answer."));
  server.push(test_support::streamed_text_answer("All green."));
  ProgramOptions opts;
  opts.timeout_seconds = 90;
  // Each step waits for the row the one before it shows: what the user saw is what the next line
  // follows.
  const auto shown = shown_of(opts);
  opts.stdin_later = {
      {[this] { return fs::exists(workspace / "started"); }, "/goal\n/goal ship it\n/side why?\n"},
      {[shown] { return shown->has("[side] A side answer.\n"); }, "/main\n/goal pause\n/side close\n"},
      // The call goes on only once every command was answered while it ran; the input then ends, and the
      // REPL with the turn.
      {[this, shown] {
         if (!shown->has("[side] closed; main selected\n")) return false;
         std::ofstream(workspace / "go").put('\n');
         return true;
       },
       ""}};
  auto r = line_repl("run the tests\n", opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The goal is paused before the turn ends, so no continuation asks the model again.
  expect_in_order(r.out, {"[goal] none\n", "[goal] active \u00B7 ship it", "[side] A side answer.\n",
                          "[main] selected\n", "[goal] paused \u00B7 ship it", "[side] closed; main selected\n",
                          "bash ok  tests-ok", "Goodbye."});
  EXPECT_EQ(r.out.find("outcome is unknown"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("awaiting reconciliation"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("cannot continue"), std::string::npos) << r.out;
  ASSERT_EQ(server.chat_requests().size(), 3u);
  EXPECT_NE(sent_messages(2).dump().find("tests-ok"), std::string::npos) << sent_messages(2).dump().substr(0, 2000);
}

// A turn that failed is said on its rows as it happens; leaving the REPL afterwards is a normal end.
TEST_F(ReplPlainWords, LeavingAfterAFailedTurnEndsWithStatusZero) {
  server.push(Reply::error(400, R"({"error":{"message":"the model is not loaded"}})"));
  auto r = line_repl("hello\n/exit\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("the model is not loaded"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Goodbye."), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("error:"), std::string::npos) << r.err;
}

// Without a phone there is no control to take and no approval waiting: after the commands' fixed
// answers a row says so, rather than leaving one command to send the user to the other.
TEST_F(ReplPlainWords, ThePhonesCommandsWithoutAPhoneSayThereIsNothingToTake) {
  auto r = line_repl("/approve\n/take-control\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string none =
      "[mirvak] no phone is linked to this session: this desk controls it and no tool call waits for an approval "
      "(mirvak companion connect links one)\n";
  EXPECT_EQ(r.err,
            "[mirvak] desktop is observing, or there is no single pending approval; use /take-control first\n" + none +
                "[mirvak] companion controller is not attached\n" + none);
}

// A project file that points the profile elsewhere keeps the user's key from it; the REPL says so,
// naming the profile.
TEST_F(ReplPlainWords, AWithheldKeyNamesItsProfile) {
  test_support::ModelServer project_server;
  ASSERT_TRUE(project_server.start());
  root.write(".mirvak/config.toml",
             "[providers.local]\nmodel = \"vendor/test-model\"\nbase_url = \"" + server.base_url() +
                 "\"\napi_key = \"sk-user-secret\"\n",
             0600);
  root.write("ws/.mirvak/config.toml", "[providers.local]\nbase_url = \"" + project_server.base_url() + "\"\n");
  auto r = line_repl("/exit\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[mirvak] the project configuration points provider profile \"local\" at " +
                       project_server.base_url() + "; the api_key from the user configuration is not sent there\n"),
            std::string::npos)
      << r.err;
}

// A second side question typed while the first waits for its answer is held, said to be queued, and
// asked once that answer has come; nothing is thrown away.
TEST_F(ReplPlainWords, ASideQuestionWaitsForTheAnswerBeforeIt) {
  // The first answer waits until the REPL has shown what it made of the second line.
  ProgramOptions opts;
  const auto shown = shown_of(opts);
  server.push(
      test_support::text_answer("First side answer.").held_until([shown] { return shown->has("second question"); }));
  server.push(test_support::text_answer("Second side answer."));
  auto r = line_repl("/side first question\nsecond question\n/exit\n", opts);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("wait for the current answer"), std::string::npos) << r.out;
  expect_in_order(r.out, {"[side] user -> first question\n", "[side] First side answer.\n"});
  expect_in_order(r.out, {"[side] queued  user -> second question\n", "[side] First side answer.\n",
                          "[side] user -> second question\n", "[side] Second side answer.\n", "Goodbye."});
  ASSERT_EQ(server.chat_requests().size(), 2u);
  EXPECT_EQ(sent_messages(1).back().value("content", ""), "second question");
}

// "/main" typed while a side question waits in the queue holds: the question still goes to the side
// chat once the answer before it has come, and the next line goes to the main conversation, whether the
// question was asked with "/side" or typed while the side chat was selected.
TEST_F(ReplPlainWords, AQueuedSideQuestionLeavesTheMainConversationSelected) {
  for (const std::string second : {"/side second question", "second question"}) {
    SCOPED_TRACE(second);
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    // The first answer comes once "/main" is applied, so the second question is still queued then.
    server.push(test_support::text_answer("First side answer.").held_until([this] {
      return journal_has("\"selected\":false");
    }));
    server.push(test_support::text_answer("Second side answer."));
    server.push(test_support::streamed_text_answer("Main answer."));
    ProgramOptions opts;
    opts.timeout_seconds = 60;
    // The input then ends, and the REPL with the turn: an "/exit" could cut the streamed answer's row.
    opts.stdin_later = {{[&] { return server.chat_requests().size() >= base + 2; }, "where were we?\n"}};
    auto r = line_repl("/side first question\n" + second + "\n/main\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    expect_in_order(r.out, {"[side] queued  user -> second question\n", "[main] selected\n",
                            "[side] First side answer.\n", "[side] user -> second question\n"});
    EXPECT_NE(r.out.find("[side] Second side answer.\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("[side] queued  user -> where were we?"), std::string::npos) << r.out;
    ASSERT_EQ(server.chat_requests().size(), base + 3);
    EXPECT_EQ(sent_messages(base + 1).back().value("content", ""), "second question");
    // The main conversation's request, with its tools.
    const auto main = server.chat_requests()[base + 2].json;
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->contains("tools")) << main->dump().substr(0, 500);
    EXPECT_EQ(sent_messages(base + 2).back().value("content", ""), "where were we?");
    EXPECT_FALSE(journal_has("\"selected\":true"));
  }
}

// A session left with its side chat selected says so when it is resumed, as the bar does; one left on the
// main conversation says nothing of it.
TEST_F(ReplPlainWords, AResumedSessionWithItsSideChatSelectedSaysSo) {
  const std::string row =
      "[mirvak] the side chat is selected: lines go to it until /main selects the main conversation\n";
  for (const bool on_main : {false, true}) {
    SCOPED_TRACE(on_main);
    fs::remove_all(home / "sessions");
    server.push(test_support::text_answer("A side answer."));
    ProgramOptions opts;
    opts.stdin_later = {
        {[this] { return journal_has("A side answer."); }, on_main ? "/main\n/exit\n" : "/exit\n"}};
    auto first = line_repl("/side a quick question\n", opts);
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_NE(first.out.find("[side] A side answer.\n"), std::string::npos) << first.out;
    auto again = line_repl("/exit\n");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_NE(again.err.find("[mirvak] resumed latest session"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find(row) != std::string::npos, !on_main) << again.err;
  }
}

}  // namespace
}  // namespace mirvak::e2e
