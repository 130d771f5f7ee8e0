// `mirvak run PROMPT` end to end: the built program against the test model server, with a private home.
#include "adapters/fs_event_store.hpp"
#include "adapters/vault/model_exchange_vault.hpp"
#include "e2e/run_program.hpp"
#include "e2e/session_folder.hpp"
#include "kernel/model/event.hpp"
#include "kernel/util/hex.hpp"
#include "support/closed_port.hpp"
#include "support/model_server.hpp"
#include "support/process_state.hpp"
#include "support/temp_dir.hpp"
#include "support/file_state.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <fstream>
#include <sstream>

namespace mirvak::e2e {
namespace {

using test_support::ModelServer;
using test_support::Reply;
using test_support::SseStream;
using test_support::TempDir;

using test_support::mode_of;

using test_support::file_text;

class HeadlessRun : public ::testing::Test {
 protected:
  TempDir root;
  std::filesystem::path home = root.path() / "home";
  std::filesystem::path workspace = root.path() / "ws";
  ModelServer server;

  void SetUp() override {
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(workspace);
    ASSERT_TRUE(server.start());
  }

  void configure(const std::string& extra = "") {
    root.write("home/config.toml",
               "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + server.base_url() + "\"\n" + extra, 0600);
  }

  ProgramResult run(std::vector<std::string> args, ProgramOptions opts = {}) {
    opts.cwd = workspace.string();
    opts.env_overrides["MIRVAK_HOME"] = home.string();
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_removed = {"NO_COLOR", "CLICOLOR_FORCE"};
    return run_program(args, opts);
  }

  std::filesystem::path only_session() {
    std::vector<std::filesystem::path> found;
    for (const auto& e : std::filesystem::directory_iterator(home / "sessions")) found.push_back(e.path());
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? std::filesystem::path() : found.front();
  }

  std::string system_message_sent(std::size_t request = 0) {
    auto sent = server.chat_requests();
    if (sent.size() <= request || !sent[request].json) return "";
    for (const auto& m : (*sent[request].json)["messages"]) {
      if (m["role"] == "system") return m["content"].get<std::string>();
    }
    return "";
  }
};

TEST_F(HeadlessRun, UsageAndHelp) {
  auto r = run({"run"});
  EXPECT_EQ(r.exit_code, 2);
  r = run({"workflow", "compile", "--file", "w.md"});
  EXPECT_EQ(r.exit_code, 2);
  r = run({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  const auto companion = r.out.find("\n  companion");
  const auto workflow = r.out.find("\n  workflow");
  ASSERT_NE(companion, std::string::npos) << r.out;
  ASSERT_NE(workflow, std::string::npos) << r.out;
  EXPECT_LT(companion, workflow);
}

// A prompt the shell split into words is one usage error, which says how to quote it, the words in
// their order; nothing starts.
TEST_F(HeadlessRun, APromptInSeveralWordsIsAskedToBeQuoted) {
  configure();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"run", "fix", "the", "bug"}, "error: the prompt is one argument: quote it, as in mirvak run 'fix the bug'\n"},
      {{"run", "don't", "stop"}, "error: the prompt is one argument: quote it, as in mirvak run 'don'\\''t stop'\n"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(server.chat_requests().empty());
  EXPECT_FALSE(std::filesystem::exists(home / "sessions"));
}

TEST_F(HeadlessRun, ConfigurationErrorsEndBeforeTheSessionStarts) {
  struct Case {
    const char* user;
    unsigned mode;
    const char* project;
    std::string error;
  };
  const Case cases[] = {
      // The home in use is MIRVAK_HOME's: the text names its file.
      {nullptr, 0600, nullptr,
       "error: provider profile \"local\" requires a model; configure providers.local.model in " +
           (home / "config.toml").string() + " or .mirvak/config.toml\n"},
      {"[providers.local]\nmodel = \"m\"\napi_key = \"k\"\n", 0644, nullptr,
       "error: user config " + (home / "config.toml").string() +
           " contains an api_key and must have permissions 0600; run chmod 600 " + (home / "config.toml").string() +
           "\n"},
      {"[providers.local]\nmodel = \"m\"\n", 0600, "[providers.local]\napi_key = \"k\"\n",
       "error: project config " + (workspace / ".mirvak" / "config.toml").string() +
           " must not contain providers.*.api_key\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(home / "config.toml");
    std::filesystem::remove(workspace / ".mirvak" / "config.toml");
    if (c.user) root.write("home/config.toml", c.user, c.mode);
    if (c.project) root.write("ws/.mirvak/config.toml", c.project);
    auto r = run({"run", "hello"});
    EXPECT_EQ(r.exit_code, 1) << c.error;
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
  root.write("home/config.toml", "[providers.local]\nmodel = \"m\"\ntemperature = 0.5\n", 0600);
  auto r = run({"run", "hello"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(
      r.err.starts_with("error: parse config " + (home / "config.toml").string() + ": unknown field `temperature`"))
      << r.err;
}

// The refusal of a key others may read names the command that mends it, written as the shell reads it
// (the home's path holds a space and a quote); typed as named, the next run is answered. A private file
// is answered at once and its run says nothing of permissions.
TEST_F(HeadlessRun, AnApiKeyOthersMayReadIsRefusedNamingTheChmodThatMendsIt) {
  home = root.path() / "my o'home";
  std::filesystem::create_directories(home);
  const std::string file = (home / "config.toml").string();
  const std::string config =
      "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + server.base_url() + "\"\napi_key = \"k\"\n";
  for (const unsigned mode : {0600u, 0644u}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove(home / "config.toml");
    root.write("my o'home/config.toml", config, mode);
    if (mode != 0600u) {
      auto refused = run({"run", "hello"});
      EXPECT_EQ(refused.exit_code, 1) << refused.err;
      const std::string prefix = "error: user config " + file + " contains an api_key and must have permissions 0600";
      ASSERT_TRUE(refused.err.starts_with(prefix)) << refused.err;
      const std::string named = "; run ";
      ASSERT_TRUE(refused.err.substr(prefix.size()).starts_with(named)) << refused.err;
      std::string command = refused.err.substr(prefix.size() + named.size());
      command.pop_back();  // the newline
      EXPECT_EQ(command, "chmod 600 '" + root.path().string() + "/my o'\\''home/config.toml'");
      ASSERT_EQ(std::system(command.c_str()), 0) << command;
      EXPECT_EQ(mode_of(home / "config.toml"), 0600u);
    }
    server.push(test_support::streamed_text_answer("Hello back."));
    auto r = run({"run", "hello"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Hello back."), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("permissions"), std::string::npos) << r.err;
  }
}

TEST_F(HeadlessRun, TextAnswerLeavesPrivateVerifiableRecords) {
  configure();
  server.push(test_support::streamed_text_answer("The answer is 42."));
  auto r = run({"run", "what is the answer?"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("The answer is 42."), std::string::npos) << r.out;

  const auto folder = only_session();
  EXPECT_TRUE(
      r.err.starts_with("[mirvak] session_id=" + folder.filename().string() + "  log_dir=" + folder.string() + "\n"))
      << r.err;
  EXPECT_EQ(mode_of(folder), 0700u);
  for (const char* f : {"workspace", "model", "session_kind", "contract.log", "journal.jsonl", "log.jsonl"}) {
    EXPECT_EQ(mode_of(folder / f), 0600u) << f;
  }
  EXPECT_EQ(file_text(folder / "model"), "test-model");
  EXPECT_EQ(file_text(folder / "session_kind"), "root");
  EXPECT_EQ(file_text(folder / "workspace"), std::filesystem::canonical(workspace).string());
  EXPECT_TRUE(
      file_text(folder / "contract.log").starts_with("[FM-008 contract] session=" + folder.filename().string()));
  auto store = adapters::FsEventStore::open(folder);
  EXPECT_TRUE(store) << "event log chain does not verify: " << store.error().to_string();

  auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/chat/completions");
  EXPECT_EQ((*sent[0].json)["model"], "test-model");
  // The model's profile is asked for once, early, and the turn uses that answer.
  std::vector<std::string> paths;
  for (const auto& request : server.requests()) paths.push_back(request.method + " " + request.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"GET /v1/models", "POST /v1/chat/completions"}));
}

TEST_F(HeadlessRun, ToolCallsActOnTheWorkspace) {
  configure();
  root.write("ws/AGENTS.md", "Always answer in English.\n\n");
  server.push(test_support::streamed_tool_call("bash", R"({"command":"echo hi"})", "call_1"));
  server.push(
      test_support::streamed_tool_call("write_file", R"({"path":"notes/out.txt","content":"hello\n"})", "call_2"));
  server.push(test_support::streamed_text_answer("Wrote notes/out.txt."));
  auto r = run({"run", "write the file"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(file_text(workspace / "notes" / "out.txt"), "hello\n");

  auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_TRUE(system_message_sent(0).starts_with("Always answer in English.\n\n")) << system_message_sent(0);
  // The second request carries the bash result back to the model.
  const auto second = sent[1].body;
  EXPECT_NE(second.find(R"("content":"hi\n\n[exit 0]\n","name":"bash","role":"tool")"), std::string::npos) << second;
}

// A command never waits on a program nobody sees: the user's editor and pager are not started, git asks
// for nothing, and standard input is empty. Here the user's editor only leaves a mark, where a real one
// would wait until the command's time-out.
TEST_F(HeadlessRun, ACommandsEditorPagerAndPromptsEndAtOnce) {
  configure();
  root.write("editor.sh", "#!/bin/sh\ntouch '" + (root.path() / "editor-ran").string() + "'\n", 0755);
  const std::string command =
      "git init -q . && git -c user.name=n -c user.email=e@example.com commit --allow-empty; "
      "echo \"stdin=$(readlink /proc/$$/fd/0) editor=$EDITOR visual=$VISUAL git_editor=$GIT_EDITOR "
      "prompt=$GIT_TERMINAL_PROMPT pager=$PAGER git_pager=$GIT_PAGER\"";
  server.push(test_support::streamed_tool_call("bash", nlohmann::json{{"command", command}}.dump(), "call_1"));
  server.push(test_support::streamed_text_answer("Commit needs a message."));
  ProgramOptions opts;
  const std::string editor = (root.path() / "editor.sh").string();
  for (const char* name : {"EDITOR", "VISUAL", "GIT_EDITOR", "PAGER", "GIT_PAGER"}) opts.env_overrides[name] = editor;
  opts.env_overrides["GIT_TERMINAL_PROMPT"] = "1";
  auto r = run({"run", "commit"}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  const auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 2u);
  const auto& messages = (*sent[1].json)["messages"];
  const std::string result = messages.back()["content"].get<std::string>();
  EXPECT_EQ(messages.back()["role"], "tool");
  EXPECT_NE(result.find("There was a problem with the editor 'false'"), std::string::npos) << result;
  EXPECT_NE(
      result.find("stdin=/dev/null editor=false visual=false git_editor=false prompt=0 pager=cat git_pager=cat\n"),
      std::string::npos)
      << result;
  EXPECT_FALSE(std::filesystem::exists(root.path() / "editor-ran"));
}

TEST_F(HeadlessRun, AFailedCommandAndARefusedCallSayWhatHappened) {
  configure();
  server.push(test_support::streamed_tool_call("bash", R"({"command":"ls /nonexistent-dir"})", "call_1"));
  server.push(test_support::streamed_tool_call("edit", R"({"path":"notes.txt"})", "call_2"));
  server.push(test_support::streamed_text_answer("Neither worked."));
  auto r = run({"run", "try"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  // The rows keep their layout; only the status words say more.
  EXPECT_NE(r.out.find(" exit 2 bash] "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(" ok bash] "), std::string::npos) << r.out;
  const auto refused = r.out.find("approvals: edit x0 denied (");
  ASSERT_NE(refused, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(") [attention; audit: 1 decision]", refused), std::string::npos) << r.out;
}

TEST_F(HeadlessRun, TaskToolCallsLeaveTheTaskListSaved) {
  configure();
  server.push(test_support::streamed_tool_call("task_create", R"({"subject":" Write parser ","activeForm":"Writing"})",
                                               "call_1"));
  server.push(test_support::streamed_tool_call("task_update", R"({"taskId":"t-1","status":"in_progress"})", "call_2"));
  server.push(test_support::streamed_text_answer("Started."));
  auto r = run({"run", "plan the work"});
  ASSERT_EQ(r.exit_code, 0) << r.err << r.out;

  auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_NE(system_message_sent(0).find("Use the four `task_*` tools:"), std::string::npos);
  EXPECT_NE(sent[1].body.find(R"(Task \"t-1\" created with status pending: Write parser)"), std::string::npos)
      << sent[1].body;
  EXPECT_NE(sent[2].body.find(R"(Task \"t-1\" updated to in_progress.)"), std::string::npos) << sent[2].body;

  const auto folder = only_session();
  const std::string text = file_text(folder / "tasks.json");
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 2,\n")) << text;
  const auto list = nlohmann::json::parse(text);
  EXPECT_EQ(list["session_id"], folder.filename().string());
  EXPECT_EQ(list["next_id"], 2);
  ASSERT_EQ(list["tasks"].size(), 1u);
  const auto& task = list["tasks"][0];
  EXPECT_EQ(task["id"], "t-1");
  EXPECT_EQ(task["subject"], "Write parser");
  EXPECT_EQ(task["status"], "in_progress");
  EXPECT_EQ(task["active_form"], "Writing");
  EXPECT_FALSE(task.contains("description"));
}

TEST_F(HeadlessRun, DisablingAnUnknownToolFailsAfterTheSessionFolderExists) {
  configure("[tools]\ndisabled = [\"nope\"]\n");
  auto r = run({"run", "hello"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("error: cannot disable unknown Tool \"nope\"\n"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(only_session() / "contract.log"));
  EXPECT_TRUE(server.chat_requests().empty());
}

TEST_F(HeadlessRun, ModelFailuresEndWithStatusOne) {
  configure();
  server.push(std::vector<Reply>(8, Reply::error(500, "server exploded")));
  ProgramOptions opts;
  opts.env_overrides["MIRVAK_TEST_NO_RETRY_WAIT"] = "1";  // the 5 s and 10 s back-off, not the attempts
  auto r = run({"run", "hello"}, opts);
  EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
  EXPECT_EQ(server.chat_requests().size(), 3u) << "a transient failure is tried three times in all";
  // The user reads the server's own words; the records keep only the body's digest and size.
  EXPECT_NE(r.err.find("error: model: transient: status 500: sha256="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; server message: server exploded\n"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("err llm] transient: status 500: sha256="), std::string::npos) << r.out;
  const auto folder = only_session();
  for (const char* record : {"journal.jsonl", "log.jsonl"}) {
    EXPECT_EQ(file_text(folder / record).find("server exploded"), std::string::npos) << record;
  }
}

TEST_F(HeadlessRun, AMissingModelAndARefusedConnectionSayWhyOnStandardError) {
  configure();
  server.push(
      Reply::body(404, R"({"error":{"message":"model 'x' not found, try pulling it first"}})", "application/json"));
  auto missing = run({"run", "hello"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("error: model: permanent status 404: sha256="), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("; server message: model 'x' not found, try pulling it first\n"), std::string::npos)
      << missing.err;
  // A server that answered is no server missing.
  EXPECT_EQ(missing.err.find("no model server answered"), std::string::npos) << missing.err;

  test_support::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  root.write("home/config.toml",
             "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + closed.base_url() + "\"\n", 0600);
  ProgramOptions opts;
  opts.env_overrides["MIRVAK_TEST_NO_RETRY_WAIT"] = "1";
  auto refused = run({"run", "hello"}, opts);
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("error: model: transient: "), std::string::npos) << refused.err;
  // Where the server was looked for and where that is set, after the failure itself.
  const std::string row = "\n[mirvak] no model server answered at " + closed.base_url() + ": base_url in " +
                          (home / "config.toml").string() +
                          " names it; start the server there, or set base_url to where it runs\n";
  EXPECT_NE(refused.err.find(row), std::string::npos) << refused.err;
  EXPECT_LT(refused.err.find("error: model: transient: "), refused.err.find(row)) << refused.err;
  // Every attempt's row names the reason, the first one too.
  const auto first = refused.out.find("err llm] transient: ");
  EXPECT_NE(first, std::string::npos) << refused.out;
  EXPECT_LT(first, refused.out.find("llm retry]")) << refused.out;
}

// A streamed delta is on the event log and shown while the model holds the stream open after it: the
// deltas at hand are written before the run waits for more, not held for the ones that follow. Held, the
// delta never reaches the log, no interrupt comes, and the run is killed at its time-out.
TEST_F(HeadlessRun, ADeltaIsWrittenAndShownWhileTheModelPausesAfterIt) {
  configure();
  server.push(Reply::stream(SseStream().role().text("Thinking").hang()));
  ProgramOptions opts;
  opts.timeout_seconds = 60;
  opts.interrupt_when = [this] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home / "sessions", ec)) {
      if (file_text(e.path() / "log.jsonl").find("Thinking") != std::string::npos) return true;
    }
    return false;
  };
  auto r = run({"run", "think slowly"}, opts);
  EXPECT_EQ(r.exit_code, 1) << "the delta waited for the rest of the stream\n" << r.err << r.out;
  EXPECT_NE(r.out.find("[turn 0 assistant_text_delta]"), std::string::npos) << r.out;
}

// The server never answers the profile request; the discovery gives up on its own after five seconds.
// Interrupted while its turn waits for that answer, the turn ends at once: a turn that waited for the
// discovery would go on to record the profile it fell back to.
TEST_F(HeadlessRun, InterruptWhileTheModelsProfileIsAskedForEndsTheRunAtOnce) {
  configure();
  server.set_models_reply(Reply::hang());
  ProgramOptions opts;
  opts.timeout_seconds = 60;
  opts.interrupt_when = [this] {
    const auto requests = server.requests();
    const bool asked =
        std::any_of(requests.begin(), requests.end(), [](const auto& request) { return request.path == "/v1/models"; });
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home / "sessions", ec)) {
      if (asked && file_text(e.path() / "log.jsonl").find(R"("type":"turn_started")") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  auto r = run({"run", "hello"}, opts);
  EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
  EXPECT_TRUE(server.chat_requests().empty());
  const auto folder = only_session();
  EXPECT_TRUE(adapters::FsEventStore::open(folder));
  EXPECT_EQ(events_of_type(folder, "model_context_profile_resolved").size(), 0u) << file_text(folder / "log.jsonl");
  const auto finished = events_of_type(folder, "turn_finished");
  ASSERT_EQ(finished.size(), 1u) << file_text(folder / "log.jsonl");
  EXPECT_EQ(finished[0]["status"], "cancelled");
}

// Ctrl-C, SIGTERM and SIGHUP cancel the running turn and the process ends with status 1 once the records
// are closed. The model holds its reply open for good, so a run that waited for it instead would be
// killed at its time-out.
TEST_F(HeadlessRun, InterruptTerminationAndHangUpCancelTheTurnAndCloseTheRecords) {
  enum class While { starting, streaming, running_a_command };
  struct Case {
    int signal;
    While during;
  };
  const Case cases[] = {
      {SIGINT, While::streaming},         {SIGTERM, While::streaming},         {SIGHUP, While::streaming},
      {SIGINT, While::running_a_command}, {SIGTERM, While::running_a_command}, {SIGHUP, While::running_a_command},
      {SIGTERM, While::starting},
  };
  for (const auto& c : cases) {
    const std::string label = std::string(strsignal(c.signal)) + " case " + std::to_string(static_cast<int>(c.during));
    std::filesystem::remove_all(home / "sessions");
    std::filesystem::remove_all(workspace);
    std::filesystem::create_directories(workspace);
    ModelServer model;
    ASSERT_TRUE(model.start());
    root.write("home/config.toml",
               "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + model.base_url() + "\"\n", 0600);

    ProgramOptions opts;
    opts.timeout_seconds = 60;
    opts.interrupt_signal = c.signal;
    switch (c.during) {
      case While::starting:
        // Signalled as soon as the session folder exists, which may be before the runtime starts.
        model.push(Reply::hang());
        opts.interrupt_when = [this] { return std::filesystem::exists(home / "sessions"); };
        break;
      case While::streaming:
        model.push(Reply::stream(SseStream().role().text("Thinking").hang()));
        opts.interrupt_when = [&model] { return !model.chat_requests().empty(); };
        break;
      case While::running_a_command:
        model.push(test_support::streamed_tool_call(
            "bash", R"({"command":"echo $$ > shell.pid; echo started > started.txt; sleep 60; echo x > late.txt"})",
            "call_1"));
        model.push(test_support::streamed_text_answer("done"));
        opts.interrupt_when = [this] { return std::filesystem::exists(workspace / "started.txt"); };
        break;
    }
    auto r = run({"run", "work slowly"}, opts);
    EXPECT_EQ(r.exit_code, 1) << label << "\n" << r.err << r.out;

    const auto folder = only_session();
    const auto lines = journal_lines(folder);
    auto store = adapters::FsEventStore::open(folder);
    EXPECT_TRUE(store) << label << ": " << store.error().to_string();
    const auto finished = events_of_type(folder, "turn_finished");
    switch (c.during) {
      case While::starting:
        // Whether or not its turn had begun, no turn completed and the session is closed.
        for (const auto& turn : finished) EXPECT_EQ(turn["status"], "cancelled") << label;
        EXPECT_TRUE(ends_with_session_end(lines)) << label << "\n" << file_text(folder / "journal.jsonl");
        break;
      case While::streaming:
        // The turn is recorded as cancelled where it stood: its model call failed as cancelled, then the
        // session closed.
        ASSERT_EQ(finished.size(), 1u) << label << "\n" << file_text(folder / "log.jsonl");
        EXPECT_EQ(finished[0]["turn"], 0) << label;
        EXPECT_EQ(finished[0]["status"], "cancelled") << label;
        ASSERT_GE(lines.size(), 2u) << label;
        EXPECT_EQ(lines[lines.size() - 2]["payload"]["type"], "llm_error") << label;
        EXPECT_TRUE(lines[lines.size() - 2]["payload"].value("error", "").starts_with("class=cancelled;")) << label;
        EXPECT_TRUE(ends_with_session_end(lines)) << label << "\n" << file_text(folder / "journal.jsonl");
        break;
      case While::running_a_command: {
        // A command cut off has an unknown effect: its terminal record says so and the session, left
        // for reconciliation, gets no session_end.
        ASSERT_FALSE(lines.empty()) << label;
        EXPECT_EQ(lines.back()["payload"]["execution"].value("outcome", ""), "cancelled") << label;
        EXPECT_FALSE(ends_with_session_end(lines)) << label;
        EXPECT_NE(r.err.find("requires explicit reconciliation"), std::string::npos) << label << "\n" << r.err;
        EXPECT_TRUE(std::filesystem::exists(workspace / "started.txt")) << label;
        // Once the shell is gone it can write nothing more. The command outlasts any delay before the
        // signal, so the signal always finds it running.
        const pid_t shell = static_cast<pid_t>(std::stol(file_text(workspace / "shell.pid")));
        EXPECT_TRUE(test_support::gone_within(shell, std::chrono::seconds(30)))
            << label << ": the shell outlived the run";
        EXPECT_FALSE(std::filesystem::exists(workspace / "late.txt")) << label << ": the command outlived the run";
        EXPECT_EQ(model.chat_requests().size(), 1u) << label << ": the cancelled turn asked the model again";
        break;
      }
    }
  }
}

TEST_F(HeadlessRun, ASecondTerminationRequestEndsTheProcessAtOnce) {
  configure();
  // A background process that ignores SIGTERM and waits for a file the test writes only once the run is
  // over holds the session open: closing it means ending that process first, after the runner's grace,
  // lengthened here far past a loaded machine's delays. The second signal comes once the first has
  // cancelled the model call, while the run closes the session.
  server.push(test_support::streamed_tool_call(
      "bash",
      R"({"command":"(trap '' TERM; echo $BASHPID > held.tmp; mv held.tmp held.pid; while [ ! -e go ]; do sleep 0.05; done; echo > released) >/dev/null 2>&1 &"})",
      "call_1"));
  server.push(Reply::stream(SseStream().role().text("Thinking").hang()));
  ProgramOptions opts;
  opts.timeout_seconds = 60;
  opts.env_overrides["MIRVAK_TEST_CLEANUP_GRACE_MS"] = "60000";
  opts.interrupt_signal = SIGTERM;
  opts.interrupt_when = [this] {
    return server.chat_requests().size() == 2 && std::filesystem::exists(workspace / "held.pid");
  };
  opts.interrupt_again_when = [this] {
    return file_text(only_session() / "log.jsonl").find(R"("type":"llm_error")") != std::string::npos;
  };
  auto r = run({"run", "think slowly"}, opts);
  const auto held_file = workspace / "held.pid";
  ASSERT_TRUE(std::filesystem::exists(held_file)) << r.err;
  const pid_t held = static_cast<pid_t>(std::stol(file_text(held_file)));
  // Whatever the test sees, the held process is let go and then ended.
  std::ofstream(workspace / "go").flush();
  struct EndHeld {
    pid_t pid;
    ~EndHeld() {
      if (!test_support::gone_within(pid, std::chrono::seconds(5))) ::kill(pid, SIGKILL);
    }
  } end_held{held};

  // The process died of the second signal, and did so inside the closing: the session's records were
  // never closed, which an orderly end (the first signal alone, or the second waiting for the closing)
  // always does after ending the held process.
  EXPECT_EQ(r.exit_code, 128 + SIGTERM) << r.err << r.out;
  const auto folder = only_session();
  const auto lines = journal_lines(folder);
  EXPECT_FALSE(lines.empty());
  EXPECT_FALSE(ends_with_session_end(lines)) << file_text(folder / "journal.jsonl");
  EXPECT_EQ(events_of_type(folder, "session_end").size(), 0u) << file_text(folder / "log.jsonl");
  // The held process never got past its wait, and the run's end took it along: nothing is left behind.
  EXPECT_TRUE(test_support::gone_within(held, std::chrono::seconds(30))) << "process " << held << " outlived the run";
  EXPECT_FALSE(std::filesystem::exists(workspace / "released"));
}

// The exit status a user and a script see: a transient failure that a retry mends is a success;
// a command that cannot start says why and fails.
TEST_F(HeadlessRun, ExitStatuses) {
  configure();
  server.push(Reply::error(503, "busy"));
  server.push(test_support::streamed_text_answer("Recovered."));
  ProgramOptions retry_at_once;
  retry_at_once.env_overrides["MIRVAK_TEST_NO_RETRY_WAIT"] = "1";  // the attempts, not the 5 s back-off
  auto r = run({"run", "hello"}, retry_at_once);
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(server.chat_requests().size(), 2u);
  EXPECT_NE(r.out.find("Recovered."), std::string::npos) << r.out;

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"companion", "serve"}, "error: companion host requires a complete companion configuration\n"},
  };
  for (const auto& c : cases) {
    auto answer = run(c.args);
    EXPECT_EQ(answer.exit_code, 1) << c.error << answer.err;
    EXPECT_EQ(answer.err, c.error);
    EXPECT_EQ(answer.out, "");
  }
}

// The api_key of the user file goes only to the endpoint the user file names; a project file that
// points the profile elsewhere gets no key, and the user is told.
TEST_F(HeadlessRun, ApiKeyReachesOnlyTheEndpointOfTheUserFile) {
  ModelServer project_server;
  ASSERT_TRUE(project_server.start());
  root.write("home/config.toml",
             "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + server.base_url() +
                 "\"\napi_key = \"sk-user-secret\"\n",
             0600);
  server.push(test_support::streamed_text_answer("From the user's endpoint."));
  auto r = run({"run", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto sent = server.chat_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-user-secret");
  EXPECT_EQ(r.err.find("api_key"), std::string::npos) << r.err;

  root.write("ws/.mirvak/config.toml", "[providers.local]\nbase_url = \"" + project_server.base_url() + "\"\n");
  project_server.push(test_support::streamed_text_answer("From the project's endpoint."));
  r = run({"run", "hello"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(server.chat_requests().size(), 1u) << "the user's endpoint was asked again";
  auto redirected = project_server.requests();
  ASSERT_FALSE(redirected.empty());
  for (const auto& request : redirected) {
    for (const auto& [name, value] : request.headers) {
      EXPECT_EQ(value.find("sk-user-secret"), std::string::npos) << name;
    }
    EXPECT_EQ(request.body.find("sk-user-secret"), std::string::npos);
    // No key at all: the header, when sent, carries an empty token.
    const std::string authorization = request.header("Authorization").value_or("");
    EXPECT_TRUE(authorization.empty() || authorization == "Bearer") << authorization;
  }
  EXPECT_NE(r.err.find("[mirvak] the project configuration points provider profile \"local\" at " +
                       project_server.base_url() +
                       "; the api_key from the user configuration is not sent there\n"),
            std::string::npos)
      << r.err;
}

// Ctrl-C while the model's bash command runs: the command and everything it started end, the records
// say the call was cancelled with its effect unknown (the command may have done anything), and the
// run ends with the session's own reason rather than being killed.
TEST_F(HeadlessRun, InterruptDuringABashCommandEndsItsWholeTreeAndLeavesItsOutcomeUnknown) {
  configure();
  // A subshell that starts a grandchild; every process writes its id once it runs.
  const std::string command =
      "(sleep 300 & echo $! > grandchild.pid; sleep 300) & echo $! > child.pid; echo $$ > shell.pid; wait";
  server.push(test_support::streamed_tool_call("bash", nlohmann::json{{"command", command}}.dump(), "call_1"));
  server.push(test_support::streamed_text_answer("never asked"));
  const char* pid_files[] = {"shell.pid", "child.pid", "grandchild.pid"};
  ProgramOptions opts;
  opts.timeout_seconds = 60;
  opts.interrupt_when = [&] {
    for (const char* f : pid_files) {
      const std::string text = file_text(workspace / f);
      if (text.empty() || text.back() != '\n') return false;
    }
    return true;
  };
  auto r = run({"run", "start the servers"}, opts);
  EXPECT_EQ(r.exit_code, 1) << r.err << r.out;
  EXPECT_EQ(server.chat_requests().size(), 1u);
  const std::string closing_prefix = "error: this session cannot continue: tool outcome unknown for mirvak-";
  const std::string closing_suffix =
      " (bash) requires explicit reconciliation; the next mirvak run starts a new session\n";
  const auto closing = r.err.rfind(closing_prefix);
  ASSERT_NE(closing, std::string::npos) << r.err;
  EXPECT_TRUE(r.err.substr(closing).ends_with(closing_suffix)) << r.err;

  for (const char* f : pid_files) {
    const pid_t pid = static_cast<pid_t>(std::stol(file_text(workspace / f)));
    bool gone = false;
    // Half a minute: a killed process ends only when a loaded machine next runs it.
    for (int i = 0; i < 3000 && !gone; ++i) {
      gone =
          ::kill(pid, 0) != 0 || file_text("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
      if (!gone) ::usleep(10000);
    }
    EXPECT_TRUE(gone) << f << " " << pid << " outlived the interrupt";
  }

  const auto folder = only_session();
  auto store = adapters::FsEventStore::open(folder);
  ASSERT_TRUE(store) << "event log chain does not verify: " << store.error().to_string();
  auto events = (*store)->read_all();
  ASSERT_TRUE(events);
  std::vector<std::string> tags;
  for (const auto& e : *events) tags.emplace_back(kernel::model::event_tag_name(e.event));
  EXPECT_NE(std::find(tags.begin(), tags.end(), "tool_started"), tags.end());
  EXPECT_EQ(tags.back(), "tool_cancelled");

  // The journal ends with the execution's terminal record: cancelled, effect unknown, so a resumed
  // session sees it unresolved.
  std::vector<nlohmann::json> entries;
  std::istringstream journal(file_text(folder / "journal.jsonl"));
  for (std::string line; std::getline(journal, line);) entries.push_back(nlohmann::json::parse(line));
  ASSERT_GE(entries.size(), 2u);
  const auto& prepared = entries[entries.size() - 2]["payload"];
  const auto& terminal = entries.back()["payload"];
  EXPECT_EQ(prepared["type"], "tool_execution_prepared");
  EXPECT_EQ(terminal["execution"]["execution_id"], prepared["execution_id"]);
  EXPECT_EQ(terminal["execution"]["outcome"], "cancelled");
  EXPECT_EQ(terminal["execution"]["effect_state"], "outcome_unknown");
  EXPECT_EQ(terminal["result"], "tool bash cancelled");
}

// With exchange capture on in the user file, a real run's exchange lands in the encrypted vault under
// the home folder, and nothing of it is readable there in the clear.
TEST_F(HeadlessRun, ExchangeCaptureReachesTheEncryptedVault) {
  configure("diagnostic_exchange_capture = true\n");
  server.push(test_support::streamed_text_answer("Captured answer."));
  auto r = run({"run", "a prompt worth keeping"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string session_id = only_session().filename().string();

  auto vault = adapters::vault::EncryptedModelExchangeVault::open(home);
  ASSERT_TRUE(vault) << vault.error();
  const auto file = (*vault)->session_vault_path(session_id);
  ASSERT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(mode_of(file), 0600u);
  const std::string stored = file_text(file);
  EXPECT_EQ(stored.find("a prompt worth keeping"), std::string::npos);
  EXPECT_EQ(stored.find("Captured answer"), std::string::npos);

  auto frames = (*vault)->read_session(session_id);
  ASSERT_TRUE(frames) << frames.error();
  ASSERT_GE(frames->size(), 3u);
  const auto* request = std::get_if<kernel::model::RequestFrame>(&frames->front());
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->body_hex, kernel::util::to_hex(server.chat_requests().at(0).body));
  EXPECT_EQ(request->context.session_id, session_id);
  const auto* done = std::get_if<kernel::model::CompletedFrame>(&frames->back());
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, 200);
}

}  // namespace
}  // namespace mirvak::e2e
