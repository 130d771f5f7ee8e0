// The durable records of a workflow request, damaged as a hand, a disk or an earlier program leaves them:
// the workflow journal, "execution.json", the approval record in the home and "workflow.ir.json". Each
// is refused before any stage runs, naming its file, what is wrong with it and a way out, and the way out
// is followed to a run that goes on. A halted request may be sent again as often as the user likes.
#include "e2e/run_program.hpp"
#include "e2e/workflow_repl_fixture.hpp"
#include "support/demo_workflow_ir.hpp"
#include "support/nobody.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kRecordsContract{test_support::kDemoScaffoldContract};

// The README's example workflow: a retryable first stage judged by a file, then a review.
const std::string kReleaseNotesIr =
    R"({"schema_version":1,"workflow_id":"release-notes","compiled_from":"workflow.md","source_sha256":"",)"
    R"("ir_sha256":"","stages":[{"id":"write-notes","prompt":"Write notes.md summarising the change for {user_task}.",)"
    R"("retryable":true,"gates":[{"kind":"file_contains","path":"notes.md","needle":"Summary"}]},)"
    R"({"id":"review","prompt":"Read notes.md and fix anything unclear.","retryable":false,"gates":[]}]})";

std::vector<nlohmann::json> journal_facts(const fs::path& journal) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(read_file(journal));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

class WorkflowRecords : public WorkflowReplFixture {
 protected:
  const fs::path ir_path = workspace / ".mirvak" / "workflows" / "demo" / "workflow.ir.json";

  void approved_demo() {
    unapproved_demo();
    approve("demo");
  }

  /// The demo workspace, committed, its workflow compiled and never approved.
  void unapproved_demo() {
    root.write("ws/AGENTS.md", "Build with care.\n");
    root.write("ws/src/.keep", "");
    root.write("ws/notes.txt", "notes\n");
    root.write("ws/.mirvak/scaffold.toml", kRecordsContract);
    root.write("ws/.mirvak/workflows/demo/workflow.ir.json",
               test_support::with_text_digest(test_support::contract_demo_ir()).dump(2) + "\n");
    git("init -q -b main");
    git("add -A");
    git("commit -q -m start");
  }

  ProgramResult approve(const std::string& id) {
    auto approved = mirvak({"workflow", "approve", "--ir", ".mirvak/workflows/" + id + "/workflow.ir.json", "--yes"});
    EXPECT_EQ(approved.exit_code, 0) << approved.err;
    return approved;
  }

  /// The replies of both stages of the demo workflow, each writing the file its gate asks for.
  void push_both_stages() {
    server.push(test_support::tool_call_then_answer(
        "write_file", R"({"scope":"src/**","relative":"plan.md","content":"the plan\n"})", "planned"));
    server.push(test_support::tool_call_then_answer(
        "write_file", R"({"scope":"src/**","relative":"main.c","content":"int main(void) { return 0; }\n"})", "built"));
  }

  ProgramResult request(const std::string& req, const std::string& task = "the parser") {
    return mirvak({}, "@workflow:demo @task:" + req + " " + task + "\n");
  }

  /// The demo request for `req` completes.
  void completes(const std::string& req, const std::string& task = "the parser") {
    push_both_stages();
    const auto before = server.chat_requests().size();
    auto r = request(req, task);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("planned\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("built\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(server.chat_requests().size(), before + 4);
  }

  /// The request is refused with `text` in its failure line, runs no stage and leaves the run folder's
  /// records as they were.
  void refused_before_any_stage(const std::string& req, const std::string& text) {
    const auto asked = server.chat_requests().size();
    const fs::path folder = workflow_folder_of(req);
    const std::string journal = read_file(folder / "journal.jsonl");
    auto r = request(req);
    EXPECT_EQ(r.exit_code, 1);
    const auto at = r.err.find("workflow execution failed: ");
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(text, at), std::string::npos) << r.err;
    EXPECT_EQ(server.chat_requests().size(), asked) << r.err;
    EXPECT_EQ(read_file(folder / "journal.jsonl"), journal);
  }

  /// The request for `req` as nobody, everything under the test root handed to that user first (the test
  /// is root), so that a file of mode 0000 does not read.
  ProgramResult request_as_nobody(const std::string& req) {
    EXPECT_EQ(test_support::hand_to_nobody(root.path()), "");
    return run_program({}, options_as(test_support::kNobodyId, "@workflow:demo @task:" + req + " the parser\n"));
  }

  /// Runs the command a refusal names between backticks in `line` as the user types it (from the folder
  /// above the workspace, answering YES), the first such command that starts with "mirvak ".
  ProgramResult follow_command(const std::string& line) {
    const auto open = line.find("`mirvak ");
    EXPECT_NE(open, std::string::npos) << line;
    if (open == std::string::npos) return {};
    const auto close = line.find('`', open + 1);
    const std::string command = line.substr(open + 8, close - open - 8);
    std::vector<std::string> words;
    std::istringstream split(command);
    for (std::string word; split >> word;) {
      EXPECT_EQ(word.find('\''), std::string::npos) << "a quoted word in " << command;
      words.push_back(word);
    }
    auto opts = options_as(std::nullopt, "YES\n");
    opts.cwd = root.path().string();
    return run_program(words, opts);
  }

  /// The line of `err` that `words` begins, from there on, or empty.
  static std::string line_from(const std::string& err, const std::string& words) {
    const auto at = err.find(words);
    return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
  }

  /// The folder the request's records live in, whatever its records hold now.
  fs::path workflow_folder_of(const std::string& req) const {
    kernel::util::Sha256 h;
    h.update(std::string_view("demo")).update_zero().update(req);
    return home / "sessions" / ("workflow-" + h.finish_hex());
  }
};

// A completed request whose workflow journal is deleted or emptied, its execution record left, is refused
// by name: nothing says which of its stages ran, so none runs again of itself. The way out the refusal
// names starts the requirement over, and is followed.
TEST_F(WorkflowRecords, AJournalDeletedOrEmptiedBesideItsRecordIsRefusedAndARestartGetsOut) {
  approved_demo();
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    const char* what;
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& j) { fs::remove(j); }, "missing"},
      {"emptied", [](const fs::path& j) { fs::resize_file(j, 0); }, "empty"},
      {"cut inside its first line", [](const fs::path& j) { fs::resize_file(j, 20); }, "holds no whole fact"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string req = "r" + std::to_string(++n);
    completes(req);
    const fs::path folder = workflow_folder_of(req);
    const fs::path journal = folder / "journal.jsonl";
    c.damage(journal);
    const std::string refusal = journal.string() + ": " + c.what + " beside " + (folder / "execution.json").string() +
                                ", which binds an execution of workflow 'demo' requirement '" + req +
                                "'; no stage ran: send the request again with @restart-workflow before its task "
                                "(\"the parser\") to start it over, or use a new requirement id";
    refused_before_any_stage(req, refusal);
    // Sent again as it was, it is refused again: nothing ran in between.
    refused_before_any_stage(req, refusal);
    completes(req, "@restart-workflow the parser");
    const auto facts = journal_facts(journal);
    ASSERT_FALSE(facts.empty());
    EXPECT_EQ(facts.front()["kind"], "execution_binding");
    EXPECT_EQ(facts.back()["kind"], "completed");
    // Whole again, the request is what it was: already completed.
    auto again = request(req);
    EXPECT_NE(again.err.find("Workflow 'demo' requirement '" + req + "' already completed"), std::string::npos)
        << again.err;
  }
}

// A run whose first fact is written and nothing after it (a kill, or a failure before its first stage)
// goes on at the next request from its first stage.
TEST_F(WorkflowRecords, ARecordWhoseJournalHoldsOnlyItsBindingGoesOn) {
  approved_demo();
  completes("r1");
  const fs::path journal = workflow_folder_of("r1") / "journal.jsonl";
  const std::string text = read_file(journal);
  root.write(fs::relative(journal, root.path()).string(), text.substr(0, text.find('\n') + 1), 0600);
  ASSERT_EQ(journal_facts(journal).front()["kind"], "execution_binding");
  fs::remove(workspace / "src" / "plan.md");
  fs::remove(workspace / "src" / "main.c");
  completes("r1");
}

// The README's example halted at its first stage may be sent again as often as the user likes: each time
// the stage restarts in a new child and halts again, and once the model writes the notes the run goes on.
TEST_F(WorkflowRecords, AHaltedRequestMayBeSentAgainAnyNumberOfTimes) {
  root.write("ws/README.md", "the project\n");
  root.write("ws/.mirvak/workflows/release-notes/workflow.ir.json",
             test_support::with_text_digest(nlohmann::json::parse(kReleaseNotesIr)).dump(2) + "\n");
  git("init -q -b main");
  git("add -A");
  git("commit -q -m start");
  approve("release-notes");
  const std::string line = "@workflow:release-notes @task:REQ-13 summarise again\n";
  for (int send = 1; send <= 4; ++send) {
    SCOPED_TRACE("send " + std::to_string(send));
    // The first send makes an attempt and its retry in one child; each later one restarts the stage in a
    // new child, whose journal is shorter than the first child's, and halts once its attempt fails.
    const int attempts = send == 1 ? 2 : 1;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      server.push(test_support::streamed_tool_call("list_dir", R"({"path":"."})", "call_list"));
      server.push(test_support::streamed_text_answer("nothing written"));
    }
    const auto asked = server.chat_requests().size();
    auto r = mirvak({}, line);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("workflow halted at write-notes: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("regressed"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("workflow execution failed"), std::string::npos) << r.err;
    EXPECT_EQ(server.chat_requests().size(), asked + 2 * attempts) << r.err;
  }
  server.push(test_support::tool_call_then_answer(
      "write_file", R"({"path":"notes.md","content":"Summary: the parser is faster.\n"})", "noted"));
  server.push(test_support::streamed_text_answer("reviewed"));
  auto done = mirvak({}, line);
  EXPECT_EQ(done.exit_code, 0) << done.err;
  // Each stage's answer streams under its own attempt's row.
  const auto noted = done.out.find("\nnoted\n");
  ASSERT_NE(noted, std::string::npos) << done.out;
  EXPECT_NE(done.out.find("\nreviewed\n", noted), std::string::npos) << done.out;
}

// A journal in which one child session's cursor truly went back cannot be gone on from: the refusal keeps
// its words and names the way out, which is followed.
TEST_F(WorkflowRecords, AChildCursorThatWentBackNamesTheRestart) {
  approved_demo();
  for (int attempt = 0; attempt < 2; ++attempt) server.push(test_support::streamed_text_answer("no plan yet"));
  auto halted = request("r1");
  ASSERT_NE(halted.err.find("workflow halted at plan: "), std::string::npos) << halted.err;
  const fs::path journal = workflow_folder_of("r1") / "journal.jsonl";
  auto facts = journal_facts(journal);
  std::vector<std::size_t> attempts;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    if (facts[i]["kind"] == "stage_attempt_result") attempts.push_back(i);
  }
  ASSERT_EQ(attempts.size(), 2u);
  ASSERT_EQ(facts[attempts[0]]["child_session_id"], facts[attempts[1]]["child_session_id"]);
  const std::uint64_t first = facts[attempts[0]]["journal_entries"];
  ASSERT_GT(first, 1u);
  facts[attempts[1]]["journal_entries"] = first - 1;
  std::string text;
  for (const auto& f : facts) text += f.dump() + "\n";
  root.write(fs::relative(journal, root.path()).string(), text, 0600);

  refused_before_any_stage("r1", "Workflow journal '" + journal.string() +
                                     "' stage 'plan' child session cursor "
                                     "regressed from " +
                                     std::to_string(first) + " to " + std::to_string(first - 1) +
                                     "; the run cannot go on from this journal: send the request again with "
                                     "@restart-workflow before its task (\"the parser\") to start it over");
  completes("r1", "@restart-workflow the parser");
}

// The execution record deleted or changed: refused naming it, what is wrong and a way out that works.
TEST_F(WorkflowRecords, AnExecutionRecordDeletedOrChangedIsRefusedNamingIt) {
  approved_demo();
  // A completed run whose record is deleted: its journal says what ran, but not under which binding.
  completes("r1");
  {
    const fs::path folder = workflow_folder_of("r1");
    fs::remove(folder / "execution.json");
    const fs::path aside = fs::path(folder.string() + ".damaged");
    refused_before_any_stage(
        "r1", (folder / "execution.json").string() + ": missing beside the workflow journal " +
                  (folder / "journal.jsonl").string() +
                  ", which records a run of workflow 'demo' requirement 'r1'; no stage ran: move " + folder.string() +
                  " aside to start the requirement over, or use a new requirement id");
    EXPECT_FALSE(fs::exists(folder / "execution.json"));
    fs::rename(folder, aside);
    fs::remove(workspace / "src" / "plan.md");
    fs::remove(workspace / "src" / "main.c");
    completes("r1");
  }
  // One letter of a completed run's task changed: no longer its own binding.
  {
    const fs::path record = workflow_folder_of("r1") / "execution.json";
    std::string text = read_file(record);
    text.replace(text.find("the parser"), 10, "the pbrser");
    root.write(fs::relative(record, root.path()).string(), text, 0600);
    refused_before_any_stage(
        "r1",
        "Workflow 'demo' requirement 'r1' recovery binding does not match the current executable, Workflow, "
        "task, or Scaffold; " +
            record.string() +
            " binds another execution; no stage ran: the run completed, use a new requirement id for new "
            "intent");
  }
  // One letter of a halted run's executable digest changed.
  {
    for (int attempt = 0; attempt < 2; ++attempt) server.push(test_support::streamed_text_answer("no plan yet"));
    fs::remove(workspace / "src" / "plan.md");
    auto halted = request("r2");
    ASSERT_NE(halted.err.find("workflow halted at plan: "), std::string::npos) << halted.err;
    const fs::path record = workflow_folder_of("r2") / "execution.json";
    auto stored = nlohmann::json::parse(read_file(record));
    std::string digest = stored["executable_sha256"];
    digest[0] = digest[0] == 'a' ? 'b' : 'a';
    stored["executable_sha256"] = digest;
    root.write(fs::relative(record, root.path()).string(), stored.dump(), 0600);
    refused_before_any_stage(
        "r2",
        "Workflow 'demo' requirement 'r2' recovery binding does not match the current executable, Workflow, "
        "task, or Scaffold; " +
            record.string() +
            " binds another execution; no stage ran: send the request again with @restart-workflow before "
            "its task (\"the parser\") to start it over, or use a new requirement id");
    completes("r2", "@restart-workflow the parser");
  }
  // Cut short: it does not read.
  {
    const fs::path record = workflow_folder_of("r2") / "execution.json";
    const std::string text = read_file(record);
    root.write(fs::relative(record, root.path()).string(), text.substr(0, text.size() / 2), 0600);
    refused_before_any_stage("r2", "parse " + record.string() + ": ");
    auto r = request("r2");
    EXPECT_NE(r.err.find("; no stage ran: move " + workflow_folder_of("r2").string() +
                         " aside to start the requirement over, or use a new requirement id"),
              std::string::npos)
        << r.err;
  }
}

// Two requests for one new requirement sent at once, round after round: one runs it and the other is
// told, so the requirement's journal binds it once and a later request of it is answered as usual.
TEST_F(WorkflowRecords, TwoRequestsForOneNewRequirementAtOnceBindItOnce) {
  approved_demo();
  for (int round = 1; round <= 6; ++round) {
    const std::string req = "at-once-" + std::to_string(round);
    SCOPED_TRACE(req);
    fs::remove(workspace / "src" / "plan.md");
    fs::remove(workspace / "src" / "main.c");
    push_both_stages();
    ProgramResult other;
    std::thread second([&] { other = request(req); });
    const ProgramResult one = request(req);
    second.join();
    int ran = 0;
    for (const ProgramResult* r : {&one, static_cast<const ProgramResult*>(&other)}) {
      if (r->exit_code == 0) {
        ++ran;
        continue;
      }
      const bool told =
          r->err.find("Workflow 'demo' requirement '" + req + "' is running in another mirvak") != std::string::npos ||
          r->err.find("Workflow 'demo' requirement '" + req + "' is running its stage") != std::string::npos ||
          r->err.find("Workflow 'demo' requirement '" + req + "' already completed") != std::string::npos;
      EXPECT_TRUE(told) << r->err;
    }
    EXPECT_EQ(ran, 1) << one.err << other.err;
    int bindings = 0;
    for (const auto& fact : journal_facts(workflow_folder_of(req) / "journal.jsonl")) {
      if (fact["kind"] == "execution_binding") ++bindings;
    }
    EXPECT_EQ(bindings, 1);
    auto again = request(req);
    EXPECT_NE(again.err.find("Workflow 'demo' requirement '" + req + "' already completed"), std::string::npos)
        << again.err;
  }
}

// A journal that binds its execution twice, as two requests at once once left it, is refused naming the
// way out, which is followed.
TEST_F(WorkflowRecords, AJournalBoundTwiceNamesTheRestart) {
  approved_demo();
  for (int attempt = 0; attempt < 2; ++attempt) server.push(test_support::streamed_text_answer("no plan yet"));
  auto halted = request("r1");
  ASSERT_NE(halted.err.find("workflow halted at plan: "), std::string::npos) << halted.err;
  const fs::path journal = workflow_folder_of("r1") / "journal.jsonl";
  const std::string text = read_file(journal);
  const std::string binding = text.substr(0, text.find('\n') + 1);
  ASSERT_NE(binding.find("\"execution_binding\""), std::string::npos) << binding;
  root.write(fs::relative(journal, root.path()).string(), binding + text, 0600);
  refused_before_any_stage("r1", "Workflow execution journal '" + journal.string() +
                                     "' has duplicate execution bindings; the run cannot go on from this journal: "
                                     "send the request again with @restart-workflow before its task (\"the "
                                     "parser\") to start it over");
  completes("r1", "@restart-workflow the parser");
}

// "workflow.ir.json" cut, emptied or with one letter changed: refused naming the file and the way out;
// restored, the request runs.
TEST_F(WorkflowRecords, AWorkflowIrDamagedIsRefusedNamingItsFile) {
  approved_demo();
  const std::string whole = read_file(ir_path);
  struct Case {
    const char* name;
    std::string text;
    std::string said;     ///< what the refusal says before the file's path
    std::string way_out;  ///< after "no stage ran: "
  };
  std::string letter_in_key = whole;
  letter_in_key.replace(letter_in_key.find("\"stages\""), 8, "\"stagex\"");
  std::string letter_in_value = whole;
  letter_in_value.replace(letter_in_value.find("Build it."), 9, "Build iT.");
  const std::string made_anew = "restore " + ir_path.string() +
                                " as approved, or compile the workflow again from its text and approve it with "
                                "`mirvak workflow approve --ir " +
                                ir_path.string() + "`";
  // The changed IR's way out stands on a line of its own, after the lock's own words.
  const std::string approved_again = "";
  const std::vector<Case> cases = {
      {"cut", whole.substr(0, whole.size() / 2), "workflow IR parse: ", made_anew},
      {"emptied", "", "workflow IR parse: ", made_anew},
      {"a letter of a key", letter_in_key, "workflow IR parse: ", made_anew},
      {"a letter of a value", letter_in_value,
       "workflow approval: tampered: approval lock does not match current IR: ", approved_again},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root.write(fs::relative(ir_path, root.path()).string(), c.text);
    auto r = request("r1");
    EXPECT_EQ(r.exit_code, 1);
    const auto at = r.err.find("workflow execution failed: " + c.said);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    EXPECT_NE(line.find(ir_path.string()), std::string::npos) << line;
    if (c.way_out.empty()) {
      EXPECT_TRUE(line.ends_with("; no stage ran")) << line;
      EXPECT_NE(r.err.find("\nworkflow 'demo' changed since it was approved (a rebind or an edit of its IR): "
                           "restore " +
                           ir_path.string() +
                           " as approved, or review it and approve it again with `mirvak workflow approve --ir "),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_TRUE(line.ends_with("; no stage ran: " + c.way_out)) << line;
    }
    EXPECT_TRUE(server.chat_requests().empty());
  }
  root.write(fs::relative(ir_path, root.path()).string(), whole);
  completes("r1");
}

// The approval record in the home, in every damaged form: told once, naming the file and what is wrong
// with it, with a way out that works when followed: `workflow approve` replaces a record it can write
// after saying so, and names one it cannot with how to move it aside.
TEST_F(WorkflowRecords, ADamagedApprovalRecordIsToldByItsFileWithAWayOut) {
  approved_demo();
  const fs::path dir = home / "workflow-approvals";
  fs::path record;
  for (const auto& e : fs::directory_iterator(dir)) record = e.path();
  ASSERT_FALSE(record.empty());
  const std::string whole = read_file(record);
  const std::string rel = fs::relative(record, root.path()).string();
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string what;  ///< what the refusal says is wrong, after the file's path
    bool approve_replaces;
  };
  std::string other_workflow = whole;
  other_workflow.replace(other_workflow.find("\"demo\""), 6, "\"dema\"");
  std::string other_version = whole;
  other_version.replace(other_version.find("\"schema_version\":2"), 18, "\"schema_version\":7");
  const std::vector<Case> cases = {
      {"cut", [&] { root.write(rel, whole.substr(0, whole.size() / 2), 0600); }, "does not read: ", true},
      {"junk", [&] { root.write(rel, "this is no record", 0600); }, "does not read: ", true},
      {"emptied", [&] { root.write(rel, "", 0600); }, "does not read: ", true},
      {"a letter of its workflow", [&] { root.write(rel, other_workflow, 0600); },
       "is the record of workflow 'dema', not of workflow 'demo'", true},
      {"a letter of its version", [&] { root.write(rel, other_version, 0600); },
       "has schema_version 7, which this mirvak does not know", true},
      {"a folder",
       [&] {
         fs::remove(record);
         fs::create_directory(record);
       },
       "is not a regular file (a folder)", false},
      {"a FIFO",
       [&] {
         fs::remove(record);
         ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
       },
       "is not a regular file (a FIFO)", false},
      {"a link",
       [&] {
         root.write("elsewhere.json", whole, 0600);
         fs::remove(record);
         fs::create_symlink(root.path() / "elsewhere.json", record);
       },
       "is not a regular file (a symbolic link)", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage();
    const std::string req = "r" + std::to_string(++n);
    auto r = request(req);
    EXPECT_EQ(r.exit_code, 1);
    const std::string named = "workflow execution failed: workflow approval: the approval record " + record.string() +
                              " of workflow 'demo' " + c.what;
    const auto at = r.err.find(named);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string line = r.err.substr(at, r.err.find('\n', at) - at);
    const std::string move_aside = "move " + record.string() + " aside and ";
    EXPECT_TRUE(line.ends_with(std::string("; ") + (c.approve_replaces ? "" : move_aside.c_str()) +
                               "approve the workflow again with `mirvak workflow approve --ir " + ir_path.string() +
                               "`"))
        << line;
    EXPECT_EQ(r.err.find("no approval record"), std::string::npos) << r.err;
    EXPECT_TRUE(server.chat_requests().size() == static_cast<std::size_t>(4 * (n - 1))) << r.err;

    auto approved = mirvak({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
    if (c.approve_replaces) {
      EXPECT_EQ(approved.exit_code, 0) << approved.err;
      EXPECT_NE(approved.err.find("the approval record " + record.string() + " of workflow 'demo' " + c.what),
                std::string::npos)
          << approved.err;
      EXPECT_NE(approved.err.find("; approving replaces it"), std::string::npos) << approved.err;
    } else {
      EXPECT_EQ(approved.exit_code, 1);
      EXPECT_NE(approved.err.find("the approval record " + record.string() + " of workflow 'demo' " + c.what + "; " +
                                  move_aside + "approve again"),
                std::string::npos)
          << approved.err;
      fs::rename(record, record.string() + ".damaged");
      fs::remove_all(record.string() + ".damaged");
      approve("demo");
    }
    fs::remove(workspace / "src" / "plan.md");
    fs::remove(workspace / "src" / "main.c");
    completes(req);
  }
}

// An approval record its owner cannot read is told like the other damage, and approving replaces it. The
// program runs as an ordinary user, who cannot read a file of mode 0000 (root could).
TEST_F(WorkflowRecords, AnUnreadableApprovalRecordIsToldAndApprovingReplacesIt) {
  approved_demo();
  fs::path record;
  for (const auto& e : fs::directory_iterator(home / "workflow-approvals")) record = e.path();
  ASSERT_FALSE(record.empty());
  fs::permissions(record, fs::perms::none);
  std::optional<unsigned> user;
  if (test_support::can_run_as_nobody()) {
    ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
    user = test_support::kNobodyId;
  }
  auto as_user = [&](std::vector<std::string> args, std::string input) {
    return run_program(args, options_as(user, std::move(input)));
  };
  const std::string told =
      "the approval record " + record.string() + " of workflow 'demo' does not read: Permission denied";
  auto refused = as_user({}, "@workflow:demo @task:r1 the parser\n");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("workflow execution failed: workflow approval: " + told +
                             "; approve the workflow again with `mirvak workflow approve --ir " + ir_path.string() +
                             "`\n"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(server.chat_requests().empty());

  auto approved = as_user({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"}, "");
  EXPECT_EQ(approved.exit_code, 0) << approved.err;
  EXPECT_NE(approved.err.find("approve: " + told + "; approving replaces it\n"), std::string::npos) << approved.err;
  push_both_stages();
  auto ran = as_user({}, "@workflow:demo @task:r1 the parser\n");
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_NE(ran.out.find("built\n"), std::string::npos) << ran.out << ran.err;
}

// An approval lock cut short is named with the step that mends it, and that step, approving again, lets
// the request run.
TEST_F(WorkflowRecords, ACutApprovalLockNamesItsFileAndApprovingAgainMendsIt) {
  approved_demo();
  const fs::path lock = ir_path.string() + ".lock";
  const std::string whole = read_file(lock);
  root.write(fs::relative(lock, root.path()).string(), whole.substr(0, whole.size() / 2), 0600);
  const auto r = request("r1");
  EXPECT_EQ(r.exit_code, 1);
  const std::string line =
      line_from(r.err, "workflow execution failed: workflow approval: parse: approval lock parse " + lock.string() + ": ");
  ASSERT_FALSE(line.empty()) << r.err;
  EXPECT_TRUE(line.ends_with("; no stage ran: review the workflow and approve it again with `mirvak workflow approve "
                             "--ir " + ir_path.string() + "`, which writes its lock anew"))
      << line;
  EXPECT_TRUE(server.chat_requests().empty());

  approve("demo");
  completes("r1");
}

// A workflow IR that is there but does not read (a FIFO; of mode 0000 to an ordinary user) keeps the
// request's words and says so, with the way out (for the mode, the chmod); restored, the request runs.
TEST_F(WorkflowRecords, AWorkflowIrThatIsThereButDoesNotReadSaysSoWithTheWayOut) {
  approved_demo();
  const std::string whole = read_file(ir_path);
  const std::string way_out = " (the file is there but does not read); no stage ran: restore " + ir_path.string() +
                              " as approved, or compile the workflow again from its text and approve it with "
                              "`mirvak workflow approve --ir " +
                              ir_path.string() + "`";
  fs::remove(ir_path);
  ASSERT_EQ(::mkfifo(ir_path.c_str(), 0600), 0);
  const auto r = request("r1");
  EXPECT_EQ(r.exit_code, 1);
  const std::string line = line_from(r.err, "workflow execution failed: workflow IR not found at " + ir_path.string() + ": ");
  ASSERT_FALSE(line.empty()) << r.err;
  EXPECT_NE(line.find("FIFO"), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(way_out)) << line;
  EXPECT_TRUE(server.chat_requests().empty());
  fs::remove(ir_path);
  root.write(fs::relative(ir_path, root.path()).string(), whole);
  completes("r1");

  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  fs::permissions(ir_path, fs::perms::none);
  const auto asked = server.chat_requests().size();
  const auto unreadable = request_as_nobody("r2");
  EXPECT_EQ(unreadable.exit_code, 1);
  EXPECT_NE(unreadable.err.find("workflow execution failed: workflow IR not found at " + ir_path.string() +
                                ": Permission denied; no stage ran: once `chmod u+rw " +
                                ir_path.string() + "` lets this user read it, make the request again\n"),
            std::string::npos)
      << unreadable.err;
  EXPECT_EQ(server.chat_requests().size(), asked);
  fs::permissions(ir_path, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(workspace / "src" / "plan.md");
  fs::remove(workspace / "src" / "main.c");
  push_both_stages();
  const auto ran = request_as_nobody("r2");
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  EXPECT_NE(ran.out.find("built\n"), std::string::npos) << ran.out << ran.err;
}

// As an ordinary user: a workflow journal that does not read is named with what is wrong and the way out;
// readable again, the run goes on from it (here: it completed).
TEST_F(WorkflowRecords, AnUnreadableWorkflowJournalNamesItsFileAndTheWayOut) {
  if (!test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
  approved_demo();
  completes("r1");
  const fs::path folder = workflow_folder_of("r1");
  const fs::path journal = folder / "journal.jsonl";
  fs::permissions(journal, fs::perms::none);
  const auto asked = server.chat_requests().size();
  const auto r = request_as_nobody("r1");
  EXPECT_EQ(r.exit_code, 1);
  const std::string line = line_from(r.err, "workflow execution failed: ");
  EXPECT_NE(line.find(journal.string()), std::string::npos) << r.err;
  EXPECT_NE(line.find(": Permission denied; no stage ran: make the journal readable again, or move " +
                      folder.string() + " aside to start the requirement over, or use a new requirement id"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(line.ends_with("use a new requirement id")) << line;
  EXPECT_EQ(server.chat_requests().size(), asked);

  fs::permissions(journal, fs::perms::owner_read | fs::perms::owner_write);
  const auto again = request_as_nobody("r1");
  EXPECT_NE(again.err.find("already completed"), std::string::npos) << again.err;
  EXPECT_EQ(server.chat_requests().size(), asked);
}

// An approval lock that is missing (never approved, or deleted) or does not read as one (junk, a FIFO, a
// folder, a link out of the workspace) is named with the command that approves the workflow, with the
// options it needs, and with moving aside whatever stands in the lock's place. Followed as written, from
// another folder, it lets the request run. A lock that reads is the control: the request runs.
TEST_F(WorkflowRecords, AnApprovalLockMissingOrUnreadableNamesTheApprovalThatMendsIt) {
  unapproved_demo();
  const fs::path lock = ir_path.string() + ".lock";
  const std::string approve_it = "`mirvak workflow approve --ir " + ir_path.string() + "`";
  const std::string no_lock = "; no stage ran: workflow 'demo' has no approval lock: review it and approve it with " +
                              approve_it;
  const std::string move_aside = "; no stage ran: move " + lock.string() +
                                 " aside, then review the workflow and approve it again with " + approve_it +
                                 ", which writes its lock anew";
  const fs::path outside = root.path() / "lock-copy";
  struct Case {
    const char* name;
    std::function<void()> damage;  ///< none: the workflow was never approved
    std::string way_out;           ///< how the refusal line ends
  };
  const std::vector<Case> cases = {
      {"never approved", nullptr, no_lock},
      {"deleted", [&] { fs::remove(lock); }, no_lock},
      {"junk that is no text",
       [&] { root.write(fs::relative(lock, root.path()).string(), std::string("\xff\xfe\x00junk", 7)); }, move_aside},
      {"junk text",
       [&] { root.write(fs::relative(lock, root.path()).string(), "not a lock"); },
       "; no stage ran: review the workflow and approve it again with " + approve_it + ", which writes its lock anew"},
      {"a FIFO",
       [&] {
         fs::remove(lock);
         ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
       },
       move_aside},
      {"a folder",
       [&] {
         fs::remove(lock);
         fs::create_directories(lock / "inside");
       },
       move_aside},
      {"a link out of the workspace",
       [&] {
         fs::copy_file(lock, outside, fs::copy_options::overwrite_existing);
         fs::remove(lock);
         fs::create_symlink(outside, lock);
       },
       move_aside},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.damage) c.damage();
    const std::string req = "r" + std::to_string(++n);
    const auto asked = server.chat_requests().size();
    const auto r = request(req);
    EXPECT_EQ(r.exit_code, 1);
    const std::string line = line_from(r.err, "workflow execution failed: workflow approval: ");
    ASSERT_FALSE(line.empty()) << r.err;
    EXPECT_NE(line.find(lock.string()), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(c.way_out)) << line;
    EXPECT_EQ(server.chat_requests().size(), asked);

    // The way out, as written.
    if (line.find("; no stage ran: move " + lock.string() + " aside") != std::string::npos) {
      fs::rename(lock, root.path() / "lock-aside");
      fs::remove_all(root.path() / "lock-aside");
    }
    const auto approved = follow_command(line);
    EXPECT_EQ(approved.exit_code, 0) << approved.err;
    completes(req);
  }
  fs::remove(outside);
}

// A kill during `workflow approve` leaves the lock's temporary beside the IR, the lock never written (or
// the one of an earlier approval of another IR): the next request names the approval that was cut short,
// removes what it left and names the command that approves the workflow, which followed lets it run.
// Without such a leftover, a lock of another IR is still told as a changed workflow (the control).
TEST_F(WorkflowRecords, AnApprovalCutShortIsToldAsSuchAndItsLeftoverRemoved) {
  unapproved_demo();
  const fs::path lock = ir_path.string() + ".lock";
  const fs::path left = ir_path.string() + ".lock.tmp";
  const std::string whole = read_file(ir_path);
  std::string changed = whole;
  changed.replace(changed.find("Build it."), 9, "Build iT.");
  struct Case {
    const char* name;
    bool approved_before;  ///< an approval of the IR as it was, then the IR changed
    bool leftover;
  };
  const std::vector<Case> cases = {
      {"the first approval cut short", false, true},
      {"an approval of a changed IR cut short", true, true},
      {"a changed IR, no approval under way", true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(lock);
    root.write(fs::relative(ir_path, root.path()).string(), whole);
    if (c.approved_before) {
      approve("demo");
      root.write(fs::relative(ir_path, root.path()).string(), changed);
    }
    // What the kill left: the new lock's text, cut short.
    if (c.leftover) root.write(fs::relative(left, root.path()).string(), "{\n  \"schema_version\": 1,\n  \"ir_sha");
    const std::string req = "r" + std::to_string(++n);
    const auto asked = server.chat_requests().size();
    const auto r = request(req);
    EXPECT_EQ(r.exit_code, 1);
    const std::string line = line_from(r.err, "workflow execution failed: workflow approval: ");
    ASSERT_FALSE(line.empty()) << r.err;
    if (c.leftover) {
      EXPECT_EQ(line, "workflow execution failed: workflow approval: the approval of workflow 'demo' was cut short "
                      "before it wrote its lock " +
                          lock.string() + " (what it left, " + left.string() +
                          ", is removed); no stage ran: approve it again with `mirvak workflow approve --ir " +
                          ir_path.string() + "`");
      EXPECT_EQ(r.err.find("tampered"), std::string::npos) << r.err;
    } else {
      EXPECT_TRUE(line.starts_with("workflow execution failed: workflow approval: tampered: approval lock does not "
                                   "match current IR: "))
          << line;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
    EXPECT_EQ(server.chat_requests().size(), asked);
    if (!c.leftover) continue;
    const auto approved = follow_command(line);
    EXPECT_EQ(approved.exit_code, 0) << approved.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(left)));
    completes(req);
  }
}

// A workflow IR deleted is named with the way out; restored as approved, the request runs.
TEST_F(WorkflowRecords, AWorkflowIrDeletedNamesTheWayOut) {
  approved_demo();
  const std::string whole = read_file(ir_path);
  fs::remove(ir_path);
  const auto r = request("r1");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("workflow execution failed: workflow IR not found at " + ir_path.string() +
                       ": No such file or directory; no stage ran: restore " + ir_path.string() +
                       " as approved, or compile the workflow again from its text and approve it with `mirvak "
                       "workflow approve --ir " +
                       ir_path.string() + "`\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(server.chat_requests().empty());
  root.write(fs::relative(ir_path, root.path()).string(), whole);
  completes("r1");
}

// A scaffold contract cut short keeps its reader's words, then names its file and the step that gets out;
// restored, the request runs.
TEST_F(WorkflowRecords, ACutScaffoldContractNamesItsFile) {
  approved_demo();
  const fs::path contract = workspace / ".mirvak" / "scaffold.toml";
  const std::string whole = read_file(contract);
  root.write("ws/.mirvak/scaffold.toml", whole.substr(0, whole.find("[[operations]]")));
  const auto r = request("r1");
  EXPECT_EQ(r.exit_code, 1);
  const std::string line = line_from(r.err, "config: scaffold contract parse: missing field `operations`");
  ASSERT_FALSE(line.empty()) << r.err;
  EXPECT_TRUE(line.ends_with(" in " + fs::canonical(contract).string() + "; correct it or restore it")) << line;
  EXPECT_TRUE(server.chat_requests().empty());

  root.write("ws/.mirvak/scaffold.toml", whole);
  completes("r1");
}

// A scaffold contract that is there but cannot be read as one (a folder, a FIFO; of mode 0000 to its
// owner, an ordinary user) is named with the step that lets it be read again; that step, followed as
// written, and the contract put back, let the request run.
TEST_F(WorkflowRecords, AScaffoldContractThatDoesNotReadNamesTheStepThatMendsIt) {
  approved_demo();
  const fs::path contract = fs::canonical(workspace / ".mirvak" / "scaffold.toml");
  const std::string whole = read_file(contract);
  const std::string aside = contract.string() + ".aside";
  const std::string move_aside = "; move " + contract.string() + " aside (`mv " + contract.string() + " " + aside +
                                 "`) and restore the contract there as a regular file";
  // Runs a command a refusal names between backticks, as typed, in a shell.
  const auto run_typed = [](const std::string& line, const std::string& starts) {
    const auto open = line.find("`" + starts);
    ASSERT_NE(open, std::string::npos) << line;
    const std::string command = line.substr(open + 1, line.find('`', open + 1) - open - 1);
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  };
  struct Case {
    const char* name;
    std::function<void()> damage;
    bool as_nobody;
  };
  const std::vector<Case> cases = {
      {"a folder",
       [&] {
         fs::remove(contract);
         fs::create_directories(contract / "inside");
       },
       false},
      {"a FIFO",
       [&] {
         fs::remove(contract);
         ASSERT_EQ(::mkfifo(contract.c_str(), 0600), 0);
       },
       false},
      {"of mode 0000", [&] { fs::permissions(contract, fs::perms::none); }, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string req = "r" + std::to_string(++n);
    // A file of mode 0000 reads to root: only nobody can meet it, and only root drops to nobody.
    if (c.as_nobody && !test_support::can_run_as_nobody()) GTEST_SKIP() << test_support::kNeedsRootForNobody;
    c.damage();
    const auto asked = server.chat_requests().size();
    const auto r = c.as_nobody ? request_as_nobody(req) : request(req);
    EXPECT_EQ(r.exit_code, 1);
    const std::string line = line_from(r.err, "workflow execution failed: ");
    ASSERT_FALSE(line.empty()) << r.err;
    EXPECT_NE(line.find(".mirvak/scaffold.toml"), std::string::npos) << line;
    EXPECT_EQ(server.chat_requests().size(), asked);
    if (c.as_nobody) {
      EXPECT_TRUE(line.ends_with("; make it readable again with `chmod u+r " + contract.string() +
                                 "`, or restore it"))
          << line;
      run_typed(line, "chmod ");
      push_both_stages();
      const auto ran = request_as_nobody(req);
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      EXPECT_NE(ran.out.find("built\n"), std::string::npos) << ran.out << ran.err;
      continue;
    }
    EXPECT_TRUE(line.ends_with(move_aside)) << line;
    run_typed(line, "mv ");
    EXPECT_FALSE(fs::exists(fs::symlink_status(contract)));
    fs::remove_all(aside);
    root.write("ws/.mirvak/scaffold.toml", whole);
    completes(req);
  }
}


// A halted request is started over with @restart-workflow, typed before or after the task marker, with
// more blanks than needed: each runs. A restart that names no task text is refused naming the text to
// send, never as a task left empty when the line gave one; a directive after the text is refused so.
TEST_F(WorkflowRecords, ARestartRunsWhicheverOrderItsMarkersAreTypedIn) {
  approved_demo();
  const auto halted = [&](const std::string& req) {
    fs::remove(workspace / "src" / "plan.md");
    fs::remove(workspace / "src" / "main.c");
    for (int attempt = 0; attempt < 2; ++attempt) server.push(test_support::streamed_text_answer("no plan yet"));
    auto r = request(req);
    ASSERT_NE(r.err.find("workflow halted at plan: "), std::string::npos) << r.err;
  };
  const std::vector<std::string> runs = {
      "@workflow:demo @task:{} @restart-workflow the parser",
      "@workflow:demo @restart-workflow @task:{} the parser",
      "@restart-workflow @workflow:demo @task:{} the parser",
      "@task:{} @restart-workflow @workflow:demo the parser",
      "  @task:{}\t @restart-workflow   the parser @workflow:demo  ",
  };
  const auto filled = [](std::string line, const std::string& req) { return line.replace(line.find("{}"), 2, req); };
  int n = 0;
  for (const auto& form : runs) {
    const std::string req = "r" + std::to_string(++n);
    const std::string line = filled(form, req);
    SCOPED_TRACE(line);
    halted(req);
    push_both_stages();
    const auto before = server.chat_requests().size();
    auto r = mirvak({}, line + "\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("built\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(server.chat_requests().size(), before + 4);
    EXPECT_EQ(journal_facts(workflow_folder_of(req) / "journal.jsonl").back()["kind"], "completed");
  }
  struct Refused {
    std::string form;
    std::string told;
  };
  const std::string kNoText =
      "Workflow restart requires a non-empty task: the request's text follows @restart-workflow (@task:{} names the "
      "requirement, not the text); send @workflow:demo @task:{} @restart-workflow the parser";
  const std::vector<Refused> refused = {
      {"@workflow:demo @task:{} @restart-workflow", kNoText},
      {"@workflow:demo @restart-workflow @task:{}", kNoText},
      {"@workflow:demo @task:{} the parser @restart-workflow",
       "Workflow restart directive must appear exactly once at task start"},
  };
  for (const auto& c : refused) {
    const std::string req = "r" + std::to_string(++n);
    const std::string line = filled(c.form, req);
    SCOPED_TRACE(line);
    halted(req);
    const auto asked = server.chat_requests().size();
    auto r = mirvak({}, line + "\n");
    EXPECT_EQ(r.exit_code, 1);
    const std::string row = line_from(r.err, "workflow execution failed: ");
    std::string told = c.told;
    for (auto at = told.find("{}"); at != std::string::npos; at = told.find("{}")) told.replace(at, 2, req);
    EXPECT_NE(row.find(told), std::string::npos) << r.err;
    EXPECT_EQ(server.chat_requests().size(), asked);
    // The line the refusal names runs.
    if (c.told == kNoText) {
      push_both_stages();
      auto ran = mirvak({}, told.substr(told.find("send ") + 5) + "\n");
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      EXPECT_EQ(journal_facts(workflow_folder_of(req) / "journal.jsonl").back()["kind"], "completed");
    }
  }
}

// A completed request is never started over: a restart of it, with its text or without, is refused naming
// the line that runs the same text under a requirement id no run has used, and that line, typed as named,
// runs. A halted request's restart advice still names its restart, which runs.
TEST_F(WorkflowRecords, ARestartOfACompletedRunNamesALineThatRuns) {
  approved_demo();
  struct Case {
    const char* name;
    std::string form;
    bool completed;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"a halted run's restart without its text", "@workflow:demo @task:{} @restart-workflow", false,
       "; send @workflow:demo @task:{} @restart-workflow the parser"},
      {"a completed run's restart without its text", "@workflow:demo @task:{} @restart-workflow", true,
       "; the run completed; for new intent send @workflow:demo @task:{}-2 the parser"},
      {"a completed run's restart with its text", "@workflow:demo @task:{} @restart-workflow the parser", true,
       "Workflow 'demo' requirement '{}' completed execution cannot be restarted; the run completed; for new "
       "intent send @workflow:demo @task:{}-2 the parser"},
  };
  const auto filled = [](std::string text, const std::string& req) {
    for (auto at = text.find("{}"); at != std::string::npos; at = text.find("{}", at + req.size()))
      text.replace(at, 2, req);
    return text;
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string req = "c" + std::to_string(++n);
    if (c.completed) {
      completes(req);
    } else {
      for (int attempt = 0; attempt < 2; ++attempt) server.push(test_support::streamed_text_answer("no plan yet"));
      auto halted = request(req);
      ASSERT_NE(halted.err.find("workflow halted at plan: "), std::string::npos) << halted.err;
    }
    const auto asked = server.chat_requests().size();
    auto r = mirvak({}, filled(c.form, req) + "\n");
    EXPECT_EQ(r.exit_code, 1);
    const std::string row = line_from(r.err, "workflow execution failed: ");
    const std::string told = filled(c.told, req);
    ASSERT_NE(row.find(told), std::string::npos) << r.err;
    EXPECT_TRUE(row.ends_with(" the parser")) << row;
    EXPECT_EQ(server.chat_requests().size(), asked);
    // The line named runs, and runs to its end.
    push_both_stages();
    auto ran = mirvak({}, row.substr(row.rfind(" send ") + 6) + "\n");
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_NE(ran.out.find("built\n"), std::string::npos) << ran.out << ran.err;
    const std::string ran_req = c.completed ? req + "-2" : req;
    EXPECT_EQ(journal_facts(workflow_folder_of(ran_req) / "journal.jsonl").back()["kind"], "completed");
  }
}

}  // namespace
}  // namespace mirvak::e2e
