// The workflow session folder on real files: the execution record, appends, replay and its refusals.
#include "app/workflow_run/execution_journal.hpp"

#include "kernel/json/value_tree.hpp"
#include "kernel/util/sha256.hpp"
#include "support/temp_dir.hpp"
#include "support/file_size_limit.hpp"
#include "support/file_state.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;
namespace wf = kernel::model::workflow;
using test_support::TempDir;

// Exercises the files of a workflow session folder: execution.json, which is replaced whole, and
// the journal, which grows by one JSON line per fact. Appends write the journal, and
// read_stage_results replays it into the active result of each stage and the list of attempts in
// file order. The helpers build facts for workflow wf and requirement r, either as values for the
// appends or as ready lines for a journal put together as text. Refusals are checked by their
// messages, which name the journal, stage or line concerned. The last tests cover canonical JSON
// text and the resolving of a workspace path.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using test_support::mode_of;

// The detail tells two results of one stage apart, and a different workflow name makes a result
// that replay must refuse as foreign.
StageResultFact result(std::string stage, std::string detail = "passed", std::string workflow = "wf") {
  StageResultFact f;
  f.workflow_id = std::move(workflow);
  f.req_id = "r";
  f.stage_id = std::move(stage);
  f.detail = std::move(detail);
  f.gate_status = "passed";
  return f;
}

// An attempt in its own child unless `child` names one.
StageAttemptFact attempt(std::string stage, std::uint64_t index, std::uint64_t cursor, std::string child = {}) {
  StageAttemptFact f;
  f.workflow_id = "wf";
  f.req_id = "r";
  f.stage_id = std::move(stage);
  f.attempt_index = index;
  // By default the child is named after the index, so attempts 1 and 2 of a stage get separate
  // children and their cursors are not held against each other. Tests of a cursor going back must
  // name the child themselves.
  f.child_session_id = child.empty() ? "child-" + std::to_string(index) : std::move(child);
  f.journal_entries = cursor;
  return f;
}

// Journal lines written by hand, for the shapes the typed appends never produce.
std::string result_line(std::string_view stage, std::string_view workflow = "wf") {
  auto tree = kernel::json::to_value(result(std::string(stage), "passed", std::string(workflow)));
  // value_text gives no line end, so it is added here; the torn-line test cuts it off again to get
  // an unfinished last line.
  return *kernel::json::value_text(*tree) + "\n";
}
std::string attempt_line(std::string_view stage, std::uint64_t index, std::uint64_t cursor, std::string child = {}) {
  auto tree = kernel::json::to_value(attempt(std::string(stage), index, cursor, std::move(child)));
  // The text must equal what append_stage_attempt writes, because the torn-line test compares
  // whole journals with these lines.
  return *kernel::json::value_text(*tree) + "\n";
}

TEST(WorkflowSessionFolder, NamedByDigestOfWorkflowAndRequirement) {
  const fs::path home = "/home/u/.mirvak";
  auto folder = workflow_session_folder(home, "wf", "req-7");
  // The length is passed because the text holds a zero byte and would otherwise end after wf: 2
  // letters, the zero byte and the 5 characters of req-7 make 8.
  EXPECT_EQ(folder, home / "sessions" / ("workflow-" + kernel::util::sha256_hex(std::string("wf\0req-7", 8))));
  // The zero byte keeps ("a", "bc") and ("ab", "c") apart.
  EXPECT_NE(workflow_session_folder(home, "a", "bc"), workflow_session_folder(home, "ab", "c"));
}

TEST(Sha256File, DigestOfBytesAndMissingFile) {
  TempDir dir;
  auto p = dir.write("prog", "abc");
  auto d = sha256_file(p);
  ASSERT_TRUE(d) << d.error().message();
  // The well-known SHA-256 test value for the three bytes abc, so the check does not lean on the
  // project's own hashing.
  EXPECT_EQ(*d, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto missing = sha256_file(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read executable digest input '" + (dir.path() / "nope").string() + "': No such file or directory");
}

TEST(WriteExecution, SecondWriteReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  // Over 5000 bytes, while the second record is far shorter: writing over the old file without
  // cutting it would leave a tail of x's, which the comparison below would catch.
  WorkflowExecution first{1, "wf", "r", "aa", "bb", "a long task " + std::string(5000, 'x'), "cc", "dd", "ee"};
  WorkflowExecution second{1, "wf", "r", "a2", "b2", "short", "c2", std::nullopt, std::nullopt};
  ASSERT_TRUE(write_execution(dir.path(), first));
  auto w = write_execution(dir.path(), second);
  ASSERT_TRUE(w) << w.error().message();
  const fs::path file = dir.path() / "execution.json";
  EXPECT_EQ(slurp(file), *kernel::json::to_json(second));
  EXPECT_EQ(mode_of(file), 0600u);
  std::size_t entries = 0;
  // A count of one means execution.json is alone in the folder; a temporary file left by either
  // write would make it two.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);

  // The session folder is not made by the call, and the message names execution.json itself as the
  // file that could not be written.
  auto missing = write_execution(dir.path() / "gone", second);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(
      missing.error().message().starts_with("write " + (dir.path() / "gone" / "execution.json").string() + ": "))
      << missing.error().message();
}

TEST(WorkflowJournal, AppendsCompactSortedLinesAndReplaysInOrder) {
  TempDir dir;
  const fs::path journal = dir.path() / "journal.jsonl";
  // Under mask 022 a file made with the usual mode 0666 would end up as 0644, so the 0600 found
  // below has to come from the journal code. The mask belongs to the whole process and is put back
  // straight after the append that creates the file.
  mode_t old = ::umask(022);
  ASSERT_TRUE(append_fact(journal, WorkflowFact{1, "enter_stage", "wf", "r", "plan", std::nullopt}));
  ::umask(old);
  ASSERT_TRUE(append_stage_attempt(journal, attempt("plan", 1, 4)));
  ASSERT_TRUE(append_stage_attempt(journal, attempt("build", 1, 2)));
  // Attempt indexes count for each stage alone: plan goes from 1 to 2 with build's own 1 in
  // between.
  ASSERT_TRUE(append_stage_attempt(journal, attempt("plan", 2, 4)));
  ASSERT_TRUE(append_gate_failure(
      journal, GateFailureFact{1, "gate_failed", "wf", "r", "plan", "no", wf::GateActionKind::Halt, {}, false}));
  ASSERT_TRUE(append_stage_result(journal, result("plan", "first")));
  // Retires the first plan result. Without this line replay would refuse the second one as a
  // duplicate active result.
  ASSERT_TRUE(append_fact(journal, WorkflowFact{1, "stage_result_superseded", "wf", "r", "plan", {}}));
  ASSERT_TRUE(append_stage_result(journal, result("plan", "second")));
  ASSERT_TRUE(append_stage_result(journal, result("build")));
  ASSERT_TRUE(
      append_workflow_fact(journal, nlohmann::json{{"kind", "completed"}, {"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}));
  EXPECT_EQ(mode_of(journal), 0600u);  // private whatever the process mask

  const std::string text = slurp(journal);
  EXPECT_TRUE(text.starts_with(R"({"kind":"enter_stage","req_id":"r","schema_version":1,"stage_id":"plan",)"
                               R"("workflow_id":"wf"})"
                               "\n"));
  EXPECT_TRUE(text.ends_with(R"({"a":{"y":2,"z":1},"b":1,"kind":"completed"})"
                             "\n"));
  // Ten appends were made above, and each must have added exactly one line.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10);

  auto replay = read_stage_results(journal, "wf", "r");
  ASSERT_TRUE(replay) << replay.error().message();
  // The superseded result is gone from the active ones, and the second has taken its place.
  // Attempts are never retired this way: all three stay, in file order across both stages. The
  // other kinds of fact leave no trace in the replay.
  ASSERT_EQ(replay->active.size(), 2u);
  EXPECT_EQ(replay->active.at("plan").detail, "second");
  EXPECT_EQ(replay->active.at("build"), result("build"));
  ASSERT_EQ(replay->attempts.size(), 3u);
  EXPECT_EQ(replay->attempts[0], attempt("plan", 1, 4));
  EXPECT_EQ(replay->attempts[1], attempt("build", 1, 2));
  EXPECT_EQ(replay->attempts[2], attempt("plan", 2, 4));
}

TEST(WorkflowJournal, MissingJournalIsEmptyAndUnopenableJournalFails) {
  TempDir dir;
  auto none = read_stage_results(dir.path() / "journal.jsonl", "wf", "r");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->active.empty());
  EXPECT_TRUE(none->attempts.empty());

  // Here the folder is missing and not just the file: an append creates the journal but not the
  // folder around it.
  const fs::path inside_missing = dir.path() / "gone" / "journal.jsonl";
  auto open = append_fact(inside_missing, WorkflowFact{1, "completed", "wf", "r", {}, {}});
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().message(),
            "open Workflow evidence journal '" + inside_missing.string() + "': No such file or directory");

  // A folder in the journal's place must not pass for a missing journal; it is reported as an
  // error and not as an empty replay.
  auto folder = read_stage_results(dir.path(), "wf", "r");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read Workflow journal '" + dir.path().string() + "': Is a directory");
}

TEST(WorkflowJournal, TornLastLineIsSetAsideOnReplayAndBeforeTheNextAppend) {
  TempDir dir;
  // Cut off inside a string and without a newline, as a write broken off midway would leave it.
  const std::string torn = R"({"kind":"stage_attempt_result","stage_id":"pl)";
  const fs::path journal = dir.write("journal.jsonl", attempt_line("plan", 1, 3) + torn);

  // The missing line end is what makes the unreadable text forgivable. The bad json case further
  // down has a similar fragment followed by a newline, and replay refuses that one.
  auto replay = read_stage_results(journal, "wf", "r");
  ASSERT_TRUE(replay) << replay.error().message();
  ASSERT_EQ(replay->attempts.size(), 1u);

  auto appended = append_stage_attempt(journal, attempt("plan", 2, 5));
  ASSERT_TRUE(appended) << appended.error().message();
  // The torn text must leave the journal before the new line goes in. Otherwise the two would join
  // into one unreadable line with a proper end, and every later replay would fail on it.
  EXPECT_EQ(slurp(journal), attempt_line("plan", 1, 3) + attempt_line("plan", 2, 5));
  EXPECT_EQ(slurp(dir.path() / "journal.jsonl.torn"), torn + "\n");
  auto after = read_stage_results(journal, "wf", "r");
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->attempts.size(), 2u);
  EXPECT_EQ(after->attempts[1].journal_entries, 5u);

  // A whole fact that only lacks its line end is kept and completed, not set aside.
  const fs::path whole =
      dir.write("whole.jsonl", attempt_line("s", 1, 1) + result_line("s").substr(0, result_line("s").size() - 1));
  ASSERT_EQ(read_stage_results(whole, "wf", "r")->active.size(), 1u);
  ASSERT_TRUE(append_stage_attempt(whole, attempt("s", 2, 1)));
  // The absent newline is supplied before the new attempt is written, so the file reads as three
  // ordinary lines and the result is not lost.
  EXPECT_EQ(slurp(whole), attempt_line("s", 1, 1) + result_line("s") + attempt_line("s", 2, 1));
}

TEST(WorkflowJournal, AnAppendCutShortLeavesNoTornLine) {
  TempDir dir;
  const fs::path journal = dir.path() / "journal.jsonl";
  ASSERT_TRUE(append_stage_attempt(journal, attempt("plan", 1, 3)));
  const std::string before = slurp(journal);
  {
    // Leaves room for 16 more bytes, fewer than a result line needs, so the append fails for lack
    // of space. The limit is counted from the journal's present size and goes out of scope before
    // the file is checked.
    test_support::FileSizeLimit limit(before.size() + 16);
    ASSERT_TRUE(limit.active());
    auto failed = append_stage_result(journal, result("plan"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message().starts_with("write Workflow evidence journal '" + journal.string() + "': "))
        << failed.error().message();
  }
  // Equal to the byte, so whatever part of the line fitted under the limit is gone again. It was
  // not moved to a .torn file either.
  EXPECT_EQ(slurp(journal), before);
  EXPECT_FALSE(fs::exists(dir.path() / "journal.jsonl.torn"));
  auto replay = read_stage_results(journal, "wf", "r");
  ASSERT_TRUE(replay) << replay.error().message();
  EXPECT_TRUE(replay->active.empty());
  EXPECT_EQ(replay->attempts.size(), 1u);
}

TEST(WorkflowJournal, SupersessionRules) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    // How many stages have an active result after replay. The cases use the single stage s, so
    // this is 0 or 1.
    std::size_t active;
  };
  // Left open after the colon, so that a case can supply true, false or a string and close the
  // object itself.
  const std::string repair = R"({"kind":"acceptance_repair_started","stage_id":"s","supersedes_stage_result":)";
  // An acceptance repair retires the result only when its flag is the boolean true: false, the
  // string "true" and a missing flag all leave it active. A stage_result_superseded line needs no
  // such flag. Lines that are no object, or whose kind is unknown or not a string, are passed over
  // without an error.
  const Case cases[] = {
      {"superseded then new result",
       result_line("s") +
           R"({"kind":"stage_result_superseded","stage_id":"s"})"
           "\n" +
           result_line("s"),
       1},
      {"repair true drops the result", result_line("s") + repair + "true}\n", 0},
      {"repair true then new result", result_line("s") + repair + "true}\n" + result_line("s"), 1},
      {"repair false passes over", result_line("s") + repair + "false}\n", 1},
      {"repair non-boolean passes over", result_line("s") + repair + "\"true\"}\n", 1},
      {"repair without flag passes over",
       result_line("s") + R"({"kind":"acceptance_repair_started"})"
                          "\n",
       1},
      {"unknown kinds and kindless lines are skipped",
       result_line("s") +
           R"({"kind":"llm_request"})"
           "\n[1,2]\n" +
           R"({"kind":7})"
           "\n",
       1},
  };
  for (const auto& c : cases) {
    auto path = dir.write(std::string(c.name) + ".jsonl", c.text);
    auto replay = read_stage_results(path, "wf", "r");
    ASSERT_TRUE(replay) << c.name << ": " << replay.error().message();
    EXPECT_EQ(replay->active.size(), c.active) << c.name;
  }
}

// A cursor counts the entries of one child session: a stage that restarts in a new child (a rollover, a
// fresh retry, a halted stage sent again) starts a new count below the last child's, and only a child
// whose own count goes back is refused.
TEST(WorkflowJournal, EachChildSessionKeepsItsOwnCursor) {
  TempDir dir;
  // The cursors run 15, 30 in child-a, 15, 30 in child-b, then 30 in child-a again. The last one
  // equals child-a's earlier count, so standing still is allowed, and a child may be taken up
  // again after another one has run.
  const fs::path journal =
      dir.write("journal.jsonl", attempt_line("s", 1, 15, "child-a") + attempt_line("s", 2, 30, "child-a") +
                                     attempt_line("s", 3, 15, "child-b") + attempt_line("s", 4, 30, "child-b") +
                                     attempt_line("s", 5, 30, "child-a"));
  auto replay = read_stage_results(journal, "wf", "r");
  ASSERT_TRUE(replay) << replay.error().message();
  ASSERT_EQ(replay->attempts.size(), 5u);
  EXPECT_EQ(replay->attempts[2].journal_entries, 15u);

  // Child-b last stood at 30, in attempt 4; attempt 5 between them belongs to child-a. Index 6 is
  // the correct next one, so the drop to 29 is the sole reason for the refusal.
  const fs::path back = dir.write("back.jsonl", slurp(journal) + attempt_line("s", 6, 29, "child-b"));
  auto refused = read_stage_results(back, "wf", "r");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Workflow journal '" + back.string() + "' stage 's' child session cursor regressed from 30 to 29");
}

TEST(WorkflowJournal, RefusalsWithTheirTexts) {
  TempDir dir;
  // Left without its closing brace: one case closes it with no stage, another adds stage a, which
  // has no result to supersede.
  const std::string repair = R"({"kind":"acceptance_repair_started","supersedes_stage_result":true)";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // "{}" stands for the journal path
    // Set where the message goes on with the parser's own words, so that only its start is
    // compared.
    bool prefix = false;
  };
  const Case cases[] = {
      {"bad json", result_line("a") + "{\"kind\":\n", "parse Workflow journal '{}' line 2: ", true},
      {"bad stage result",
       "\n"
       R"({"kind":"stage_result","workflow_id":"wf"})"
       "\n",
       "parse Workflow StageResult '{}' line 2: missing field `schema_version`", true},
      {"bad attempt",
       R"({"kind":"stage_attempt_result","attempt_index":"one"})"
       "\n",
       "parse Workflow stage attempt '{}' line 1: ", true},
      {"other workflow", result_line("a") + result_line("b", "other"),
       "Workflow StageResult identity does not match workflow 'wf' requirement 'r'"},
      {"duplicate", result_line("a") + result_line("a"),
       "Workflow journal '{}' has duplicate active StageResult for one stage"},
      {"supersession without stage",
       result_line("a") + R"({"kind":"stage_result_superseded"})"
                          "\n",
       "Workflow journal '{}' StageResult supersession has no stage_id"},
      {"supersession of nothing",
       R"({"kind":"stage_result_superseded","stage_id":"a"})"
       "\n",
       "Workflow journal '{}' supersedes no active StageResult for stage 'a'"},
      {"repair without stage", result_line("a") + repair + "}\n",
       "Workflow journal '{}' acceptance repair has no stage_id"},
      {"repair of nothing",
       repair + R"(,"stage_id":"a"})"
                "\n",
       "Workflow journal '{}' acceptance repair supersedes no active StageResult for stage 'a'"},
      {"indexes 1 2 2", attempt_line("s", 1, 1) + attempt_line("s", 2, 2) + attempt_line("s", 2, 3),
       "Workflow journal '{}' stage 's' attempt index 2 is not the expected 3"},
      {"first index 0", attempt_line("s", 0, 1),
       "Workflow journal '{}' stage 's' attempt index 0 is not the expected 1"},
      {"cursor regressed",
       attempt_line("s", 1, 10, "child-a") + attempt_line("t", 1, 1) + attempt_line("s", 2, 9, "child-a"),
       "Workflow journal '{}' stage 's' child session cursor regressed from 10 to 9"},
  };
  for (const auto& c : cases) {
    auto path = dir.write(std::string(c.name) + ".jsonl", c.text);
    std::string expected = c.expected;
    // The path is known only once the case's file is written, so it is filled in here. The
    // identity message has no placeholder and is compared as it stands.
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path.string());
    auto replay = read_stage_results(path, "wf", "r");
    ASSERT_FALSE(replay) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(replay.error().message().starts_with(expected)) << c.name << ": " << replay.error().message();
    } else {
      EXPECT_EQ(replay.error().message(), expected) << c.name;
    }
  }
}

TEST(CanonicalJsonText, SortsEveryObjectAndKeepsArrayOrder) {
  // Keys sort by byte value, so the capital B comes before a. The object inside the array is
  // sorted as well, while the array keeps its object ahead of the 3.
  auto text = canonical_json_text(nlohmann::json::parse(R"({"b":[{"y":1,"x":2},3],"a":"t","B":null})"));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"B":null,"a":"t","b":[{"x":2,"y":1},3]})");
}

TEST(ResolveWorkflowWorkspace, CanonicalPathOrError) {
  TempDir dir;
  fs::create_directories(dir.path() / "real" / "sub");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  // The link is followed to real, and sub/.. then leads back to real, so neither the link's name
  // nor the dots may remain in the answer.
  auto resolved = resolve_workflow_workspace(dir.path() / "link" / "sub" / "..");
  ASSERT_TRUE(resolved) << resolved.error().message();
  // The expected path is made canonical too, because the temporary folder may itself be reached
  // through a link.
  EXPECT_EQ(*resolved, fs::canonical(dir.path() / "real"));
  auto missing = resolve_workflow_workspace(dir.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "resolve Workflow workspace '" + (dir.path() / "nope").string() + "': No such file or directory");
}

}  // namespace
}  // namespace mirvak::app::workflow_run
