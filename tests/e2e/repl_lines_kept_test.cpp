// Every line typed at the REPL reaches the conversation the user chose, in order, or is named: lines
// typed ahead of the runtime are kept until it has room for them, "/side close" typed behind a held side
// question keeps the main conversation selected for the lines after it, and a line that opens as a
// workflow request but is none is told, not run as a turn. Input piped.
#include "e2e/repl_fixture.hpp"
#include "e2e/run_program.hpp"
#include "support/closed_port.hpp"
#include "support/model_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

class ReplLinesKept : public ReplFixture {
 protected:
  // The content of the last message of chat request `i`.
  std::string last_content(std::size_t i) const {
    const auto messages = sent_messages(i);
    if (!messages.is_array() || messages.empty()) return {};
    return messages.back().value("content", "");
  }

  // Whether chat request `i` offered the model tools (the main conversation's do, the side chat's not).
  bool offered_tools(std::size_t i) const {
    const auto sent = server.chat_requests();
    return sent.size() > i && sent[i].json && sent[i].json->contains("tools");
  }
};

// Lines typed ahead, more than the runtime's channel holds, and a side question behind them: every line
// reaches the model once, in the order typed, and the side question is answered. The REPL may read some
// lines before the first turn starts and the rest while it runs; the first answer waits until it has
// read them all, so none finds that turn ended, and none may overtake a line typed before it. Three
// lines fit the channel whatever the REPL does with the rest.
TEST_F(ReplLinesKept, LinesTypedAheadAllReachTheModelInOrder) {
  for (const int lines : {3, 12}) {
    SCOPED_TRACE(lines);
    fs::remove_all(home / "sessions");
    // A server of its own: replies a run did not need never reach the next.
    test_support::ModelServer model;
    ASSERT_TRUE(model.start());
    root.write(".mirvak/config.toml",
               "[providers.local]\nmodel = \"vendor/test-model\"\nbase_url = \"" + model.base_url() + "\"\n", 0600);
    std::string typed_ahead;
    std::vector<std::string> typed;
    for (int i = 1; i <= lines; ++i) {
      typed.push_back("hello " + std::to_string(i));
      typed_ahead += typed.back() + "\n";
    }
    ProgramOptions opts;
    // Twelve turns of a sanitized build on two busy cores take longer than the default bound.
    opts.timeout_seconds = 300;
    const auto shown = shown_of(opts);
    const std::string last_read = "user -> " + typed.back() + "\n";
    model.push(test_support::Reply::stream(test_support::SseStream()
                                               .role()
                                               .hold_until([shown, last_read] { return shown->has(last_read); })
                                               .text("Answer 1.")
                                               .finish("stop")
                                               .done()));
    for (int i = 2; i <= lines; ++i) model.push(test_support::streamed_text_answer("Answer " + std::to_string(i) + "."));
    model.push_unstreamed(test_support::text_answer("Side answer."));
    auto r = line_repl(typed_ahead + "/side what now?\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Goodbye."), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("not sent"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("[side] Side answer.\n"), std::string::npos) << r.out;
    const auto sent = model.chat_requests();
    std::vector<std::size_t> main_requests;
    std::vector<std::string> side_questions;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      ASSERT_TRUE(sent[i].json) << sent[i].body;
      const auto& messages = (*sent[i].json)["messages"];
      ASSERT_FALSE(messages.empty()) << sent[i].body;
      if (sent[i].json->contains("tools")) {
        main_requests.push_back(i);
      } else {
        side_questions.push_back(messages.back().value("content", ""));
      }
    }
    EXPECT_EQ(side_questions, std::vector<std::string>{"what now?"});
    // The main conversation's last request carries every line as a user message of its own, in order.
    ASSERT_FALSE(main_requests.empty()) << r.out << r.err;
    EXPECT_LE(main_requests.size(), typed.size()) << r.out << r.err;
    std::vector<std::string> users;
    for (const auto& m : (*sent[main_requests.back()].json)["messages"]) {
      if (m.value("role", "") == "user") users.push_back(m.value("content", ""));
    }
    EXPECT_EQ(users, typed) << r.out << r.err;
    EXPECT_EQ(model.exhausted_count(), 0u) << r.out << r.err;
  }
}

// "/side close" typed while a side question waits for the answer before it: the question is still asked,
// then the chat is closed, and the line typed after the close goes to the main conversation with its
// tools. Without the close (the control) the line goes to the side chat the user left selected.
TEST_F(ReplLinesKept, SideCloseBehindAHeldQuestionLeavesTheMainConversationSelected) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close);
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    ProgramOptions opts;
    const auto shown = shown_of(opts);
    // The first answer comes once the REPL has read every line, so the second question is held then.
    server.push(test_support::text_answer("First side answer.").held_until([shown] {
      return shown->has("[side] queued  user -> second question");
    }));
    server.push(test_support::text_answer("Second side answer."));
    if (close) {
      server.push(test_support::streamed_text_answer("Main answer."));
    } else {
      server.push(test_support::text_answer("Third side answer."));
    }
    opts.stdin_later = {{[shown] { return shown->has("[side] Second side answer."); }, "where were we?\n"}};
    auto r = line_repl("/side first question\n/side second question\n" + std::string(close ? "/side close\n" : ""),
                       opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(server.chat_requests().size(), base + 3) << r.out << r.err;
    EXPECT_EQ(last_content(base + 1), "second question");
    EXPECT_EQ(last_content(base + 2), "where were we?");
    EXPECT_EQ(offered_tools(base + 2), close) << r.out;
    if (close) {
      expect_in_order(r.out, {"[side] queued  user -> second question\n", "[side] First side answer.\n",
                                   "[side] user -> second question\n", "[side] Second side answer.\n",
                                   "[side] closed; main selected\n", "Main answer."});
    }
  }
}

// A line that opens as a workflow request does but names no workflow is told and sent nowhere; a line
// that only mentions a marker, and a plain line (the controls), run as turns.
TEST_F(ReplLinesKept, ANearMissOfTheWorkflowRequestFormIsToldNotRun) {
  server.push(test_support::streamed_text_answer("Explained."));
  server.push(test_support::streamed_text_answer("Hello back."));
  auto r = line_repl(
      "@workflow: release-notes write the notes @task:REQ-1\n@restart-workflow REQ-1\n@task:REQ-2 do it\n"
      "@Workflow:release-notes @task:REQ-3 write them\nwhat does @workflow: mean here?\nhello\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("workflow input rejected: \"@workflow:\" names no workflow: a workflow request starts with "
                       "@workflow:<id> @task:<task-id> <request>, no blank after the colon; the line was not sent"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("workflow input rejected: @restart-workflow acts only in a workflow request, which starts "
                       "with @workflow:<id> @task:<task-id> <request>; the line was not sent"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("workflow input rejected: @task: acts only in a workflow request"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("workflow input rejected: \"@Workflow:release-notes\" names no workflow: markers are lower case"),
            std::string::npos)
      << r.err;
  ASSERT_EQ(server.chat_requests().size(), 2u) << r.out << r.err;
  EXPECT_EQ(last_content(0), "what does @workflow: mean here?");
  EXPECT_EQ(last_content(1), "hello");
}

// A model server that is not running: after the client's own failure rows, a row names the base_url and
// the file that sets it, the user's or the project's. The server that runs (the control) gets no such row.
TEST_F(ReplLinesKept, AServerThatCannotBeReachedIsNamedWithTheSettingAndFileThatPointAtIt) {
  test_support::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string project_file = (workspace / ".mirvak" / "config.toml").string();
  struct Case {
    std::string name;
    bool reachable;
    bool in_project;
  };
  for (const Case& c : {Case{"running", true, false}, Case{"user file", false, false},
                        Case{"project file", false, true}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home / "sessions");
    fs::remove_all(workspace / ".mirvak");
    const std::string url = c.reachable ? server.base_url() : closed.base_url();
    const std::string config = "[providers.local]\nmodel = \"vendor/test-model\"\nbase_url = \"" + url + "\"\n";
    root.write(".mirvak/config.toml", c.in_project ? "[providers.local]\nmodel = \"vendor/test-model\"\nbase_url = \"" +
                                                         server.base_url() + "\"\n"
                                                   : config,
               0600);
    if (c.in_project) root.write("ws/.mirvak/config.toml", config);
    if (c.reachable) server.push(test_support::streamed_text_answer("Here."));
    auto r = line_repl("hello\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string row = "[mirvak] no model server answered at " + url + ": base_url in " +
                            (c.in_project ? project_file : std::string("~/.mirvak/config.toml")) +
                            " names it; start the server there, or set base_url to where it runs\n";
    if (c.reachable) {
      EXPECT_NE(r.out.find("Here."), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("no model server answered"), std::string::npos) << r.out;
      continue;
    }
    // The client's own words first, unchanged; the row after them.
    const auto failed = r.out.rfind("llm failed  transient: ");
    ASSERT_NE(failed, std::string::npos) << r.out;
    const auto named = r.out.find(row);
    ASSERT_NE(named, std::string::npos) << r.out;
    EXPECT_LT(failed, named) << r.out;
    EXPECT_EQ(r.out.find(row, named + 1), std::string::npos) << r.out;
  }
}

// "/new" while a side answer is due says what the new session waits for, as it does for a running turn;
// with nothing running (the control) it says nothing of it.
TEST_F(ReplLinesKept, NewWhileASideAnswerIsDueSaysWhatItWaitsFor) {
  const std::string taken = "[mirvak] /new taken: a new session starts once the side answer ends; Ctrl-C stops it now\n";
  for (const bool asked : {true, false}) {
    SCOPED_TRACE(asked);
    fs::remove_all(home / "sessions");
    const std::size_t base = server.chat_requests().size();
    ProgramOptions opts;
    opts.timeout_seconds = 30;
    const auto shown = shown_of(opts);
    if (asked) {
      // The answer comes once the REPL has said what "/new" waits for.
      server.push_unstreamed(
          test_support::text_answer("Side answer.").held_until([shown, taken] { return shown->has(taken); }));
      opts.stdin_later = {{[this, base] { return server.chat_requests().size() >= base + 1; }, "/new\n"}};
    }
    auto r = line_repl(asked ? "/side a quick one?\n" : "/new\n", opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find(taken) != std::string::npos, asked) << r.out;
    EXPECT_NE(r.out.find("Starting new session."), std::string::npos) << r.out;
    if (asked) {
      ASSERT_NE(r.out.find("[side] Side answer.\n"), std::string::npos) << r.out;
      EXPECT_LT(r.out.find(taken), r.out.find("[side] Side answer.\n")) << r.out;
    }
  }
}

}  // namespace
}  // namespace mirvak::e2e
