// Writing and replaying the records of a workflow session folder.
#include "app/workflow_run/execution_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/detail/posix_file.hpp"
#include "app/workflow_run/journal_lines.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/regular_file.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace json = kernel::json;
namespace detail = adapters::detail;
namespace wf = kernel::model::workflow;

fs::path workflow_session_folder(const fs::path& home, std::string_view workflow_id, std::string_view req_id) {
  kernel::util::Sha256 hasher;
  // The zero byte marks where one id ends: without it "ab" with "c" and "a" with "bc" would feed
  // the hash the same bytes and share a folder. This holds as long as the ids themselves contain
  // no zero byte.
  hasher.update(workflow_id).update_zero().update(req_id);
  return home / "sessions" / ("workflow-" + hasher.finish_hex());
}

std::expected<std::string, Error> sha256_file(const fs::path& path) {
  // Never waiting: a FIFO in the file's place is refused at once.
  auto opened = kernel::util::open_regular_file(path, kernel::util::FileAccess::read, kernel::util::FinalLink::follow);
  if (!opened) {
    return fail_with(ErrorCode::Io,
                     fill_text("read executable digest input '{}': {}", path.string(), opened.error().text));
  }
  // The descriptor is only lent to the digest, so `opened` has to stay in scope until the call
  // returns.
  return sha256_open_file(opened->get(), path);
}

// Neither rewinds nor closes `fd`. After a success the file offset stands at the end, so a second
// call on the same descriptor would return the digest of empty input unless the caller seeks back
// first.
std::expected<std::string, Error> sha256_open_file(int fd, const fs::path& path) {
  kernel::util::Sha256 hasher;
  char block[65536];
  for (;;) {
    // A read may return less than a full block, so only the `n` bytes just read are hashed. A
    // 150000-byte file typically arrives as 65536, 65536 and 18928 bytes, then 0.
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      // A signal that interrupts the read has delivered no bytes, so trying again neither skips
      // nor repeats input in the hash.
      if (errno == EINTR) continue;
      return fail_with(ErrorCode::Io,
                       fill_text("read executable digest input '{}': {}", path.string(), detail::last_os_text()));
    }
    if (n == 0) break;
    hasher.update(std::string_view(block, static_cast<std::size_t>(n)));
  }
  return hasher.finish_hex();
}

std::expected<void, Error> write_execution(const fs::path& folder, const WorkflowExecution& execution) {
  // The record is serialised before the file is touched, so one that cannot be serialised leaves
  // the stored record as it was.
  auto text = json::to_json(execution);
  if (!text) return fail_with(ErrorCode::Failed, "serialize Workflow execution: " + text.error().message);
  const fs::path path = folder / wf::kExecutionFileName;
  if (auto written = kernel::util::write_private_file_atomic(path, *text); !written) {
    return fail_with(ErrorCode::Io, fill_text("write {}: {}", path.string(), written.error().cause));
  }
  return {};
}

namespace {

// The test of whether a last line is whole. Both the append and the replay pass it on, so writer
// and reader judge a torn tail by the same rule; changing it for one alone would let them
// disagree.
bool parses_as_json(std::string_view line) { return json::parse(line).has_value(); }

// The line of one fact: written in one write, a torn tail from a crash set aside first.
std::expected<void, FactAppendFailure> append_fact_line(const fs::path& journal, const nlohmann::json& fact) {
  using Step = FactAppendFailure::Step;
  // Serialising comes before the open, so a fact that fails here neither creates nor changes the
  // journal.
  auto text = json::value_text(fact);
  if (!text) return std::unexpected(FactAppendFailure{Step::serialize, text.error().message});
  std::string line = std::move(*text);
  // The line end is joined to the text before the append, so that both go out together. Compact
  // JSON escapes line breaks inside strings, which keeps one fact on one line.
  line += '\n';

  // Read access too: a torn tail left by a crash is found and set aside before the new line goes on.
  auto opened = detail::open_append(journal);
  if (!opened) return std::unexpected(FactAppendFailure{Step::open, std::move(opened.error())});
  const detail::Fd fd = std::move(*opened);
  // A failure here is reported as the write step, although nothing of the new fact has been
  // written yet.
  if (auto settled = detail::settle_tail(fd.get(), journal, parses_as_json); !settled) {
    return std::unexpected(FactAppendFailure{Step::write, std::move(settled.error())});
  }
  // A line cut short by a full disk, or one whose sync failed, is taken back: the caller is told it
  // was not recorded, so it must not be there.
  if (auto appended = detail::append_or_cut_back(fd.get(), line); !appended) {
    return std::unexpected(FactAppendFailure{Step::write, std::move(appended.error().text)});
  }
  return {};
}

// The common path of the typed appends. Serialising can fail twice, here from record to tree and
// later from tree to text in append_fact_line; both give ErrorCode::Failed with the same prefix,
// so callers see one kind of failure.
template <class T>
std::expected<void, Error> append_record(const fs::path& journal, const T& fact) {
  auto tree = json::to_value(fact);
  if (!tree) return fail_with(ErrorCode::Failed, "serialize Workflow evidence: " + tree.error().message);
  return append_workflow_fact(journal, *tree);
}

}  // namespace

// Turns the failing step into an error code: a fact that does not serialise is Failed, while
// trouble opening or writing the journal is Io. Callers can thus tell a bad record from a bad disk
// without reading the text.
std::expected<void, Error> append_workflow_fact(const fs::path& journal, const nlohmann::json& fact) {
  auto appended = append_fact_line(journal, fact);
  if (appended) return {};
  const FactAppendFailure& failure = appended.error();
  switch (failure.step) {
    case FactAppendFailure::Step::serialize:
      return fail_with(ErrorCode::Failed, "serialize Workflow evidence: " + failure.cause);
    case FactAppendFailure::Step::open:
      return fail_with(ErrorCode::Io,
                       fill_text("open Workflow evidence journal '{}': {}", journal.string(), failure.cause));
    // Leaves the switch for the return below it, which also gives the function a value on its last
    // path.
    case FactAppendFailure::Step::write:
      break;
  }
  return fail_with(ErrorCode::Io,
                   fill_text("write Workflow evidence journal '{}': {}", journal.string(), failure.cause));
}

// Goes straight to append_fact_line instead of through append_workflow_fact, since the latter
// folds the step into a finished message.
std::expected<void, FactAppendFailure> append_fact_step(const fs::path& journal, const WorkflowFact& fact) {
  auto tree = json::to_value(fact);
  if (!tree) return std::unexpected(FactAppendFailure{FactAppendFailure::Step::serialize, tree.error().message});
  return append_fact_line(journal, *tree);
}

std::expected<void, Error> append_stage_attempt(const fs::path& journal, const StageAttemptFact& fact) {
  return append_record(journal, fact);
}
std::expected<void, Error> append_stage_result(const fs::path& journal, const StageResultFact& fact) {
  return append_record(journal, fact);
}
std::expected<void, Error> append_gate_failure(const fs::path& journal, const GateFailureFact& fact) {
  return append_record(journal, fact);
}
std::expected<void, Error> append_execution_resume(const fs::path& journal, const ExecutionResumeFact& fact) {
  return append_record(journal, fact);
}
std::expected<void, Error> append_fact(const fs::path& journal, const WorkflowFact& fact) {
  return append_record(journal, fact);
}
std::expected<void, Error> append_execution_binding(const fs::path& journal, const ExecutionBinding& fact) {
  return append_record(journal, fact);
}
std::expected<void, Error> append_execution_rebound(const fs::path& journal, const ExecutionRebound& fact) {
  return append_record(journal, fact);
}

// Uses the same two conversions as a typed append, record to tree and tree to text, so the digest
// matches the journal line without its line end. If either side changed its conversion, digests
// taken from journal lines would stop matching.
std::expected<std::string, Error> binding_sha256(const ExecutionBinding& binding) {
  auto tree = json::to_value(binding);
  if (!tree) return fail_with(ErrorCode::Failed, "serialize Workflow evidence: " + tree.error().message);
  auto text = json::value_text(*tree);
  if (!text) return fail_with(ErrorCode::Failed, "serialize Workflow evidence: " + text.error().message);
  return kernel::util::sha256_hex(*text);
}

std::expected<void, Error> ensure_workflow_session_folder(const fs::path& folder) {
  if (auto made = kernel::util::create_private_dir(folder); !made) {
    return fail_with(ErrorCode::Io,
                     fill_text("create Workflow session folder '{}': {}", folder.string(), made.error().cause));
  }
  return {};
}

// The writer's message is passed on without a prefix, so the caller has to add what was being
// serialised.
std::expected<std::string, Error> canonical_json_text(const nlohmann::json& value) {
  auto text = json::value_text(value);
  if (!text) return fail_with(ErrorCode::Failed, text.error().message);
  return std::move(*text);
}

std::expected<fs::path, Error> resolve_workflow_workspace(const fs::path& workspace) {
  std::error_code ec;
  // Every component of the path must exist, so a missing workspace is a failure and not a path
  // returned as given. The overload with an error code reports this without throwing.
  fs::path resolved = fs::canonical(workspace, ec);
  if (ec) {
    return fail_with(ErrorCode::Io,
                     fill_text("resolve Workflow workspace '{}': {}", workspace.string(), detail::os_text(ec.value())));
  }
  return resolved;
}

namespace {

// The replay's running state: active results and, per stage, the last attempt's index and cursor.
class Replay {
 public:
  // The ids are copied into strings, so the replay does not depend on the caller's buffers.
  Replay(const fs::path& journal, std::string_view workflow_id, std::string_view req_id)
      : path_(journal.string()), workflow_id_(workflow_id), req_id_(req_id) {}

  // Must be called in journal order: a supersession removes a result recorded earlier, and attempt
  // indexes are checked against the ones before.
  std::expected<void, Error> apply(const json::Document& doc, std::uint64_t line) {
    const json::Node* kind = doc.root.find("kind");
    // A line without a text `kind` is passed over, not refused, and so is a kind not handled
    // below. Such lines leave the state unchanged.
    if (kind == nullptr || !kind->is_string()) return {};
    if (kind->text == wf::kStageResultKind) return stage_result(doc, line);
    if (kind->text == wf::kStageResultSupersededKind) return superseded(doc.root);
    if (kind->text == wf::kAcceptanceRepairStartedKind) return acceptance_repair(doc.root);
    if (kind->text == wf::kStageAttemptKind) return attempt(doc, line);
    return {};
  }

  // Empties the replay, so it is called once, after the last line.
  StageResults take() { return std::move(out_); }

 private:
  // A cursor counts the entries of one child session's journal: a stage that restarts in a new child
  // starts a new count, so only a child's own cursor may not go back.
  struct AttemptState {
    // Index of the last accepted attempt; 0 means none yet, so a stage's first attempt must carry
    // 1.
    std::uint64_t index = 0;
    std::unordered_map<std::string, std::uint64_t> cursors;
  };

  std::expected<void, Error> stage_result(const json::Document& doc, std::uint64_t line) {
    auto fact = wf::read_stage_result_fact(doc.root, &doc);
    if (!fact) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("parse Workflow StageResult '{}' line {}: {}", path_, line, fact.error().message));
    }
    // One result from another workflow or requirement refuses the whole journal, so a run never
    // takes over a foreign result.
    if (fact->workflow_id != workflow_id_ || fact->req_id != req_id_) {
      return fail_with(ErrorCode::IdentityMismatch,
                       fill_text("Workflow {} identity does not match workflow '{}' requirement '{}'", "StageResult",
                                 workflow_id_, req_id_));
    }
    // A stage holds at most one active result. Two results in a row for one stage are refused; a
    // result, its supersession and then a new result pass, and the new one is active.
    if (out_.active.contains(fact->stage_id)) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("Workflow journal '{}' has duplicate active StageResult for one stage", path_));
    }
    // A separate copy becomes the map key, so the stored fact keeps its own stage_id when it is
    // moved in.
    std::string stage = fact->stage_id;
    out_.active.emplace(std::move(stage), std::move(*fact));
    return {};
  }

  std::expected<void, Error> superseded(const json::Node& root) {
    const json::Node* stage = root.find("stage_id");
    if (stage == nullptr || !stage->is_string()) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("Workflow journal '{}' StageResult supersession has no stage_id", path_));
    }
    // Only the active result goes; the attempt history and the stage's attempt index stay. Erasing
    // nothing means the journal is out of order, so it is an error.
    if (out_.active.erase(stage->text) == 0) {
      return fail_with(
          ErrorCode::InvalidRecord,
          fill_text("Workflow journal '{}' supersedes no active StageResult for stage '{}'", path_, stage->text));
    }
    return {};
  }

  std::expected<void, Error> acceptance_repair(const json::Node& root) {
    const json::Node* supersedes = root.find("supersedes_stage_result");
    // Only a literal true removes a result. If the member is absent, false or not a boolean, the
    // fact changes nothing and its stage_id is not even looked at.
    if (supersedes == nullptr || supersedes->kind != json::NodeKind::kBool || !supersedes->boolean) return {};
    const json::Node* stage = root.find("stage_id");
    if (stage == nullptr || !stage->is_string()) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("Workflow journal '{}' acceptance repair has no stage_id", path_));
    }
    if (out_.active.erase(stage->text) == 0) {
      return fail_with(
          ErrorCode::InvalidRecord,
          fill_text("Workflow journal '{}' acceptance repair supersedes no active StageResult for stage '{}'", path_,
                    stage->text));
    }
    return {};
  }

  std::expected<void, Error> attempt(const json::Document& doc, std::uint64_t line) {
    auto fact = json::from_node<StageAttemptFact>(doc.root, &doc);
    if (!fact) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("parse Workflow stage attempt '{}' line {}: {}", path_, line, fact.error().message));
    }
    // A stage seen for the first time gets a fresh state here, with index 0 and no cursors.
    AttemptState& state = attempts_[fact->stage_id];
    // Indexes run without gaps or repeats per stage, across child sessions and supersessions
    // alike. After attempts 1 and 2 only 3 is accepted; another 2 or a 4 is refused.
    const std::uint64_t expected = state.index + 1;
    if (fact->attempt_index != expected) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("Workflow journal '{}' stage '{}' attempt index {} is not the expected {}", path_,
                                 fact->stage_id, fact->attempt_index, expected));
    }
    std::uint64_t& cursor = state.cursors[fact->child_session_id];
    // Standing still is allowed, going back is not: after 12 entries a child may report 12 or 15,
    // but not 9. A child not seen before starts from 0, so its first cursor always passes.
    if (fact->journal_entries < cursor) {
      return fail_with(ErrorCode::InvalidRecord,
                       fill_text("Workflow journal '{}' stage '{}' child session cursor regressed from {} to {}", path_,
                                 fact->stage_id, cursor, fact->journal_entries));
    }
    // The state moves on only once both checks have passed. `cursor` refers into the map, so the
    // assignment below stores the new count.
    state.index = fact->attempt_index;
    cursor = fact->journal_entries;
    out_.attempts.push_back(std::move(*fact));
    return {};
  }

  // Kept for messages only; the replay itself never opens the journal.
  std::string path_;
  std::string workflow_id_;
  std::string req_id_;
  StageResults out_;
  std::unordered_map<std::string, AttemptState> attempts_;
};

}  // namespace

std::expected<StageResults, Error> read_stage_results(const fs::path& journal, std::string_view workflow_id,
                                                      std::string_view req_id) {
  std::string text;
  {
    auto fd = detail::open_read(journal);
    if (!fd) {
      // No journal reads the same as one without facts: an empty result, not an error. Other open
      // failures are reported as Io.
      if (fd.error().missing()) return StageResults{};
      return fail_with(ErrorCode::Io, fill_text("read Workflow journal '{}': {}", journal.string(), fd.error().text));
    }
    if (!detail::read_all(fd->get(), text)) {
      return fail_with(ErrorCode::Io,
                       fill_text("read Workflow journal '{}': {}", journal.string(), detail::last_os_text()));
    }
  }
  // A last line that a crash cut short is not a written fact: leave it out instead of refusing the run.
  auto lines = detail::split_store_lines(text, parses_as_json);

  Replay replay(journal, workflow_id, req_id);
  for (const auto& line : lines.lines) {
    // Only a torn last line is excused. Any other line that does not parse fails the replay and is
    // named by its number.
    auto doc = json::parse(line.text);
    if (!doc) {
      return fail_with(ErrorCode::InvalidRecord, fill_text("parse Workflow journal '{}' line {}: {}", journal.string(),
                                                           line.number, doc.error().message));
    }
    // The first refused fact ends the replay, and the results gathered so far are dropped, so a
    // caller never gets a partial state.
    if (auto applied = replay.apply(*doc, line.number); !applied) return std::unexpected(applied.error());
  }
  return replay.take();
}

}  // namespace mirvak::app::workflow_run
