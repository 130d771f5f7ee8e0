// Trajectory export (journal facts + vault frames -> agent-trajectory.json) and its verification.
#include "app/workflow_run/agent_trajectory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/detail/posix_file.hpp"
#include "adapters/vault/model_exchange_vault.hpp"
#include "app/workflow_run/fact_kind.hpp"
#include "kernel/error/error.hpp"
#include "kernel/json/json.hpp"
#include "kernel/json/pretty.hpp"
#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/tools/atomic_write.hpp"
#include "kernel/tools/resolve_beneath.hpp"
#include "kernel/tools/workspace_folder.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace json = kernel::json;
namespace model = kernel::model;
using Value = nlohmann::json;

namespace {

// ---- the records (written in the listed order with every key; read in any order) ----

enum class RawExchangeStatus { Complete, Partial, Unavailable };

// The export leaves these defaults as they are; verify_trajectory_file rejects a file that claims
// raw content.
struct TrajectoryGovernance {
  bool contains_raw_content = false;
  bool training_allowed = false;
  // Must be present when training_allowed is true, or verification fails; otherwise it may be
  // absent and is written as null.
  std::optional<std::string> training_decision_id;
  std::string private_exchange_storage{"encrypted_local_vault_v1"};
};

// One try at a stage, filled by attempt_from. Metrics and termination are carried over as the
// journal holds them, without a check of their shape.
struct TrajectoryStageAttempt {
  std::uint32_t attempt_index = 0;
  std::string child_session_id;
  std::uint64_t journal_entries = 0;
  Value metrics;
  Value termination;
  bool incomplete = false;
  bool aborted_by_orchestrator = false;
};

// Points at one captured model call through ids, hashes and counts; the request and response
// bodies themselves are not copied in.
struct ModelExchangeReference {
  std::string exchange_id;
  std::string session_id;
  std::string request_id;
  std::uint32_t turn = 0;
  std::string model;
  std::string request_sha256;
  std::string response_sha256;
  std::uint64_t response_chunks = 0;
  std::uint64_t response_bytes = 0;
  // Set only by a completed frame, so an exchange that ended in a failed frame keeps it absent and
  // is told apart by its outcome.
  std::optional<std::uint16_t> status;
  std::optional<model::ExchangeOutcome> outcome;
  // True once a closing frame was seen, whether completed or failed; false means the capture stops
  // before the exchange ended.
  bool complete = false;
  model::ContextLineage context;
};

// One stage of the run. It is built by episode_from when a result stands, and by
// completed_episode_from when the stage only wrote its completion; in the second case the JSON
// values stay null and the lists taken from a result stay empty.
struct StageEpisode {
  std::uint8_t schema_version = 1;
  std::string stage_id;
  std::string status;
  std::string execution_mode;
  Value task_input;
  Value tool_policy;
  std::string workset;
  std::vector<Value> inputs;
  std::vector<Value> outputs;
  std::vector<std::string> observed_reads;
  std::vector<std::string> observed_writes;
  std::vector<Value> gates;
  std::string gate_status;
  std::vector<TrajectoryStageAttempt> attempts;
  Value metrics;
  std::optional<Value> git;
  std::vector<ModelExchangeReference> model_exchanges;
};

// The whole exported document. The same schema writes it in the export and reads it back in
// verification, so a changed key affects both sides.
struct AgentTrajectory {
  std::uint8_t schema_version = 1;
  std::string kind;
  std::string run_id;
  std::string workflow_id;
  std::string requirement_id;
  std::string status;
  std::string workflow_journal_sha256;
  std::vector<StageEpisode> episodes;
  RawExchangeStatus raw_exchange_status = RawExchangeStatus::Unavailable;
  TrajectoryGovernance governance;
};

MIRVAK_JSON_DECLARE(RawExchangeStatus) {
  // The names pair with the enumerators by position: reordering one list without the other would
  // change the meaning of exported files.
  static const auto schema =
      json::enumeration<RawExchangeStatus>("RawExchangeStatus", {"complete", "partial", "unavailable"});
  return schema;
}

MIRVAK_JSON_DECLARE(TrajectoryGovernance) {
  using T = TrajectoryGovernance;
  static const auto schema = json::record<T>(
      "TrajectoryGovernance", {json::field<&T::contains_raw_content>("contains_raw_content"),
                               json::field<&T::training_allowed>("training_allowed"),
                               json::field<&T::training_decision_id>("training_decision_id", json::null_when_absent),
                               json::field<&T::private_exchange_storage>("private_exchange_storage")});
  return schema;
}

MIRVAK_JSON_DECLARE(TrajectoryStageAttempt) {
  using T = TrajectoryStageAttempt;
  // The schema name is shorter than the C++ type's name; the two need not match.
  static const auto schema = json::record<T>(
      "StageAttempt",
      {json::field<&T::attempt_index>("attempt_index"), json::field<&T::child_session_id>("child_session_id"),
       json::field<&T::journal_entries>("journal_entries"), json::field<&T::metrics>("metrics"),
       json::field<&T::termination>("termination"), json::field<&T::incomplete>("incomplete"),
       json::field<&T::aborted_by_orchestrator>("aborted_by_orchestrator")});
  return schema;
}

MIRVAK_JSON_DECLARE(ModelExchangeReference) {
  using T = ModelExchangeReference;
  static const auto schema = json::record<T>(
      "ModelExchangeReference",
      {json::field<&T::exchange_id>("exchange_id"), json::field<&T::session_id>("session_id"),
       json::field<&T::request_id>("request_id"), json::field<&T::turn>("turn"), json::field<&T::model>("model"),
       json::field<&T::request_sha256>("request_sha256"), json::field<&T::response_sha256>("response_sha256"),
       json::field<&T::response_chunks>("response_chunks"), json::field<&T::response_bytes>("response_bytes"),
       json::field<&T::status>("status", json::null_when_absent),
       json::field<&T::outcome>("outcome", json::null_when_absent), json::field<&T::complete>("complete"),
       json::field<&T::context>("context")});
  return schema;
}

MIRVAK_JSON_DECLARE(StageEpisode) {
  using T = StageEpisode;
  static const auto schema = json::record<T>(
      "StageEpisode",
      {json::field<&T::schema_version>("schema_version"), json::field<&T::stage_id>("stage_id"),
       json::field<&T::status>("status"), json::field<&T::execution_mode>("execution_mode"),
       json::field<&T::task_input>("task_input"), json::field<&T::tool_policy>("tool_policy"),
       json::field<&T::workset>("workset"), json::field<&T::inputs>("inputs"), json::field<&T::outputs>("outputs"),
       json::field<&T::observed_reads>("observed_reads"), json::field<&T::observed_writes>("observed_writes"),
       json::field<&T::gates>("gates"), json::field<&T::gate_status>("gate_status"),
       json::field<&T::attempts>("attempts"), json::field<&T::metrics>("metrics"),
       json::field<&T::git>("git", json::null_when_absent), json::field<&T::model_exchanges>("model_exchanges")});
  return schema;
}

MIRVAK_JSON_DECLARE(AgentTrajectory) {
  using T = AgentTrajectory;
  static const auto schema = json::record<T>(
      "AgentTrajectory",
      {json::field<&T::schema_version>("schema_version"), json::field<&T::kind>("kind"),
       json::field<&T::run_id>("run_id"), json::field<&T::workflow_id>("workflow_id"),
       json::field<&T::requirement_id>("requirement_id"), json::field<&T::status>("status"),
       json::field<&T::workflow_journal_sha256>("workflow_journal_sha256"), json::field<&T::episodes>("episodes"),
       json::field<&T::raw_exchange_status>("raw_exchange_status"), json::field<&T::governance>("governance")});
  return schema;
}

// ---- reading the journal's facts ----

const Value* member(const Value& fact, std::string_view key) {
  // The pointer refers into the fact itself, so it is valid only while that fact lives unchanged.
  // A fact that is not an object has no members and gives null.
  auto it = fact.find(key);
  return it == fact.end() ? nullptr : &*it;
}

// A value of the wrong type counts as absent and gives the fallback, but an empty string that is
// present is returned as it is.
std::string text_or(const Value& fact, std::string_view key, std::string fallback) {
  const Value* v = member(fact, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : fallback;
}

// A missing key and an explicit null give the same result, so callers cannot tell them apart.
Value value_or_null(const Value& fact, std::string_view key) {
  const Value* v = member(fact, key);
  return v != nullptr ? *v : Value();
}

// Anything but an array, including a missing key, reads as an empty list rather than an error.
std::vector<Value> array_or_empty(const Value& fact, std::string_view key) {
  const Value* v = member(fact, key);
  if (v == nullptr || !v->is_array()) return {};
  return {v->begin(), v->end()};
}

// Items that are not strings are dropped and the rest keep their order: ["a", 1, "b"] gives a and
// b.
std::vector<std::string> strings_of(const Value& fact, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& item : array_or_empty(fact, key)) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Only the JSON boolean true counts; 1 or "true" reads as false.
bool is_true(const Value& fact, std::string_view key) {
  const Value* v = member(fact, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// The strict counterpart of text_or, for keys without which a fact cannot be placed. An empty
// string still passes.
std::expected<std::string, Error> required_text(const Value& fact, std::string_view key) {
  const Value* v = member(fact, key);
  if (v == nullptr || !v->is_string())
    return fail_with(ErrorCode::Failed, "Workflow trajectory fact requires " + std::string(key));
  return v->get<std::string>();
}

std::expected<void, Error> check_identity(const Value& fact, const TrajectoryExport& request) {
  // The presence and type checks are needed beside the comparisons: text_or gives an empty string
  // for a missing id, which would otherwise match a request whose own id is empty.
  if (text_or(fact, "workflow_id", {}) != request.workflow_id || !member(fact, "workflow_id") ||
      !member(fact, "workflow_id")->is_string() || !member(fact, "req_id") || !member(fact, "req_id")->is_string() ||
      text_or(fact, "req_id", {}) != request.requirement_id) {
    return fail_with(ErrorCode::IdentityMismatch, "Workflow trajectory identity mismatch");
  }
  return {};
}

// Lenient on purpose of the defaults: a missing or ill-typed number leaves the field at 0 and does
// not fail the export. The child id was already checked by the caller.
TrajectoryStageAttempt attempt_from(const Value& fact, std::string child) {
  TrajectoryStageAttempt a;
  const Value* index = member(fact, "attempt_index");
  // The range is tested before the narrowing cast, which would wrap: 4294967296 stays at the
  // default 0 through this test, and so does a negative index.
  if (index != nullptr && index->is_number_unsigned() &&
      index->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    a.attempt_index = static_cast<std::uint32_t>(index->get<std::uint64_t>());
  }
  a.child_session_id = std::move(child);
  const Value* entries = member(fact, "journal_entries");
  if (entries != nullptr && entries->is_number_unsigned()) a.journal_entries = entries->get<std::uint64_t>();
  a.metrics = value_or_null(fact, "metrics");
  a.termination = value_or_null(fact, "termination");
  a.incomplete = is_true(fact, "incomplete");
  a.aborted_by_orchestrator = is_true(fact, "aborted_by_orchestrator");
  return a;
}

// What the walk knows of one stage so far. Superseding clears standing but leaves had_result set,
// so a stage whose result was withdrawn does not fall back on its completion.
struct StageTrack {
  std::optional<Value> standing;
  std::vector<TrajectoryStageAttempt> attempts;
  /// A stage without a contract never writes "stage_result": its "stage_completed" stands instead.
  bool had_result = false;
  std::optional<Value> completed;
};

// The map sorts stages by id, so the order of the run is kept apart in a list. A stage can be in
// the map through its attempts alone and never enter that list.
struct JournalWalk {
  std::vector<std::string> order;
  std::map<std::string, StageTrack> stages;
  std::string status = "incomplete";
};

// Replays the facts in journal order, so a later fact replaces or withdraws what an earlier one
// set. Entries that are not objects, have no text kind or have a kind not handled here are passed
// over; a handled fact with a wrong identity or a missing required id ends the walk with an error.
std::expected<JournalWalk, Error> walk_journal(const std::vector<Value>& facts, const TrajectoryExport& request) {
  JournalWalk walk;
  for (const auto& fact : facts) {
    if (!fact.is_object()) continue;
    const Value* kind_value = member(fact, "kind");
    if (kind_value == nullptr || !kind_value->is_string()) continue;
    const FactKind kind = parse_fact_kind(kind_value->get_ref<const std::string&>());
    // A superseded result no longer stands for its stage.
    auto drop_standing = [&]() -> std::expected<void, Error> {
      auto stage = required_text(fact, "stage_id");
      if (!stage) return std::unexpected(stage.error());
      // Looked up with find, not with the index operator, so superseding a stage not seen before
      // neither fails nor creates an entry.
      auto found = walk.stages.find(*stage);
      if (found != walk.stages.end()) found->second.standing.reset();
      return {};
    };
    switch (kind) {
      case FactKind::StageResult: {
        if (auto ok = check_identity(fact, request); !ok) return std::unexpected(ok.error());
        auto stage = required_text(fact, "stage_id");
        if (!stage) return std::unexpected(stage.error());
        // Attempts may have been seen first: the order is that of the first results.
        if (std::ranges::find(walk.order, *stage) == walk.order.end()) walk.order.push_back(*stage);
        // The latest result stands. After result A, a supersession and result B, the episode is
        // built from B while the stage keeps the place A gave it.
        walk.stages[*stage].standing = fact;
        walk.stages[*stage].had_result = true;
        break;
      }
      case FactKind::StageCompleted: {
        if (auto ok = check_identity(fact, request); !ok) return std::unexpected(ok.error());
        auto stage = required_text(fact, "stage_id");
        if (!stage) return std::unexpected(stage.error());
        // A stage that has only a completion needs its place in the order too; one that already
        // has a result is not added twice.
        if (std::ranges::find(walk.order, *stage) == walk.order.end()) walk.order.push_back(*stage);
        walk.stages[*stage].completed = fact;
        break;
      }
      case FactKind::StageResultSuperseded:
        if (auto dropped = drop_standing(); !dropped) return std::unexpected(dropped.error());
        break;
      case FactKind::AcceptanceRepairStarted:
        // The flag decides which record is withdrawn: the standing result when it is true, the
        // completion otherwise.
        if (is_true(fact, "supersedes_stage_result")) {
          if (auto dropped = drop_standing(); !dropped) return std::unexpected(dropped.error());
        } else {
          // A repair of a stage without a contract reopens it: its earlier completion no longer stands.
          const Value* stage = member(fact, "stage_id");
          // Here a missing stage id is tolerated and changes nothing, whereas the branch above
          // fails on it.
          if (stage != nullptr && stage->is_string()) {
            auto found = walk.stages.find(stage->get<std::string>());
            if (found != walk.stages.end()) found->second.completed.reset();
          }
        }
        break;
      case FactKind::StageAttemptResult: {
        if (auto ok = check_identity(fact, request); !ok) return std::unexpected(ok.error());
        auto stage = required_text(fact, "stage_id");
        if (!stage) return std::unexpected(stage.error());
        auto child = required_text(fact, "child_session_id");
        if (!child) return std::unexpected(child.error());
        // Attempts are kept in journal order and do not enter the stage in the order list, so a
        // stage with attempts but neither result nor completion gives no episode.
        walk.stages[*stage].attempts.push_back(attempt_from(fact, std::move(*child)));
        break;
      }
      // The last closing fact wins: a halt followed by a completion in the same journal gives
      // "completed".
      case FactKind::Completed:
        walk.status = "completed";
        break;
      case FactKind::Halt:
        walk.status = "halted";
        break;
      default:
        break;
    }
  }
  return walk;
}

// ---- reading the vault ----

std::expected<std::string, Error> decode_hex(std::string_view hex) {
  // Gives the digit's value from 0 to 15, or -1 for any other character, which the caller tests
  // before combining two digits.
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each byte takes two digits, so this test also keeps the read of i + 1 below within the text.
  if (hex.size() % 2 != 0) return fail_with(ErrorCode::Failed, "odd number of digits");
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = digit(hex[i]);
    const int lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad digit of the pair: for "4g" the high digit is valid, so position 1 is
      // reported.
      return fail_with(ErrorCode::Failed, "invalid character at position " + std::to_string(hi < 0 ? i : i + 1));
    }
    // The high digit counts sixteen: "4a" gives 4 * 16 + 10 = 74.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Keeps the running response hash beside the reference until every frame of the session has been
// seen.
struct ExchangeBuild {
  ModelExchangeReference reference;
  kernel::util::Sha256 response;
};

// The references of one session's frames, in request order.
std::expected<std::vector<ModelExchangeReference>, Error> references_of(
    const std::string& session_id, const std::vector<model::ModelExchangeFrame>& frames) {
  // A list rather than a map, so that the references come out in the order of their request
  // frames.
  std::vector<ExchangeBuild> builds;
  auto find = [&](const std::string& id) -> ExchangeBuild* {
    // The pointer returned refers into the list and would dangle after a push_back, so it is
    // looked up anew for each frame and not kept. If two requests shared an id, the first would
    // receive the later frames.
    for (auto& b : builds) {
      if (b.reference.exchange_id == id) return &b;
    }
    return nullptr;
  };
  for (const auto& frame : frames) {
    if (const auto* request = std::get_if<model::RequestFrame>(&frame)) {
      ExchangeBuild b;
      b.reference.exchange_id = request->exchange_id;
      b.reference.session_id = session_id;
      b.reference.request_id = request->context.request_id;
      b.reference.turn = request->context.turn;
      b.reference.model = request->context.model;
      // Taken from the frame as recorded, while the response hash is computed here from the
      // chunks.
      b.reference.request_sha256 = request->body_sha256;
      b.reference.context = request->context.context;
      builds.push_back(std::move(b));
    } else if (const auto* chunk = std::get_if<model::ResponseChunkFrame>(&frame)) {
      ExchangeBuild* b = find(chunk->exchange_id);
      // A chunk must come after its request frame; the frames are read once, in order, so a
      // request that follows later does not help.
      if (b == nullptr) return fail_with(ErrorCode::Failed, "captured response has no request");
      auto bytes = decode_hex(chunk->bytes_hex);
      if (!bytes) return fail_with(bytes.error().code(), "decode captured response bytes: " + bytes.error().message());
      // The hash covers the decoded bytes of all chunks joined in frame order, not their
      // hexadecimal text, so how the response was split does not change it.
      b->response.update(*bytes);
      // Saturating, so a count stops at its maximum instead of wrapping to a small number. Bytes
      // are counted after decoding: a chunk of 8 digits adds 4.
      b->reference.response_chunks = kernel::util::saturating_add(b->reference.response_chunks, 1);
      b->reference.response_bytes = kernel::util::saturating_add(b->reference.response_bytes, bytes->size());
    } else if (const auto* completed = std::get_if<model::CompletedFrame>(&frame)) {
      ExchangeBuild* b = find(completed->exchange_id);
      if (b == nullptr) return fail_with(ErrorCode::Failed, "captured completion has no request");
      b->reference.status = completed->status;
      b->reference.outcome = completed->outcome;
      b->reference.complete = true;
    } else if (const auto* failed = std::get_if<model::FailedFrame>(&frame)) {
      ExchangeBuild* b = find(failed->exchange_id);
      if (b == nullptr) return fail_with(ErrorCode::Failed, "captured failure has no request");
      b->reference.outcome = failed->outcome;
      // A failure also ends the exchange, so it does not by itself make the export partial.
      b->reference.complete = true;
    }
  }
  std::vector<ModelExchangeReference> out;
  out.reserve(builds.size());
  for (auto& b : builds) {
    // Finished only after the last frame. An exchange without chunks gets the hash of no bytes, so
    // this field is filled even when nothing came back.
    b.reference.response_sha256 = b.response.finish_hex();
    out.push_back(std::move(b.reference));
  }
  return out;
}

// Builds the episode from the standing result. Missing keys take neutral values such as "unknown",
// null or an empty list, so a sparse fact still gives a full record.
StageEpisode episode_from(const std::string& stage_id, const Value& fact, std::vector<TrajectoryStageAttempt> attempts,
                          std::vector<ModelExchangeReference> references) {
  StageEpisode e;
  e.stage_id = stage_id;
  // The result text is written "detail" by this program and "status" by others: take whichever is there.
  e.status = text_or(fact, "status", text_or(fact, "detail", "unknown"));
  e.execution_mode = text_or(fact, "execution_mode", "model_attempts");
  e.task_input = value_or_null(fact, "task_input");
  e.tool_policy = value_or_null(fact, "tool_policy");
  e.workset = text_or(fact, "workset", "");
  e.inputs = array_or_empty(fact, "inputs");
  e.outputs = array_or_empty(fact, "outputs");
  e.observed_reads = strings_of(fact, "observed_reads");
  e.observed_writes = strings_of(fact, "observed_writes");
  e.gates = array_or_empty(fact, "gates");
  e.gate_status = text_or(fact, "gate_status", "unknown");
  e.attempts = std::move(attempts);
  e.metrics = value_or_null(fact, "metrics");
  const Value* git = member(fact, "git");
  // An explicit null is treated like a missing key, so the optional holds a value only when there
  // is something to show.
  if (git != nullptr && !git->is_null()) e.git = *git;
  e.model_exchanges = std::move(references);
  return e;
}

// A stage without a contract passed its gates when it wrote "stage_completed"; the rest of an
// episode is what its attempts recorded.
StageEpisode completed_episode_from(const std::string& stage_id, std::vector<TrajectoryStageAttempt> attempts,
                                    std::vector<ModelExchangeReference> references) {
  StageEpisode e;
  e.stage_id = stage_id;
  e.status = "passed";
  // Has to be decided before the attempts are moved away below. A stage that completed without any
  // attempt ran no model session on record.
  e.execution_mode = attempts.empty() ? "deterministic_only" : "model_attempts";
  e.gate_status = "passed";
  e.attempts = std::move(attempts);
  e.model_exchanges = std::move(references);
  return e;
}

// Reads the whole file into memory. Opening and reading both fail with the Io code, and the
// callers add which file was meant.
std::expected<std::string, Error> read_text(const fs::path& path) {
  auto fd = adapters::detail::open_read(path);
  if (!fd) return fail_with(ErrorCode::Io, std::move(fd.error().text));
  std::string text;
  if (!adapters::detail::read_all(fd->get(), text)) return fail_with(ErrorCode::Io, adapters::detail::last_os_text());
  return text;
}

// Text of whitespace alone gives an empty string. Both ends are included in the length: for "
// ab\n" first is 1 and last is 2, so 2 characters are kept.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// The run id enters the path as its SHA-256 in hexadecimal, so the folder name has a fixed length
// and characters of the id, such as a slash, cannot shape the path.
fs::path trajectory_path(const fs::path& workspace, std::string_view run_id) {
  return workspace / ".mirvak" / "runs" / kernel::util::sha256_hex(run_id) / kTrajectoryFileName;
}

// Reads the journal, replays its facts into stages, joins each stage with the captured exchanges
// of its sessions and writes the document under the workspace. The file is written as the last
// step, so an error in the journal or the vault returns before any output folder is created.
std::expected<fs::path, Error> export_workflow_trajectory(const TrajectoryExport& request) {
  auto text = read_text(request.journal);
  if (!text) return fail_with(text.error().code(), "read Workflow trajectory journal: " + text.error().message());
  // A last line a crash cut short (the closing fact is written after the export) is no fact of the
  // run: it is left out, as every reader of the journal does, and the next append cuts it off.
  const auto torn = adapters::detail::split_store_lines(*text, [](std::string_view line) {
                      return json::parse_value(trimmed(line)).has_value();
                    }).torn;
  // Cut before parsing, which would otherwise reject the broken line, and before hashing.
  if (!torn.empty()) text->resize(text->size() - torn.size());

  std::vector<Value> facts;
  std::size_t number = 0;
  std::size_t start = 0;
  // The bound includes the size so that an empty remainder still ends the loop properly. For
  // "a\nb", of size 3, start goes 0, 2, then 4, which stops it.
  while (start <= text->size()) {
    const auto end = text->find('\n', start);
    const std::string_view line =
        std::string_view(*text).substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text->size() + 1 : end + 1;
    const std::string body = trimmed(line);
    if (body.empty()) continue;
    // Blank lines are not counted, so the number in the error is that of the record: in "x\n\ny"
    // the y is record 2 although it sits on the third line.
    ++number;
    auto value = json::parse_value(body);
    if (!value) {
      return fail_with(ErrorCode::InvalidRecord,
                       "parse Workflow trajectory line " + std::to_string(number) + ": " + value.error().message);
    }
    facts.push_back(std::move(*value));
  }

  auto walk = walk_journal(facts, request);
  if (!walk) return std::unexpected(walk.error());

  // Opened even when no stage will need it, so a vault that cannot be opened fails the export in
  // every case.
  auto vault = adapters::vault::EncryptedModelExchangeVault::open(request.home);
  if (!vault) return fail_with(ErrorCode::Failed, vault.error());

  AgentTrajectory trajectory;
  trajectory.kind = std::string(kTrajectoryKind);
  trajectory.run_id = request.run_id;
  trajectory.workflow_id = request.workflow_id;
  trajectory.requirement_id = request.requirement_id;
  // The caller's closing status has priority, since the journal may not hold the closing fact yet;
  // without one the status found by the walk is used.
  trajectory.status = request.closing_status.value_or(walk->status);
  // Covers the text after the torn tail was cut, blank lines and line ends included. A journal
  // that has grown since, for instance by its closing fact, gives another hash.
  trajectory.workflow_journal_sha256 = kernel::util::sha256_hex(*text);

  bool any_reference = false;
  bool partial = false;
  for (const auto& stage_id : walk->order) {
    StageTrack& track = walk->stages[stage_id];
    // Requires that no result was ever written, not just that none stands now: a superseded result
    // must not reappear as a passed stage.
    const bool completed_without_result = !track.had_result && track.completed;
    if (!track.standing && !completed_without_result) continue;
    std::vector<std::string> sessions;
    for (const auto& attempt : track.attempts) {
      // Several attempts may share one child session; reading it once per attempt would list its
      // exchanges more than once.
      if (std::ranges::find(sessions, attempt.child_session_id) == sessions.end()) {
        sessions.push_back(attempt.child_session_id);
      }
    }
    if (track.standing) {
      const std::string child = text_or(*track.standing, "child_session_id", "");
      const Value* child_value = member(*track.standing, "child_session_id");
      // The result may name a session that no attempt recorded, so it is added here. The pointer
      // test keeps a missing id from being read as a session with an empty name.
      if (child_value != nullptr && child_value->is_string() && std::ranges::find(sessions, child) == sessions.end()) {
        sessions.push_back(child);
      }
    }
    std::vector<ModelExchangeReference> references;
    for (const auto& session : sessions) {
      auto frames = (*vault)->read_session(session);
      if (!frames) return fail_with(ErrorCode::Failed, frames.error());
      // A session without frames means that its capture is missing, although the journal says it
      // ran.
      if (frames->empty()) partial = true;
      auto found = references_of(session, *frames);
      if (!found) return std::unexpected(found.error());
      for (auto& r : *found) {
        if (!r.complete) partial = true;
        references.push_back(std::move(r));
      }
    }
    // Merges the sessions by turn, then by request id compared as text, so "r10" comes before
    // "r9". Full ties keep the order in which the sessions were read.
    std::ranges::stable_sort(references, [](const ModelExchangeReference& a, const ModelExchangeReference& b) {
      if (a.turn != b.turn) return a.turn < b.turn;
      return a.request_id < b.request_id;
    });
    // Must be noted before the next statement, which moves the references into the episode.
    any_reference = any_reference || !references.empty();
    trajectory.episodes.push_back(
        track.standing ? episode_from(stage_id, *track.standing, std::move(track.attempts), std::move(references))
                       : completed_episode_from(stage_id, std::move(track.attempts), std::move(references)));
  }
  // Having no references at all outweighs the partial flag: one empty session beside a finished
  // exchange gives partial, while only empty sessions, or no episodes, give unavailable.
  trajectory.raw_exchange_status = !any_reference
                                       ? RawExchangeStatus::Unavailable
                                       : (partial ? RawExchangeStatus::Partial : RawExchangeStatus::Complete);

  const fs::path path = trajectory_path(request.workspace, request.run_id);
  auto compact = json::to_json(trajectory);
  if (!compact) return fail_with(ErrorCode::Failed, "serialize Agent trajectory: " + compact.error().message);
  std::string document = json::pretty_json(*compact);
  document += '\n';
  // The run's stages ran workspace code: no folder on the way is taken through a link.
  auto root = kernel::tools::WorkspaceFolder::open(request.workspace.string());
  if (!root) return fail_with(ErrorCode::Io, "create trajectory output: " + root.error().message());
  // Made relative because the folders are opened step by step from the workspace's own descriptor,
  // and the missing ones are created on the way.
  const fs::path folder = path.parent_path().lexically_relative(request.workspace);
  auto held =
      kernel::tools::open_folder_no_links((*root)->fd(), folder.string(), /*create=*/true, (*root)->canonical());
  if (!held) return fail_with(ErrorCode::Io, "create trajectory output: " + held.error().message());
  // A run killed while it wrote the trajectory left its temporary beside it.
  kernel::tools::remove_abandoned_temporaries(held->get(), kTrajectoryFileName);
  if (auto written =
          kernel::tools::atomic_write_at(held->get(), std::string(kTrajectoryFileName), path.string(), document);
      !written) {
    return fail_with(ErrorCode::Io, "write Agent trajectory: " + written.error().to_string());
  }
  return path;
}

// Checks the file by itself: its form, schema version, kind and governance. It opens neither the
// journal nor the vault, so the hashes in it are not compared with their sources.
std::expected<TrajectorySummary, Error> verify_trajectory_file(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return fail_with(text.error().code(), "read trajectory " + path.string() + ": " + text.error().message());
  auto trajectory = json::from_json<AgentTrajectory>(*text);
  if (!trajectory)
    return fail_with(ErrorCode::InvalidRecord, "parse trajectory " + path.string() + ": " + trajectory.error().message);
  const auto& g = trajectory->governance;
  // Allowed training needs a decision id, while an id without permission is accepted: true with
  // null fails, false with an id passes.
  if (trajectory->schema_version != 1 || trajectory->kind != kTrajectoryKind || g.contains_raw_content ||
      (g.training_allowed && !g.training_decision_id)) {
    return fail_with(ErrorCode::Failed, "trajectory governance or schema is invalid");
  }
  TrajectorySummary summary;
  summary.run_id = trajectory->run_id;
  summary.workflow_id = trajectory->workflow_id;
  summary.episodes = trajectory->episodes.size();
  // The summary carries the status as the text used in the file, such as "partial", so callers
  // need not know the enumeration.
  summary.raw_exchange_status = std::string(json::enum_name(trajectory->raw_exchange_status));
  summary.training_allowed = g.training_allowed;
  return summary;
}

}  // namespace mirvak::app::workflow_run
