// agent_run end to end: the built mirvak against the test model server, whose one script serves the
// parent's requests and those of every child in the order they are made.
#include "adapters/fs_event_store.hpp"
#include "adapters/fs_wal.hpp"
#include "e2e/configured_run.hpp"
#include "e2e/run_program.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "kernel/model/event.hpp"
#include "kernel/model/journal_meta.hpp"
#include "support/expected/tool_texts.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "support/file_state.hpp"
#include "support/process_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <thread>
#include <fstream>
#include <sstream>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using test_support::ModelServer;
using test_support::TempDir;

using test_support::file_text;

std::string agent_run_args(const std::string& prompt, const nlohmann::json& authority = nullptr) {
  nlohmann::json args = {{"subSkill", "notes-author"}, {"reqId", "REQ-1"}, {"prompt", prompt}};
  if (!authority.is_null()) args["authority"] = authority;
  return args.dump();
}

std::vector<std::string> tool_names_sent(const test_support::RecordedRequest& request) {
  std::vector<std::string> names;
  for (const auto& tool : (*request.json)["tools"]) names.push_back(tool["function"]["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  return names;
}

// The content of the last tool message of a recorded request (the engine gives calls ids of its own).
std::string last_tool_result_sent(const test_support::RecordedRequest& request) {
  std::string content;
  for (const auto& m : (*request.json)["messages"]) {
    if (m["role"] == "tool") content = m["content"].get<std::string>();
  }
  return content;
}

class SubAgentRun : public ConfiguredRun {
 protected:
  ProgramResult run(const std::string& prompt) {
    ProgramOptions opts;
    opts.timeout_seconds = 120;
    return ConfiguredRun::run(prompt, opts);
  }

  std::vector<fs::path> sessions_of_kind(const std::string& kind) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(home / "sessions")) {
      if (file_text(e.path() / "session_kind") == kind) found.push_back(e.path());
    }
    return found;
  }
};

std::vector<std::string> sub_agent_kinds(const std::vector<kernel::model::JournalEntryFull>& entries) {
  std::vector<std::string> kinds;
  for (const auto& e : entries) {
    if (const auto* meta = std::get_if<kernel::model::JournalMetaFull>(&e.payload)) {
      const std::string tag(kernel::model::journal_meta_tag(*meta));
      if (tag.starts_with("sub_agent_")) kinds.push_back(tag);
    }
  }
  return kinds;
}

TEST_F(SubAgentRun, AScriptedChildIsMergedIntoTheParentAndAnswersThroughTheToolResult) {
  server.push(test_support::streamed_tool_call("agent_run", agent_run_args("Write the design notes.")));
  server.push(test_support::streamed_text_answer("The notes are in NOTES.md."));
  server.push(test_support::streamed_text_answer("Done: the sub-agent wrote the design notes."));
  auto r = run("delegate the design notes");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  const auto parents = sessions_of_kind("root");
  const auto children = sessions_of_kind("sub-agent");
  ASSERT_EQ(parents.size(), 1u);
  ASSERT_EQ(children.size(), 1u);
  const fs::path& parent = parents[0];
  const fs::path& child = children[0];

  auto journal = adapters::FsWal::load_entries(parent);
  ASSERT_TRUE(journal) << journal.error().to_string();
  EXPECT_EQ(sub_agent_kinds(*journal),
            (std::vector<std::string>{"sub_agent_fork_prepared", "sub_agent_terminal_observed",
                                      "sub_agent_merge_prepared", "sub_agent_merge_committed"}));
  // The parent's gate, as a resumed session rebuilds it from the file, is clean.
  auto replayed = std::make_shared<kernel::engine::Session>(kernel::engine::Session::new_with_max(
      parent.filename().string(), workspace, kernel::engine::TaskStore::empty(parent.filename().string()), true,
      kernel::engine::kResumedSessionMaxMessages));
  kernel::engine::SessionSubscriber applier(replayed);
  for (const auto& e : *journal) applier.on_entry(e);
  EXPECT_EQ(replayed->integrity_failure(), std::nullopt);
  EXPECT_EQ(replayed->validate_context_projection(), std::nullopt);
  EXPECT_TRUE(adapters::FsEventStore::open(parent));

  EXPECT_EQ(file_text(child / "parent_session"), parent.filename().string());
  EXPECT_EQ(file_text(child / "model"), "test-model");
  auto child_journal = adapters::FsWal::load_entries(child);
  ASSERT_TRUE(child_journal);
  EXPECT_FALSE(child_journal->empty());
  EXPECT_TRUE(adapters::FsEventStore::open(child)) << "the child's event log verifies";
  const auto output = nlohmann::json::parse(file_text(child / "output.json"));
  EXPECT_EQ(output["schema_version"], 1);
  EXPECT_EQ(output["sub_session_id"], child.filename().string());
  EXPECT_EQ(output["parent_session_id"], parent.filename().string());
  EXPECT_EQ(output["depth"], 1);
  EXPECT_EQ(output["termination"], "completed");
  EXPECT_EQ(output["stats"]["tokens_out"], 0);
  EXPECT_EQ(output["final_response"], "The notes are in NOTES.md.");

  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(tool_names_sent(sent[1]), test_support::expected::default_tool_names_in_byte_order())
      << "an unbounded request keeps the parent's tools";
  const std::string result_text = last_tool_result_sent(sent[2]);
  ASSERT_FALSE(result_text.empty()) << sent[2].body;
  const auto result = nlohmann::json::parse(result_text);
  EXPECT_EQ(result["final_response"], "The notes are in NOTES.md.");
  EXPECT_EQ(result["sub_session_id"], child.filename().string());
  EXPECT_EQ(result["error"], nullptr);
  EXPECT_EQ(result["aborted_by_orchestrator"], false);
  EXPECT_EQ(result["stats"], (nlohmann::json{{"llm_errors", 0}, {"tool_calls", 0}, {"tool_errors", 0}, {"turns", 1}}));
  EXPECT_NE(r.out.find("Done: the sub-agent wrote the design notes."), std::string::npos);
  // The child's rows and text stay silent: only the parent's two model requests are shown.
  std::size_t shown_requests = 0;
  for (auto at = r.out.find("llm_request]"); at != std::string::npos; at = r.out.find("llm_request]", at + 1)) {
    ++shown_requests;
  }
  EXPECT_EQ(shown_requests, 2u) << r.out;
}

// The grant's table of capabilities and names is the sub-agent registry's (sub_agent_runner_test); here
// one grant goes through the program whole, from the model's agent_run arguments to the tools the
// child's request offers: read_workspace admits no write_file even when the names ask for it.
TEST_F(SubAgentRun, TheGrantDecidesTheToolsTheChildIsOffered) {
  const nlohmann::json authority = {{"capabilities",
                                     {{"read_workspace", true},
                                      {"write_workspace", false},
                                      {"execute_shell", false},
                                      {"network_egress", false},
                                      {"create_subprocess", false}}},
                                    {"toolNames", {"grep", "task_list", "write_file"}}};
  server.push(test_support::streamed_tool_call("agent_run", agent_run_args("look", authority)));
  server.push(test_support::streamed_text_answer("child"));
  server.push(test_support::streamed_text_answer("parent"));
  auto r = run("delegate");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(tool_names_sent(sent[1]), (std::vector<std::string>{"grep", "task_list"}));
}

TEST_F(SubAgentRun, NestedSpawnsStopAtTheDepthCap) {
  // The root and the children at depths 1 to 8 each call agent_run; depth 8 is refused, then every level
  // answers, innermost first.
  constexpr int kLevels = 9;
  for (int level = 0; level < kLevels; ++level) {
    server.push(test_support::streamed_tool_call("agent_run", agent_run_args("go deeper")));
  }
  for (int level = kLevels - 1; level >= 0; --level) {
    server.push(test_support::streamed_text_answer("answer at depth " + std::to_string(level)));
  }
  auto r = run("recurse");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(sessions_of_kind("sub-agent").size(), 8u);

  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 2u * kLevels);
  const std::string refused = last_tool_result_sent(sent[kLevels]);
  EXPECT_TRUE(refused.starts_with("tool agent_run error: tool config: sub-agent depth cap = 8\nHINT: No modification"))
      << refused;
  // Depth 7 still spawned: its result carries the depth-8 child's answer.
  const auto seventh = nlohmann::json::parse(last_tool_result_sent(sent[kLevels + 1]));
  EXPECT_EQ(seventh["final_response"], "answer at depth 8");
  EXPECT_NE(r.out.find("answer at depth 0"), std::string::npos);
}

// A concurrency above the cap is refused before anything is recorded: the model reads why, no branch is
// opened, and the session goes on to its next request.
TEST_F(SubAgentRun, AConcurrencyAboveTheCapIsRefusedBeforeTheFork) {
  nlohmann::json args = nlohmann::json::parse(agent_run_args("write the notes"));
  args["maxConcurrency"] = 17;
  server.push(test_support::streamed_tool_call("agent_run", args.dump()));
  server.push(test_support::streamed_text_answer("I will work alone then."));
  auto r = run("delegate");
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 2u);
  const std::string refused = last_tool_result_sent(sent[1]);
  EXPECT_TRUE(refused.starts_with(
      "tool agent_run error: tool sub-agent spawn failed: config: max_concurrency=17 exceeds hard cap 16"))
      << refused;
  EXPECT_NE(r.out.find("I will work alone then."), std::string::npos) << r.out;
  EXPECT_TRUE(sessions_of_kind("sub-agent").empty());
  const auto roots = sessions_of_kind("root");
  ASSERT_EQ(roots.size(), 1u);
  auto entries = adapters::FsWal::load_entries(roots.front());
  ASSERT_TRUE(entries) << entries.error().to_string();
  EXPECT_TRUE(sub_agent_kinds(*entries).empty());
}

// Interrupted while its child runs, the parent drops the agent_run call the way it drops any running
// tool: the call is cancelled with its effect unknown, the branch stays forked without a terminal or a
// merge, and a later start refuses to go on with that session instead of taking it for merged.
TEST_F(SubAgentRun, AnInterruptDuringAChildEndsTheRunAndTheChildsProcesses) {
  server.push(test_support::streamed_tool_call("agent_run", agent_run_args("Work.")));
  server.push(
      test_support::streamed_tool_call("bash", R"({"command":"sleep 300 >/dev/null 2>&1 & echo $! > sleeper.pid"})"));
  server.push(test_support::Reply::hang());
  ProgramOptions opts;
  opts.cwd = workspace.string();
  opts.env_overrides["MIRVAK_HOME"] = home.string();
  opts.env_overrides["HOME"] = root.path().string();
  // The child's start and three model calls before the interrupt take a while on a loaded machine; ending
  // well before the harness's kill shows the interrupt ended the run.
  opts.timeout_seconds = 180;
  opts.interrupt_when = [this] { return server.chat_requests().size() >= 3; };
  const auto started = std::chrono::steady_clock::now();
  auto r = run_program({"run", "go"}, opts);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  const std::string closing_prefix = "error: this session cannot continue: tool outcome unknown for mirvak-";
  const std::string closing_suffix =
      " (agent_run) requires explicit reconciliation; the next mirvak run starts a new session\n";
  const auto closing = r.err.rfind(closing_prefix);
  ASSERT_NE(closing, std::string::npos) << r.err;
  EXPECT_TRUE(r.err.substr(closing).ends_with(closing_suffix)) << r.err;

  const auto parents = sessions_of_kind("root");
  const auto children = sessions_of_kind("sub-agent");
  ASSERT_EQ(parents.size(), 1u);
  ASSERT_EQ(children.size(), 1u);
  const fs::path& parent = parents[0];
  const fs::path& child = children[0];

  // The parent's journal: the call prepared, the fork naming the child, and the call's terminal record,
  // cancelled with its effect unknown. No terminal observation and no merge: the child's result never
  // reached the parent.
  auto journal = adapters::FsWal::load_entries(parent);
  ASSERT_TRUE(journal) << journal.error().to_string();
  EXPECT_EQ(sub_agent_kinds(*journal), std::vector<std::string>{"sub_agent_fork_prepared"});
  std::vector<nlohmann::json> lines;
  {
    std::istringstream text(file_text(parent / "journal.jsonl"));
    for (std::string line; std::getline(text, line);) lines.push_back(nlohmann::json::parse(line));
  }
  ASSERT_GE(lines.size(), 3u);
  const auto& prepared = lines[lines.size() - 3];
  const auto& fork = lines[lines.size() - 2]["payload"];
  const auto& terminal = lines.back()["payload"];
  EXPECT_EQ(prepared["payload"]["type"], "tool_execution_prepared");
  EXPECT_EQ(prepared["payload"]["tool"], "agent_run");
  EXPECT_EQ(fork["type"], "sub_agent_fork_prepared");
  EXPECT_EQ(fork["child_session_id"], child.filename().string());
  EXPECT_EQ(fork["parent_session_id"], parent.filename().string());
  EXPECT_EQ(fork["parent_event_id"], prepared["txn_id"]);
  EXPECT_EQ(terminal["name"], "agent_run");
  EXPECT_EQ(terminal["execution"]["execution_id"], prepared["payload"]["execution_id"]);
  EXPECT_EQ(terminal["execution"]["outcome"], "cancelled");
  EXPECT_EQ(terminal["execution"]["effect_state"], "outcome_unknown");
  EXPECT_EQ(terminal["result"], "tool agent_run cancelled");

  // Rebuilt from the file, the parent holds the call unresolved and keeps its integrity.
  auto replayed = std::make_shared<kernel::engine::Session>(kernel::engine::Session::new_with_max(
      parent.filename().string(), workspace, kernel::engine::TaskStore::empty(parent.filename().string()), true,
      kernel::engine::kResumedSessionMaxMessages));
  kernel::engine::SessionSubscriber applier(replayed);
  for (const auto& e : *journal) applier.on_entry(e);
  EXPECT_EQ(replayed->integrity_failure(), std::nullopt);
  const auto unresolved = replayed->unresolved_tool_executions();
  ASSERT_EQ(unresolved.size(), 1u);
  EXPECT_EQ(unresolved[0].tool, "agent_run");
  EXPECT_EQ(unresolved[0].execution_id, prepared["payload"]["execution_id"].get<std::string>());

  // Both event logs verify; the parent's ends with the call finished as cancelled.
  auto parent_log = adapters::FsEventStore::open(parent);
  ASSERT_TRUE(parent_log) << parent_log.error().to_string();
  auto events = (*parent_log)->read_all();
  ASSERT_TRUE(events);
  std::vector<std::string> tags;
  for (const auto& e : *events) tags.emplace_back(kernel::model::event_tag_name(e.event));
  ASSERT_GE(tags.size(), 2u);
  EXPECT_EQ(tags[tags.size() - 2], "tool_finished");
  EXPECT_EQ(tags.back(), "tool_cancelled");
  EXPECT_NE(file_text(parent / "log.jsonl").find(R"("name":"agent_run","outcome":"cancelled")"), std::string::npos);
  EXPECT_TRUE(adapters::FsEventStore::open(child)) << "the child's event log verifies";
  EXPECT_TRUE(adapters::FsWal::load_entries(child)) << "the child's journal reads";
  EXPECT_EQ(file_text(child / "parent_session"), parent.filename().string());

  // A later start does not take the parent up again as if the child's work had been merged.
  server.push(test_support::streamed_text_answer("Fresh start."));
  ProgramOptions later;
  later.cwd = workspace.string();
  later.env_overrides["MIRVAK_HOME"] = home.string();
  later.env_overrides["HOME"] = root.path().string();
  later.env_removed = {"NO_COLOR", "CLICOLOR_FORCE"};
  later.stdin_text = "status?\n";
  auto reopened = run_program({}, later);
  EXPECT_EQ(reopened.exit_code, 0) << reopened.err;
  EXPECT_NE(reopened.err.find("[mirvak] latest session " + parent.filename().string() +
                              " cannot continue: tool outcome unknown for mirvak-"),
            std::string::npos)
      << reopened.err;
  EXPECT_NE(reopened.err.find(" (agent_run) requires explicit reconciliation; starting a new session\n"),
            std::string::npos)
      << reopened.err;
  EXPECT_NE(reopened.out.find("Fresh start."), std::string::npos) << reopened.out;

  const std::string pid = file_text(workspace / "sleeper.pid");
  ASSERT_FALSE(pid.empty());
  const pid_t sleeper = static_cast<pid_t>(std::stol(pid));
  const bool gone = test_support::gone_within(sleeper, std::chrono::seconds(30));
  if (!gone) ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(gone) << "the child's background process outlived the run";
}

}  // namespace
}  // namespace mirvak::e2e
