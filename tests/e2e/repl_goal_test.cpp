// A goal's continuations through the built REPL with its input piped: a continuation that failed is
// not followed by another of its own accord, and a continuation goes on without a prompt whose turn
// ended unanswered.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "support/model_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

std::size_t goal_rows_in(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

class ReplGoal : public ReplFixture {
 protected:
  // A turn of the goal: a command that leaves a line in ran.txt, then the model server's refusal.
  void push_failing_turn() {
    server.push(test_support::streamed_tool_call("bash", nlohmann::json{{"command", "echo ran >> ran.txt"}}.dump(),
                                                 "call_" + std::to_string(++turns_)));
    server.push(test_support::Reply::error(400, R"({"error":{"message":"the request is malformed"}})"));
  }
  std::size_t commands_run() const { return goal_rows_in(read_file(workspace / "ran.txt"), "ran\n"); }

 private:
  int turns_ = 0;
};

// A continuation that ran its command and then failed pauses the goal with a row naming the failure
// and the way on, instead of running the command again turn after turn; the goal stays paused at the
// next start, and /goal resume runs it once more.
TEST_F(ReplGoal, AFailedContinuationPausesTheGoalInsteadOfRunningItsCommandsAgain) {
  for (int i = 0; i < 4; ++i) push_failing_turn();
  const std::string paused = "[goal] paused: its turn failed (permanent status 400";
  const std::string way_on = "; type /goal resume to go on";
  {
    ProgramOptions opts;
    const auto shown = shown_of(opts);
    // Either the pause row, or a goal that went on after its failure.
    opts.stdin_later = {{[this, shown, paused] { return shown->has(paused) || server.chat_requests().size() >= 4; },
                         "/exit\n"}};
    auto r = line_repl("/goal keep the build green\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(commands_run(), 1u) << r.out;
    EXPECT_EQ(server.chat_requests().size(), 2u) << r.out;
    EXPECT_EQ(goal_rows_in(r.out, paused), 1u) << r.out;
    const auto row = r.out.find(paused);
    ASSERT_NE(row, std::string::npos) << r.out;
    EXPECT_NE(r.out.substr(row, r.out.find('\n', row) - row).find(way_on), std::string::npos) << r.out;
  }
  {
    // The next start resumes the session with its goal paused: nothing runs until the user says so.
    ProgramOptions opts;
    const auto shown = shown_of(opts);
    opts.stdin_later = {{[shown] { return shown->has("[goal] paused \u00B7 keep the build green"); }, "/exit\n"}};
    auto r = line_repl("/goal\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(commands_run(), 1u) << r.out;
    EXPECT_EQ(server.chat_requests().size(), 2u) << r.out;
  }
  {
    // Resumed, the goal runs once more and pauses again on the same failure.
    ProgramOptions opts;
    const auto shown = shown_of(opts);
    opts.stdin_later = {{[this, shown, paused] { return shown->has(paused) || server.chat_requests().size() >= 6; },
                         "/exit\n"}};
    auto r = line_repl("/goal resume\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(commands_run(), 2u) << r.out;
    EXPECT_EQ(server.chat_requests().size(), 4u) << r.out;
    EXPECT_EQ(goal_rows_in(r.out, paused), 1u) << r.out;
  }
}

// A goal set after a prompt whose turn failed goes on without that prompt: the continuation's request
// does not end with it as the user's last word, and a row says once that the model no longer sees it.
// After a prompt that was answered the continuation keeps it.
TEST_F(ReplGoal, AContinuationGoesOnWithoutAPromptThatWasNeverAnswered) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "an answered prompt" : "a prompt whose turn failed");
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    if (answered) {
      server.push(test_support::streamed_text_answer("Listed."));
    } else {
      server.push(test_support::Reply::error(400, R"({"error":{"message":"the request is malformed"}})"));
    }
    server.push(test_support::streamed_text_answer("Went on."));
    ProgramOptions opts;
    const auto shown = shown_of(opts);
    opts.stdin_later = {{[this, base] { return server.chat_requests().size() >= base + 1; }, "/goal tidy the docs\n"},
                        {[shown] { return shown->has("Went on."); }, "/exit\n"}};
    auto r = line_repl("list every file twice\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.chat_requests().size(), base + 2) << r.out;
    bool holds_prompt = false;
    std::string last_user;
    for (const auto& message : sent_messages(base + 1)) {
      if (message.value("role", "") != "user" || !message["content"].is_string()) continue;
      last_user = message["content"].get<std::string>();
      holds_prompt = holds_prompt || last_user == "list every file twice";
    }
    EXPECT_EQ(holds_prompt, answered) << sent_messages(base + 1).dump().substr(0, 600);
    const std::string left_out =
        "[mirvak] the model no longer sees your earlier prompt \"list every file twice\": its turn ended without an "
        "answer";
    EXPECT_EQ(goal_rows_in(r.out, left_out), answered ? 0u : 1u) << r.out;
  }
}

}  // namespace
}  // namespace mirvak::e2e
