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
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  // `n` turns of a goal that keeps going: each runs its command and answers.
  void push_going_turns(test_support::ModelServer& to, int n) {
    for (int i = 0; i < n; ++i) {
      to.push(test_support::streamed_tool_call("bash", nlohmann::json{{"command", "echo ran >> ran.txt"}}.dump(),
                                                   "call_" + std::to_string(++turns_)));
      to.push(test_support::streamed_text_answer("Ran it."));
    }
  }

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

// While a goal keeps going (each turn runs its command), a workflow request typed meanwhile waits for the
// goal, says so, and holds nothing the desk says after it: "/goal pause" pauses the goal at once (the
// request then runs), "/exit" ends mirvak once the running turn ends and names the request as not sent.
// Without the request (the control) the pause is taken as well.
TEST_F(ReplGoal, TheDesksControlsActAtOnceWhileAWorkflowRequestWaitsForAGoingGoal) {
  const std::string request = "@workflow:missing-flow @task:REQ-1 write the notes";
  struct Case {
    std::string name;
    std::string typed;  // once the goal has run its command twice
    bool workflow;
    bool exits;
  };
  const std::vector<Case> cases = {
      {"/goal pause behind the request", request + "\n/goal pause\n", true, false},
      {"/exit behind the request", request + "\n/exit\n", true, true},
      {"/goal pause alone (control)", "/goal pause\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    fs::remove(workspace / "ran.txt");
    // A server of its own for each case: what one case leaves of the script is no turn of the next.
    test_support::ModelServer model;
    ASSERT_TRUE(model.start());
    root.write(".mirvak/config.toml",
               "[providers.local]\nmodel = \"vendor/test-model\"\nbase_url = \"" + model.base_url() + "\"\n", 0600);
    push_going_turns(model, 15);
    ProgramOptions opts;
    opts.timeout_seconds = 60;
    const auto shown = shown_of(opts);
    const auto at_typing = std::make_shared<std::size_t>(0);
    opts.stdin_later = {{[this, at_typing] {
                           if (commands_run() < 2) return false;
                           *at_typing = commands_run();
                           return true;
                         },
                         c.typed}};
    if (!c.exits) {
      // Once the pause was taken and what it let through has run, the desk ends the session.
      opts.stdin_later.emplace_back(
          [shown, c] {
            return shown->has("[goal] paused") &&
                   (!c.workflow || shown->has("workflow run") || shown->has("not sent"));
          },
          "/exit\n");
    }
    auto r = line_repl("/goal keep going\n", opts);
    EXPECT_NE(r.exit_code, -1) << r.err;
    // The running turn may still run its command; no turn starts after the pause or the exit.
    EXPECT_LE(commands_run(), *at_typing + 1) << r.out << r.err;
    if (c.workflow) {
      EXPECT_NE(r.err.find("the workflow request waits until the goal is paused or done"), std::string::npos) << r.err;
    }
    if (c.exits) {
      EXPECT_NE((r.out + r.err).find("not sent: " + request), std::string::npos) << r.out << r.err;
    } else if (c.workflow) {
      EXPECT_NE(r.err.find("workflow execution failed: workflow IR not found"), std::string::npos) << r.err;
    }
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
