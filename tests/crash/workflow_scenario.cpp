// The workflow scenario of the crash harness: in a git workspace with an approved two-stage workflow,
// the REPL is given one workflow request; each stage's child runs a command that makes the file its
// gate asks for and answers. The stages are contract stages, whose change is judged: while one runs,
// the workspace's turn record and the beginning it kept stand in mirvak's records, so a kill there
// leaves them to the next request. After each kill the same request is typed into a later REPL,
// and the harness checks, besides what every scenario checks (committed writes kept, stores readable,
// private modes, no temporaries):
//   - the later request completes the run (ending the workflow journal with "completed"), or, when the
//     killed run had already recorded "completed", is refused as already completed;
//   - a stage the killed run recorded as completed is not entered again;
//   - the run's exported trajectory, when there is one, is whole JSON;
//   - a turn record or kept beginning the kill left is judged by the later request and gone after it,
//     with no temporary beside it (the check "contract stage judged", which a pass must make).
// The later request comes at once; a folder the kill left without a journal is counted, then made old,
// and must go at the next sweep. Once per run of
// the scenario, the REPL's own session of a whole run gets a junk line in the middle of its event log:
// the request typed again is refused as already completed, in a new session, with a notice naming the log.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "crash/harness.hpp"
#include "support/demo_workflow_ir.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::crash {
namespace {

using test_support::Reply;

constexpr const char* kRequest = "@workflow:demo @task:r1 the parser\n";
constexpr const char* kAlreadyCompleted =
    "workflow execution failed: Workflow 'demo' requirement 'r1' already completed; use a new requirement id for "
    "new intent\n";

// The contract of the "code" workset the contract stage writes in.
constexpr std::string_view kScaffold = test_support::kDemoScaffoldContract;

// Two contract stages of the "code" workset with checkpoints: "plan" leaves src/plan.md, "build" then
// src/main.c; neither changes anything outside src.
std::string workflow_ir() {
  nlohmann::json ir = test_support::contract_demo_ir();
  for (auto& stage : ir["stages"]) stage["tool_policy"] = "full";
  ir["stages"][1]["gates"] = nlohmann::json::array({{{"kind", "file_exists"}, {"path", "src/main.c"}}});
  return test_support::with_text_digest(std::move(ir)).dump(2) + "\n";
}

// Every request of a stage child is answered in turn by the command and by the stage's answer, however
// many requests the killed run already made. The command writes the plan, or once there is one the
// program.
std::vector<Reply> stage_script() {
  const std::string command =
      nlohmann::json{{"command",
                      "if [ -e src/plan.md ]; then echo 'int main(void) { return 0; }' > src/main.c; "
                      "else echo plan > src/plan.md; fi"}}
          .dump();
  return {test_support::streamed_tool_call("bash", command, "call_1"), test_support::streamed_text_answer("staged")};
}

// The records of contract stages under way: the workspace turns' records and the kept beginnings, found
// by the names of their folders wherever mirvak keeps them (its home, or the workspace's .mirvak); with
// the folders themselves.
struct StageRecords {
  std::vector<fs::path> records;
  std::set<fs::path> folders;
};

StageRecords stage_records(const Place& place) {
  StageRecords found;
  for (const fs::path& top : {place.home, place.workspace / ".mirvak"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string folder = it->path().parent_path().filename().string();
      if (folder != "workspace-turns" && folder != "stage-snapshots") continue;
      found.folders.insert(it->path().parent_path());
      if (it->path().extension() == ".json") found.records.push_back(it->path());
    }
  }
  return found;
}

Launch request_launch(std::optional<KillPoint> kill_at, fs::path kill_log, bool capture) {
  Launch how;
  how.input = kRequest;
  how.kill_at = kill_at;
  how.kill_log = std::move(kill_log);
  how.capture = capture;
  how.loop_script = true;
  return how;
}

std::vector<nlohmann::json> facts_of(const std::string& text) {
  std::vector<nlohmann::json> out;
  for (const auto& line : split_lines(text)) {
    auto fact = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (fact.is_object()) out.push_back(std::move(fact));
  }
  return out;
}

fs::path workflow_journal(const Place& place) {
  for (const auto& folder : session_folders(place)) {
    if (folder.filename().string().starts_with("workflow-")) return folder / "journal.jsonl";
  }
  return {};
}

class WorkflowScenario final : public Scenario {
 public:
  std::string name() const override { return "workflow"; }
  // A stage writes its file through the atomic write; no command output is long enough for a blob.
  std::set<std::string> aimed_kinds() const override { return {"linked", "turn"}; }
  std::set<std::string> required_checks() const override { return {"contract stage judged"}; }

  std::optional<std::vector<PartPoints>> measure(std::string& why) override {
    test_support::TempDir dir;
    Place place = place_in(dir.path());
    if (!prepare(place, why)) return std::nullopt;
    const Outcome whole = launch(place, request_launch(KillPoint{}, place.root / "whole.log", true), stage_script());
    const auto log = parse_kill_log(read_file(place.root / "whole.log"));
    const auto facts = facts_of(read_file(workflow_journal(place)));
    if (whole.exit_code != 0 || !log.points || facts.empty() || facts.back().value("kind", "") != "completed") {
      why = "the whole workflow run did not complete (exit " + std::to_string(whole.exit_code) + "): " + whole.err;
      return std::nullopt;
    }
    // The contract stage kept its beginning and held the workspace's turn, and nothing of it is left.
    const auto stage = stage_records(place);
    if (stage.folders.empty() || !stage.records.empty()) {
      why = "the whole run's contract stage left no folder of its records, or left a record: " +
            std::to_string(stage.folders.size()) + " folders, " + std::to_string(stage.records.size()) + " records";
      return std::nullopt;
    }
    // The REPL's session of the run, its event log damaged in the middle.
    fs::path repl_log;
    for (const auto& folder : session_folders(place)) {
      if (read_file(folder / "session_kind") == "root" &&
          read_file(folder / "journal.jsonl").find("@workflow:demo") != std::string::npos) {
        repl_log = folder / "log.jsonl";
      }
    }
    const std::string text = read_file(repl_log);
    const auto first = text.find('\n') + 1;
    std::ofstream(repl_log, std::ios::binary | std::ios::trunc)
        << text.substr(0, first) << "this line is not an envelope\n" << text.substr(first);
    const Outcome damaged = launch(place, request_launch(std::nullopt, {}, true), stage_script());
    if (damaged.err.find(kAlreadyCompleted) == std::string::npos ||
        damaged.err.find(repl_log.string() + ": chain broken at line 2: ") == std::string::npos) {
      why = "the request typed again beside a damaged event log ended with " + std::to_string(damaged.exit_code) +
            ": " + damaged.err;
      return std::nullopt;
    }
    return std::vector<PartPoints>{part_points(log)};
  }

  KillRun run_kill(std::size_t, KillPoint at, const fs::path& keep) override {
    test_support::TempDir dir;
    Place place = place_in(dir.path());
    KillRun out;
    Findings& f = out.findings;
    std::string why;
    if (!prepare(place, why)) {
      f.add(f.unexpected, why);
      return out;
    }
    const fs::path kill_log = place.root / "kill.log";
    const Outcome killed = launch(place, request_launch(at, kill_log, true), stage_script());
    note_ending(out, killed);
    const KillLog log = parse_kill_log(read_file(kill_log));

    const auto killed_folders = session_folders(place);
    const fs::path journal_before = workflow_journal(place);
    const auto before = journal_before.empty() ? std::vector<nlohmann::json>{} : facts_of(read_file(journal_before));
    const auto left = stage_records(place).records;
    const Outcome again = launch(place, request_launch(std::nullopt, {}, true), stage_script());
    out.without_journal = folders_without_journal(killed_folders);
    const auto after = facts_of(read_file(workflow_journal(place)));
    const bool was_completed = !before.empty() && before.back().value("kind", "") == "completed";
    if (was_completed && again.err.find(kAlreadyCompleted) != std::string::npos) {
      out.reopening = "refused as already completed";
    } else if (!was_completed && again.exit_code == 0 && !after.empty() &&
               after.back().value("kind", "") == "completed") {
      const bool resumed =
          std::any_of(after.begin() + static_cast<std::ptrdiff_t>(std::min(before.size(), after.size())), after.end(),
                      [](const auto& fact) { return fact.value("kind", "") == "execution_resumed"; });
      out.reopening = before.empty() ? "ran anew" : resumed ? "resumed and completed" : "completed";
    } else {
      f.add(f.unexpected, "the request again ended with " + std::to_string(again.exit_code) + ": " + again.err);
    }

    // A stage recorded as completed is never entered again.
    for (const auto& done : before) {
      if (done.value("kind", "") != "stage_completed") continue;
      for (std::size_t i = before.size(); i < after.size(); ++i) {
        const std::string kind = after[i].value("kind", "");
        if ((kind == "enter_stage" || kind == "restart_stage" || kind == "continue_stage") &&
            after[i].value("stage_id", "") == done.value("stage_id", "")) {
          f.add(f.lost, "the completed stage " + done.value("stage_id", "") + " was entered again");
        }
      }
    }

    // What a kill inside the contract stage left is judged by the later request: the run went on, and
    // no turn record or kept beginning stays.
    if (!left.empty()) {
      out.checks.insert("contract stage judged");
      const auto stage = stage_records(place);
      for (const auto& record : stage.records) f.add(f.unexpected, "left after the later request: " + record.string());
    }

    QuietStderr quiet;
    for (const auto& folder : stage_records(place).folders) {
      check_no_temporaries(folder, f);
      check_private_modes(folder, f);
    }
    check_swept_once_old(place, killed_folders, f);
    check_committed(log, f);
    for (const auto& folder : session_folders(place)) {
      check_stores(folder, f);
      check_private_modes(folder, f);
      check_no_temporaries(folder, f);
    }
    check_no_temporaries(place.workspace, f);
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(place.workspace / ".mirvak" / "runs", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() != "agent-trajectory.json") continue;
      if (!nlohmann::json::accept(read_file(it->path()))) f.add(f.corrupt, "corrupt: " + it->path().string());
    }
    keep_if_problems(out, place.root, keep, "workflow-" + at.name());
    return out;
  }

 private:
  // A git workspace holding the workflow, approved; none of it under a kill.
  static bool prepare(Place& place, std::string& why) {
    place.env = {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}, {"USER", "tester"}};
    fs::create_directories(place.workspace / ".mirvak" / "workflows" / "demo");
    fs::create_directories(place.workspace / "src");
    {
      std::ofstream(place.workspace / "notes.txt") << "notes\n";
      std::ofstream(place.workspace / "AGENTS.md") << "Build with care.\n";
      std::ofstream(place.workspace / "src" / ".keep");
      std::ofstream(place.workspace / ".mirvak" / "scaffold.toml") << kScaffold;
      std::ofstream(place.workspace / ".mirvak" / "workflows" / "demo" / "workflow.ir.json") << workflow_ir();
    }
    const std::string git = "cd '" + place.workspace.string() +
                            "' && GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -c user.name=Owner "
                            "-c user.email=owner@example.invalid ";
    if (std::system((git + "init -q -b main && " + git + "add -A && " + git + "commit -q -m start").c_str()) != 0) {
      why = "git could not make the workspace";
      return false;
    }
    Launch approve;
    approve.args = {"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"};
    approve.capture = true;
    if (const Outcome approved = launch(place, approve, {}); approved.exit_code != 0) {
      why = "the workflow was not approved: " + approved.err;
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Scenario> workflow_scenario() { return std::make_unique<WorkflowScenario>(); }

}  // namespace mirvak::crash
