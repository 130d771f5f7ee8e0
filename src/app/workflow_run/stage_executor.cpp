// Construction, stage preparation, the judges and the two recording operations of the stage executor.
#include "app/workflow_run/stage_executor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/workflow_run/agent_trajectory.hpp"
#include "app/workflow_run/approval_binding.hpp"
#include "app/workflow_run/execution_journal.hpp"
#include "app/workflow_run/git_checkpoint.hpp"
#include "app/workflow_run/journal_lines.hpp"
#include "app/scaffold_contract/workset_patterns.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/tools/workspace_file.hpp"
#include "kernel/tools/workspace_gate_files.hpp"
#include "kernel/util/saturating.hpp"
#include "kernel/util/sha256.hpp"
#include "workflow_compiler/approve_command.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace wf = kernel::model::workflow;
using wf::GateVerdict;

namespace {

// Counted in bytes of the serialized JSON. The refusal text in prepare_stage spells the number
// out, so the two must be changed together.
constexpr std::size_t kHandoffMaxBytes = 16384;

std::string os_text(const std::error_code& ec) { return ec.message(); }

// An empty pattern list covers nothing: a workset without write patterns therefore refuses a stage
// that declares outputs, and does not open the whole workspace to it.
bool covered_by_any(const std::vector<std::string>& patterns, const std::string& path) {
  for (const auto& pattern : patterns) {
    if (scaffold_contract::pattern_covers_path(pattern, path)) return true;
  }
  return false;
}

nlohmann::json identity_json(const wf::StageArtifactIdentity& identity) {
  return nlohmann::json{{"path", identity.path}, {"sha256", identity.sha256}, {"bytes", identity.bytes}};
}

// The workflow driver takes a step's failure as its text.
std::expected<void, std::string> driver_text(std::expected<void, Error> done) {
  if (!done) return std::unexpected(done.error().message());
  return {};
}

}  // namespace

// The later members are built from inputs_ and not from the parameter, which has been moved from
// by then. This relies on inputs_ being declared ahead of them in the class, since members are
// initialized in declaration order.
HeadlessStageExecutor::HeadlessStageExecutor(StageExecutorInputs inputs)
    : inputs_(std::move(inputs)),
      journal_(inputs_.session_folder / std::string(wf::kJournalFileName)),
      children_(inputs_.home / "sessions"),
      cancel_(inputs_.cancel) {}

// Rebuilds the state of a request from its journals, so a resumed run goes on with the same
// budgets. The recorded attempts are replayed first because they set the cursors; the retained
// children are read second, from those cursors on. A journal that cannot be read fails the whole
// construction, as turns already spent would otherwise be forgotten.
std::expected<std::unique_ptr<HeadlessStageExecutor>, Error> HeadlessStageExecutor::create(StageExecutorInputs inputs) {
  std::unique_ptr<HeadlessStageExecutor> executor(new HeadlessStageExecutor(std::move(inputs)));
  auto& self = *executor;
  auto replayed = read_stage_results(self.journal_, self.inputs_.workflow_id, self.inputs_.req_id);
  if (!replayed) return std::unexpected(replayed.error());
  self.active_ = std::move(replayed->active);
  // The attempt index takes the maximum, metrics and turns are summed, and the cursor is
  // overwritten, so the facts must come in journal order. Two attempts of one child that recorded
  // 40 and then 55 entries leave its cursor at 55.
  for (const auto& attempt : replayed->attempts) {
    auto& state = self.stages_[attempt.stage_id];
    state.attempts = std::max(state.attempts, attempt.attempt_index);
    add_stage_metrics(state.metrics, attempt.metrics);
    state.turns_used =
        kernel::util::saturating_u32(kernel::util::saturating_add(state.turns_used, attempt.metrics.turns));
    self.child_cursor_[attempt.child_session_id] = attempt.journal_entries;
  }
  for (const auto& [stage_id, child] : self.inputs_.retained_children) {
    auto& state = self.stages_[stage_id];
    state.retained_child = child;
    const fs::path folder = self.children_ / child;
    std::error_code ec;
    // A child stopped before it wrote a journal has nothing to recover; it stays the retained
    // child with no records. The error_code form makes a failed look count as absent and not
    // throw.
    if (!fs::exists(folder / "journal.jsonl", ec)) continue;
    auto records = read_stage_tool_journal(folder);
    if (!records) return std::unexpected(records.error());
    state.tool_records = std::move(*records);
    // What an interrupted attempt used past the last recorded cursor still counts against the budget.
    const auto cursor = self.child_cursor_.contains(child) ? self.child_cursor_[child] : 0;
    // With 40 entries in the last attempt fact and 52 in the child's journal, the 12 beyond it are
    // added to the stage's metrics and turns. The cursor then moves to 52, so the next attempt of
    // this child does not count them again.
    auto progress = read_child_progress(folder, child, cursor);
    if (!progress) {
      // The cursor text already names the child; a load failure gets the child as its context.
      if (progress.error().code() == ErrorCode::ChildCursorPastJournal) return std::unexpected(progress.error());
      return fail_with(progress.error().code(),
                       "recover Workflow child '" + child + "' durable progress: " + progress.error().message());
    }
    add_stage_metrics(state.metrics, progress->metrics);
    state.turns_used =
        kernel::util::saturating_u32(kernel::util::saturating_add(state.turns_used, progress->metrics.turns));
    self.child_cursor_[child] = progress->entries;
  }
  return executor;
}

std::optional<std::string> HeadlessStageExecutor::retained_child(const std::string& stage_id) const {
  const auto found = stages_.find(stage_id);
  if (found == stages_.end()) return std::nullopt;
  return found->second.retained_child;
}

// The inputs hold pointers into inputs_, which lives as long as the executor. child_attempt_steps
// reads the frozen result on each attempt and builds the child's tool inputs from it.
std::expected<void, Error> HeadlessStageExecutor::freeze_workflow_tool_contract() {
  ToolContractInputs inputs;
  inputs.ir = &inputs_.ir;
  inputs.contract = inputs_.contract ? &*inputs_.contract : nullptr;
  inputs.workspace = inputs_.workspace;
  inputs.workflow_id = inputs_.workflow_id;
  inputs.req_id = inputs_.req_id;
  inputs.user_task = inputs_.user_task;
  return freeze_.freeze(inputs);
}

// Fields passed as nullopt are left unset in the fact. The step at which the append failed picks
// the error: text that cannot be serialized is Failed, while trouble opening or writing the
// journal is Io and names the file.
std::expected<void, Error> HeadlessStageExecutor::write_fact(std::string_view kind,
                                                             std::optional<std::string_view> stage_id,
                                                             std::optional<std::string_view> detail) {
  wf::WorkflowFact fact;
  fact.kind = std::string(kind);
  fact.workflow_id = inputs_.workflow_id;
  fact.req_id = inputs_.req_id;
  if (stage_id) fact.stage_id = std::string(*stage_id);
  if (detail) fact.detail = std::string(*detail);
  auto appended = append_fact_step(journal_, fact);
  if (appended) return {};
  const auto& failure = appended.error();
  switch (failure.step) {
    case FactAppendFailure::Step::serialize:
      return fail_with(ErrorCode::Failed, "serialize Workflow evidence: " + failure.cause);
    case FactAppendFailure::Step::open:
      return fail_with(ErrorCode::Io, fill_text("append Workflow process fact '{}' to '{}': {}", kind,
                                                journal_.string(), failure.cause));
    case FactAppendFailure::Step::write:
      break;
  }
  return fail_with(ErrorCode::Io,
                   fill_text("write Workflow process fact '{}' to '{}': {}", kind, journal_.string(), failure.cause));
}

// Declared artifact paths and workset patterns both have to pass through here before they are
// compared. A placeholder left in one of the two would make a path look as if it were outside its
// workset.
std::string HeadlessStageExecutor::substituted(std::string_view path) const {
  return scaffold_contract::replace_placeholders(std::string(path), inputs_.req_id, inputs_.workflow_id);
}

// Turns a declared path into path, hash and size, after showing that it exists, lies inside the
// workspace and is a regular file. The identity keeps the declared path with its placeholders
// filled in, not the resolved one, so it compares equal between runs as long as the content does.
std::expected<wf::StageArtifactIdentity, std::string> HeadlessStageExecutor::resolve_artifact(
    const std::string& declared, bool output) const {
  auto root = resolve_workflow_workspace(inputs_.workspace);
  if (!root) return std::unexpected(root.error().message());
  const std::string relative = substituted(declared);
  std::error_code ec;
  // Links are resolved before the containment test, which would otherwise look at the link's own
  // name. With the root /w/app, a link to /w/other/a.md becomes ../other/a.md and is refused. A
  // missing file already fails in this call.
  const fs::path canonical = fs::canonical(*root / relative, ec);
  if (ec) return std::unexpected("resolve Workflow artifact '" + relative + "': " + os_text(ec));
  const auto inside = canonical.lexically_relative(*root);
  // Only a first component ".." leaves the workspace; "..notes.md" is an ordinary name.
  if (inside.empty() || *inside.begin() == "..") {
    return std::unexpected("Workflow artifact escapes workspace: '" + relative + "'");
  }
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0) {
    return std::unexpected("inspect Workflow artifact '" + relative +
                           "': " + std::error_code(errno, std::generic_category()).message());
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected("Workflow artifact is not a regular file: '" + relative + "'");
  if (output && st.st_size == 0) return std::unexpected("Workflow output artifact is empty: '" + relative + "'");
  // Read as every workspace file is: a FIFO put in its place since the look is refused, never waited on.
  auto folder = kernel::tools::WorkspaceFolder::open(root->string());
  if (!folder) return std::unexpected("inspect Workflow artifact '" + relative + "': " + folder.error().message());
  auto opened = kernel::tools::open_workspace_file(**folder, inside.generic_string());
  if (!opened) return std::unexpected("inspect Workflow artifact '" + relative + "': " + opened.error().text);
  kernel::util::Sha256 hasher;
  std::uint64_t size = 0;
  // The size is summed from the bytes that were hashed and not taken from the stat above, so both
  // values describe the same content even if the file changed in between. A read broken by a
  // signal is tried again.
  char block[65536];
  for (;;) {
    const ssize_t n = ::read(opened->get(), block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("inspect Workflow artifact '" + relative + "': read failed");
    }
    if (n == 0) break;
    hasher.update(std::string_view(block, static_cast<std::size_t>(n)));
    size += static_cast<std::uint64_t>(n);
  }
  return wf::StageArtifactIdentity{relative, hasher.finish_hex(), size};
}

// Keeps the declared order and stops at the first failure. The order matters to
// record_stage_completed, which compares the whole list with the one in a recorded result.
std::expected<std::vector<wf::StageArtifactIdentity>, std::string> HeadlessStageExecutor::resolve_artifacts(
    const std::vector<std::string>& declared, bool outputs) const {
  std::vector<wf::StageArtifactIdentity> out;
  for (const auto& path : declared) {
    auto identity = resolve_artifact(path, outputs);
    if (!identity) return std::unexpected(identity.error());
    out.push_back(std::move(*identity));
  }
  return out;
}

// The stage must have a contract; callers test that first. It passes when the scaffold contract
// exists, declares the named workset, and that workset covers each input by its read patterns and
// each output by its write patterns. Whether the files exist is left to resolve_artifacts.
std::expected<void, std::string> HeadlessStageExecutor::check_worksets(const WorkflowStage& stage) const {
  const auto& contract = *stage.contract;
  if (!inputs_.contract) {
    // An approval from before approving asked for the contract: both steps are named.
    return std::unexpected("Workflow stage '" + stage.id + "' v2 contract requires a Scaffold Contract; restore " +
                           (inputs_.workspace / ".mirvak" / "scaffold.toml").string() +
                           ", then review the workflow and approve it again with `" +
                           workflow_compiler::approve_command_line(
                               workflow_compiler::workflow_ir_path(inputs_.workspace, inputs_.workflow_id)) +
                           "`");
  }
  const auto* workset = inputs_.contract->workset(contract.workset);
  if (workset == nullptr) {
    return std::unexpected("Workflow stage '" + stage.id + "' references undeclared Scaffold workset '" +
                           contract.workset + "'");
  }
  std::vector<std::string> read;
  for (const auto& p : workset->read) read.push_back(substituted(p));
  const std::vector<std::string> write = write_patterns(stage);
  for (const auto& input : contract.inputs) {
    const auto path = substituted(input);
    if (!covered_by_any(read, path)) {
      return std::unexpected("Workflow input artifact '" + path + "' is outside read workset '" + contract.workset +
                             "'");
    }
  }
  for (const auto& output : contract.outputs) {
    const auto path = substituted(output);
    if (!covered_by_any(write, path)) {
      return std::unexpected("Workflow output artifact '" + path + "' is outside write workset '" + contract.workset +
                             "'");
    }
  }
  return {};
}

// begin_stage_bounds stores this same list in the snapshot's owner, so the patterns that admit an
// output here also travel with the stage's kept beginning. No contract or an unknown workset gives
// an empty list and no error; check_worksets is where that is reported.
std::vector<std::string> HeadlessStageExecutor::write_patterns(const WorkflowStage& stage) const {
  std::vector<std::string> write;
  const auto* workset =
      stage.contract && inputs_.contract ? inputs_.contract->workset(stage.contract->workset) : nullptr;
  if (workset == nullptr) return write;
  for (const auto& p : workset->write) write.push_back(substituted(p));
  return write;
}

// Closes the stage before, takes this one's beginning, and returns the hand-off JSON for its
// model, or nullopt for a stage without a contract. A failure at any step is returned as text
// before a model turn is spent.
std::expected<std::optional<std::string>, std::string> HeadlessStageExecutor::prepare_stage(
    const WorkflowStage& stage, const std::vector<std::string>& completed, bool resuming) {
  // The stage's own evidence from here on: its retained child's records after a resume, else none, so a
  // gate judged before the first attempt never passes on what another stage's child did.
  const auto state = stages_.find(stage.id);
  current_records_ = state != stages_.end() ? state->second.tool_records : std::vector<StageToolRecord>{};

  if (auto ended = end_stage()) return std::unexpected(*ended);
  if (!stage.contract) {
    // Not judged itself, it still begins from no other stage's change left unjudged.
    if (auto turn = take_turn(stage); !turn) return std::unexpected(turn.error());
    return std::nullopt;
  }
  // The worksets are checked first, so a stage that cannot run takes no snapshot. The inputs are
  // hashed after the beginning is taken, so a change made to them from then on falls within the
  // comparison.
  if (auto checked = check_worksets(stage); !checked) return std::unexpected(checked.error());
  if (auto began = begin_stage_bounds(stage); !began) return std::unexpected(began.error());
  auto inputs = resolve_artifacts(stage.contract->inputs, /*outputs=*/false);
  if (!inputs) return std::unexpected(inputs.error());

  std::vector<const wf::StageResultFact*> prior;
  // Built in the order of the completed list, which makes prior.back() the stage that finished
  // last. The pointers stay valid because active_ is not changed in this method.
  for (const auto& id : completed) {
    const auto found = active_.find(id);
    if (found == active_.end())
      return std::unexpected("completed Workflow stage '" + id + "' has no active StageResult");
    const wf::WorkflowStage* known = nullptr;
    for (const auto& s : inputs_.ir.stages) {
      if (s.id == found->second.stage_id) known = &s;
    }
    if (known == nullptr) {
      return std::unexpected("StageResult references unknown Workflow stage '" + found->second.stage_id + "'");
    }
    if (inputs_.ir.schema_version >= 2 && !known->contract) {
      return std::unexpected("schema v2 completed stage '" + id + "' has no executable contract");
    }
    prior.push_back(&found->second);
  }
  // Just the last completed stage is compared, since its checkpoint is the newest state of the
  // workspace. A resumed stage skips this: it may already have written files of its own, which
  // would read as drift. A comparison that cannot be made counts as drift.
  if (!resuming && !prior.empty() && prior.back()->git) {
    auto intact = verify_stage_snapshot(inputs_.workspace, *prior.back()->git);
    if (!intact || !*intact) {
      return std::unexpected("Workflow stage '" + stage.id +
                             "' prerequisite workspace drifted from Git checkpoint after stage '" +
                             prior.back()->stage_id + "'");
    }
  }

  // Carries paths, hashes and recorded results, not file contents or the text of the user's task.
  // The model learns what earlier stages left and under which identity, and the size stays small
  // enough for the cap below.
  nlohmann::json handoff = nlohmann::json::object();
  handoff["declared_inputs"] = nlohmann::json::array();
  for (const auto& identity : *inputs) handoff["declared_inputs"].push_back(identity_json(identity));
  handoff["prior_stage_results"] = nlohmann::json::array();
  for (const auto* result : prior) {
    nlohmann::json item = nlohmann::json::object();
    // A value that cannot be turned into JSON becomes null here, and an empty array for the gates,
    // so it does not stop the stage. A result without a checkpoint likewise keeps its git key, set
    // to null.
    auto mode = kernel::json::to_value(result->execution_mode);
    item["execution_mode"] = mode ? *mode : nlohmann::json();
    item["gate_status"] = result->gate_status;
    auto gates = kernel::json::to_value(result->gates);
    item["gates"] = gates ? *gates : nlohmann::json::array();
    if (result->git) {
      item["git"] = nlohmann::json{
          {"checkpoint_commit", result->git->checkpoint_commit},
          {"checkpoint_pathspecs", result->git->paths},
          {"checkpoint_pathspecs_meaning",
           "Git snapshot scope only; a pathspec may name an allowed output that does not exist in the checkpoint"},
          {"checkpoint_ref", result->git->checkpoint_ref},
          {"checkpoint_tree", result->git->checkpoint_tree},
          {"head", result->git->head}};
    } else {
      item["git"] = nullptr;
    }
    item["outputs"] = nlohmann::json::array();
    for (const auto& identity : result->outputs) item["outputs"].push_back(identity_json(identity));
    item["stage_id"] = result->stage_id;
    item["status"] = result->detail;
    item["workset"] = result->workset;
    handoff["prior_stage_results"].push_back(std::move(item));
  }
  handoff["schema_version"] = 1;
  handoff["user_task"] = nlohmann::json{{"mode", std::string(wf::stage_task_input_name(stage.contract->task_input))},
                                        {"sha256", inputs_.user_task_sha256}};
  auto text = kernel::json::value_text(handoff);
  if (!text) return std::unexpected("serialize Workflow evidence: " + text.error().message);
  // Refused whole and not shortened, because JSON cut at a byte count would no longer parse. A
  // text of exactly 16384 bytes still passes.
  if (text->size() > kHandoffMaxBytes) {
    return std::unexpected("Workflow stage '" + stage.id + "' handoff exceeds 16384 bytes");
  }
  return std::optional<std::string>(std::move(*text));
}

// What earlier work left is judged first, then stage_ran marks the workspace as unjudged again
// because the script can change it. That change is met by the next gate that calls
// refused_before_gate, by judge_stage_contract, or when the stage ends.
GateVerdict HeadlessStageExecutor::judge_script(const std::string& cmd, std::int32_t expect_exit) {
  if (auto refused = refused_before_gate()) return GateVerdict::fail(*refused);
  stage_ran();
  return judge_script_gate(inputs_.workspace, cmd, expect_exit, inputs_.user_task, inputs_.script_limit,
                           stopped_check());
}

const kernel::model::workflow::GateFileReader& HeadlessStageExecutor::gate_files() {
  return kernel::tools::workspace_gate_files();
}

// Judges from records and runs nothing, so it leaves unjudged_ alone. The records are those of the
// latest attempt, or what prepare_stage set when no attempt has been made since.
GateVerdict HeadlessStageExecutor::judge_tool_result(const std::string& tool, const std::string& status,
                                                     const std::vector<std::string>& invalidated_by) {
  return judge_tool_records(current_records_, tool, status, invalidated_by);
}

// Asks that each declared output exists as a non-empty regular file inside the workspace. The
// identities are dropped here; record_stage_completed hashes the files again for the result it
// writes.
GateVerdict HeadlessStageExecutor::judge_stage_contract(const WorkflowStage& stage) {
  if (!stage.contract) return GateVerdict::pass();
  // After the stage's gates: what the last of them ran is judged before the stage can complete.
  if (auto overstepped = stage_overstepped()) return GateVerdict::fail(*overstepped);
  auto outputs = resolve_artifacts(stage.contract->outputs, /*outputs=*/true);
  if (!outputs) {
    return GateVerdict::fail("stage_contract: Workflow stage '" + stage.id +
                             "' output validation failed: " + outputs.error());
  }
  return GateVerdict::pass();
}

namespace {

// With substitute set, the request and workflow ids are put into the arguments and both forms of
// the working directory; otherwise they pass through as declared. The operation's id is kept as it
// stands in both cases.
ScaffoldCheck check_of(const scaffold_contract::OperationEntry& entry, const std::string& req_id,
                       const std::string& workflow_id, bool substitute, const fs::path& workspace) {
  ScaffoldCheck check;
  check.workspace = workspace;
  check.id = entry.operation.id;
  check.declared_cwd = entry.operation.working_directory;
  check.cwd = entry.working_directory;
  for (const auto& arg : entry.operation.argv) {
    check.argv.push_back(substitute ? scaffold_contract::replace_placeholders(arg, req_id, workflow_id) : arg);
  }
  if (substitute) {
    check.declared_cwd = scaffold_contract::replace_placeholders(check.declared_cwd, req_id, workflow_id);
    check.cwd = scaffold_contract::replace_placeholders(entry.working_directory.string(), req_id, workflow_id);
  }
  return check;
}

}  // namespace

// Runs one named check and compares its outcome with the expected status. Where Passed is
// expected, anything but a pass fails the gate. Where a failure is expected, Kind::Fail satisfies
// it, a pass fails the gate, and so does a check that ended in neither way.
GateVerdict HeadlessStageExecutor::judge_scaffold_operation(const std::string& operation,
                                                            wf::ScaffoldOperationStatus status) {
  if (!inputs_.contract) {
    return GateVerdict::fail("scaffold_operation gate requires a validated .mirvak/scaffold.toml contract");
  }
  const auto* entry = inputs_.contract->operation(operation);
  if (entry == nullptr)
    return GateVerdict::fail("validated scaffold contract declares no operation '" + operation + "'");
  if (entry->operation.purpose != wf::ScaffoldOperationPurpose::Check) {
    return GateVerdict::fail(
        "scaffold_operation gate may only execute purpose 'check', but '" + operation + "' is '" +
        std::string(kernel::model::scaffold::scaffold_operation_purpose_name(entry->operation.purpose)) + "'");
  }
  if (auto refused = refused_before_gate()) return GateVerdict::fail(*refused);
  stage_ran();
  const ScaffoldCheck check =
      check_of(*entry, inputs_.req_id, inputs_.workflow_id, /*substitute=*/true, inputs_.workspace);
  // Exported before the check runs, so a check that reads the trajectory sees the journal as it
  // stands now and not as an earlier gate left it. If the export fails, the check is not started.
  TrajectoryExport request{inputs_.workspace,   inputs_.home,   inputs_.session_folder.filename().string(),
                           inputs_.workflow_id, inputs_.req_id, journal_};
  if (auto exported = export_workflow_trajectory(request); !exported) {
    return GateVerdict::fail("refresh Agent trajectory before scaffold operation '" + operation +
                             "': " + exported.error().message());
  }
  const GateVerdict ran = run_scaffold_check(check, inputs_.check_limit, stopped_check());
  // A check the stopped run cut short has no outcome to record.
  if (cancel_.is_cancelled()) return GateVerdict::error(std::string(kRunInterrupted));
  GateVerdict verdict = GateVerdict::pass();
  std::expected<void, Error> written;
  if (status == wf::ScaffoldOperationStatus::Passed) {
    if (ran.kind == GateVerdict::Kind::Pass) {
      written = write_fact("scaffold_operation_expected_status", std::nullopt, operation);
    } else {
      written = write_fact("scaffold_operation_failed", std::nullopt, ran.text);
      verdict = GateVerdict::fail(ran.text);
    }
  } else if (ran.kind == GateVerdict::Kind::Fail) {
    // The verdict stays at pass: an ordinary nonzero exit is what the workflow asked for. The
    // output text still goes into the journal, as evidence of why the check failed.
    written = write_fact("scaffold_operation_expected_failure", std::nullopt, ran.text);
  } else if (ran.kind == GateVerdict::Kind::Pass) {
    // No fact is written in this case, and written keeps its default of success. The added lines
    // tell the next attempt how to repair: its own output must make the check fail, without
    // touching what later stages are to produce.
    verdict = GateVerdict::fail(
        "scaffold operation '" + operation +
        "' passed but Workflow expected a normal nonzero exit\n"
        "repair_scope: current_stage_declared_outputs\n"
        "next_action: revise only the current stage's declared output so this check exits normally with a nonzero "
        "status for the current requirement; do not replace it with already-satisfied behavior and do not modify "
        "later-stage outputs");
  } else {
    // A check that gave neither a pass nor a normal failure proves nothing about the requirement,
    // so it does not count as the expected failure.
    written = write_fact("scaffold_operation_failed", std::nullopt, ran.text);
    verdict = GateVerdict::fail(ran.text);
  }
  // These two tests come last and replace a verdict already reached. A pass does not stand if its
  // fact could not be journaled, nor if the scaffold contract no longer holds after the command
  // ran.
  if (!written) verdict = GateVerdict::fail(written.error().message());
  if (auto valid = inputs_.contract->revalidate(inputs_.workspace); !valid)
    verdict = GateVerdict::fail(valid.error().message());
  return verdict;
}

// Runs the contract's check operations one after another and stops at the first that does not
// pass. The comparison with the stage's beginning is made once, ahead of the first; what the
// checks change together is left for the next judgement.
GateVerdict HeadlessStageExecutor::judge_scaffold_operations(wf::ScaffoldOperationPurpose purpose) {
  if (purpose != wf::ScaffoldOperationPurpose::Check) {
    return GateVerdict::fail("scaffold_operations gate may only execute purpose 'check'");
  }
  if (!inputs_.contract) {
    return GateVerdict::fail("scaffold_operations gate requires a validated .mirvak/scaffold.toml contract");
  }
  if (auto refused = refused_before_gate()) return GateVerdict::fail(*refused);
  stage_ran();
  bool any = false;
  for (const auto& entry : inputs_.contract->operations()) {
    if (entry.operation.purpose != wf::ScaffoldOperationPurpose::Check) continue;
    any = true;
    const GateVerdict ran = run_scaffold_check(
        check_of(entry, inputs_.req_id, inputs_.workflow_id, /*substitute=*/false, inputs_.workspace),
        inputs_.check_limit, stopped_check());
    if (cancel_.is_cancelled()) return GateVerdict::error(std::string(kRunInterrupted));
    if (ran.kind == GateVerdict::Kind::Pass) {
      if (auto w = write_fact("scaffold_operation_passed", std::nullopt, entry.operation.id); !w) {
        return GateVerdict::fail(w.error().message());
      }
      continue;
    }
    if (auto w = write_fact("scaffold_operation_failed", std::nullopt, ran.text); !w)
      return GateVerdict::fail(w.error().message());
    return GateVerdict::fail(ran.text);
  }
  // A contract with no check operation fails the gate, since an empty loop would otherwise pass
  // with nothing tested.
  if (!any) return GateVerdict::fail("validated scaffold contract declares no 'check' operations");
  if (auto valid = inputs_.contract->revalidate(inputs_.workspace); !valid)
    return GateVerdict::fail(valid.error().message());
  return GateVerdict::pass();
}

// Puts the driver's decision into the journal. After a withdrawal the action is turned into Halt
// and the failure text comes back as an error even though the fact was written, which is what
// stops the driver from going on.
std::expected<void, std::string> HeadlessStageExecutor::record_gate_failure(const WorkflowStage& stage,
                                                                            const std::string& failure_text,
                                                                            kernel::engine::GateFailureAction action) {
  // A stopped run records no judgement: the journal ends where it stopped.
  if (cancel_.is_cancelled()) return std::unexpected(std::string(kRunInterrupted));
  using Kind = kernel::engine::GateFailureAction::Kind;
  // A withdrawn approval ends the request here: no further attempt, model call or gate.
  if (withdrawn_) action = kernel::engine::GateFailureAction::halt();
  wf::GateFailureFact fact;
  fact.workflow_id = inputs_.workflow_id;
  fact.req_id = inputs_.req_id;
  fact.stage_id = stage.id;
  fact.detail = failure_text;
  switch (action.kind) {
    case Kind::StartAttempt:
      fact.action = wf::GateActionKind::StartAttempt;
      fact.restart_session = action.restart_session;
      break;
    case Kind::Retry:
      fact.action = wf::GateActionKind::Retry;
      fact.retry_index = action.retry_index;
      fact.restart_session = action.restart_session;
      break;
    // A rollover implies a new session, so restart_session is set here whatever the action
    // carries. The retry index belongs to Retry alone.
    case Kind::Rollover:
      fact.action = wf::GateActionKind::Rollover;
      fact.restart_session = true;
      break;
    case Kind::Halt:
      fact.action = wf::GateActionKind::Halt;
      fact.restart_session = false;
      break;
  }
  auto recorded = driver_text(append_gate_failure(journal_, fact));
  if (recorded && withdrawn_) return std::unexpected(failure_text);
  return recorded;
}

// Writes the StageResult first and stage_completed second. A run killed between the two finds the
// result in active_ on the next request and takes the first branch below, which checks it and adds
// the missing fact without a second checkpoint.
std::expected<void, std::string> HeadlessStageExecutor::record_stage_completed(const WorkflowStage& stage) {
  if (cancel_.is_cancelled()) return std::unexpected(std::string(kRunInterrupted));
  if (!stage.contract) return driver_text(write_fact("stage_completed", stage.id));
  // The stage ends here: what ran since its last judgement is judged before it is recorded.
  if (auto overstepped = stage_overstepped()) return std::unexpected(*overstepped);

  if (const auto found = active_.find(stage.id); found != active_.end()) {
    // Written before an interruption: it must still describe the workspace; no second checkpoint.
    auto outputs = resolve_artifacts(stage.contract->outputs, /*outputs=*/true);
    // Compares path, hash, size and order at once. Completing on a result that no longer fits
    // would hand later stages identities of files that have since changed.
    if (!outputs || *outputs != found->second.outputs) {
      return std::unexpected("orphaned Workflow StageResult for '" + stage.id +
                             "' no longer matches its output artifacts");
    }
    if (found->second.git) {
      auto intact = verify_stage_snapshot(inputs_.workspace, *found->second.git);
      if (!intact || !*intact) {
        return std::unexpected("orphaned Workflow StageResult for '" + stage.id +
                               "' no longer matches its Git checkpoint");
      }
    }
    auto completed = driver_text(write_fact("stage_completed", stage.id));
    // The kept beginning is dropped once the completion is in the journal. If that write fails,
    // the bounds stay in place and the stage can still be judged.
    if (completed) end_stage_bounds();
    return completed;
  }

  auto inputs = resolve_artifacts(stage.contract->inputs, /*outputs=*/false);
  if (!inputs) return std::unexpected(inputs.error());
  auto outputs = resolve_artifacts(stage.contract->outputs, /*outputs=*/true);
  if (!outputs) return std::unexpected(outputs.error());
  const auto& state = stages_[stage.id];
  const ObservedPaths observed = observed_paths(state.tool_records);
  // Repeated ahead of the checkpoint, and it also guarantees that inputs_.contract is set where
  // the write roots are taken from it below.
  if (auto checked = check_worksets(stage); !checked) return std::unexpected(checked.error());

  std::optional<wf::StageGitSnapshot> snapshot;
  if (stage.contract->git_snapshot) {
    CheckpointRequest request;
    request.workflow_id = inputs_.workflow_id;
    request.req_id = inputs_.req_id;
    request.stage_id = stage.id;
    // A stage passed by its gates alone has no attempt; its checkpoint is numbered 1, as if it had
    // made one.
    request.attempt = state.attempts == 0 ? 1 : state.attempts;
    for (const auto& s : inputs_.ir.stages) request.stage_order.push_back(s.id);
    request.active = &active_;
    request.roots = inputs_.contract->declared_write_roots(inputs_.req_id, inputs_.workflow_id);
    // The repository as begin_stage_bounds found it, so the checkpoint is made against the one the
    // stage started with. Without bounds the field is left at its default.
    if (bounds_) request.began_with = bounds_->repository;
    auto made = create_stage_checkpoint(inputs_.workspace, request);
    if (!made) return std::unexpected(made.error().message());
    snapshot = std::move(*made);
  }

  wf::StageResultFact result;
  result.workflow_id = inputs_.workflow_id;
  result.req_id = inputs_.req_id;
  result.stage_id = stage.id;
  result.detail = "passed";
  result.gate_status = "passed";
  // A stage with no prompt is DeterministicOnly. One with a prompt and 0 attempts passed its gates
  // before a model was called, hence GateFirstSkip; with 2 attempts it is ModelAttempts. Attempts
  // replayed by create count too, so a resumed stage is not recorded as skipped.
  result.execution_mode = !stage.prompt         ? wf::StageExecutionMode::DeterministicOnly
                          : state.attempts == 0 ? wf::StageExecutionMode::GateFirstSkip
                                                : wf::StageExecutionMode::ModelAttempts;
  result.task_input = stage.contract->task_input;
  result.tool_policy = stage.tool_policy;
  result.workset = stage.contract->workset;
  result.inputs = std::move(*inputs);
  result.outputs = std::move(*outputs);
  result.observed_reads = observed.reads;
  result.observed_writes = observed.writes;
  result.gates = stage.gates;
  result.child_session_id = state.retained_child;
  result.metrics = state.metrics;
  result.git = std::move(snapshot);
  // active_ takes the result once the journal holds it, so prepare_stage of a later stage does not
  // build on one that a restart could not replay. The bounds end last, after stage_completed is
  // written.
  if (auto appended = append_stage_result(journal_, result); !appended)
    return std::unexpected(appended.error().message());
  active_[stage.id] = std::move(result);
  auto completed = driver_text(write_fact("stage_completed", stage.id));
  if (completed) end_stage_bounds();
  return completed;
}

}  // namespace mirvak::app::workflow_run
