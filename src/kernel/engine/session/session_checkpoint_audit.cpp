// The audit projection of a committed context checkpoint: digests of every source it rests on and
// one receipt per field, so a later reader can tell exactly what the epoch replaced.
#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <type_traits>
#include <unordered_map>
#include <variant>

#include "kernel/engine/session/session.hpp"
#include "kernel/engine/session/session_cells.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/record_text.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::engine {

namespace {

using model::CheckpointAuditRefKind;
using model::CheckpointAuditTypedRef;

// One digest taken from a message or task that a checkpoint field names. `reference` is the text
// as the checkpoint writes it and `source_id` is the id of the thing behind it. They are equal for
// messages but differ for tasks, where "t1:done" refers to source "t1".
struct SourceRecord {
  std::string field;
  std::string reference;
  std::string source_id;
  std::string digest;
};

// Encodes the value as compact JSON and digests it under `tag`, so a message and a task with the
// same encoding are still digested under separate labels. `what` only prefixes the error text when
// encoding fails.
template <class T>
std::expected<std::string, std::string> tagged(std::string_view tag, const T& value, std::string_view what) {
  auto encoded = model::compact_json(value);
  if (!encoded) return std::unexpected(std::string(what) + encoded.error());
  return util::tagged_digest(tag, *encoded);
}

// Maps each semantic event kind that can back a checkpoint field to its reference kind. An event
// that maps to nothing gets no entry in the lookup table of the audit, so a checkpoint that refers
// to it is refused.
std::optional<CheckpointAuditRefKind> semantic_kind(const model::SemanticMemoryEventKind& kind) {
  return std::visit(
      [](const auto& k) -> std::optional<CheckpointAuditRefKind> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, model::UserGoal>) return CheckpointAuditRefKind::Goal;
        if constexpr (std::is_same_v<K, model::UserConstraint>) return CheckpointAuditRefKind::Constraint;
        if constexpr (std::is_same_v<K, model::DecisionRecorded>) return CheckpointAuditRefKind::Decision;
        if constexpr (std::is_same_v<K, model::ArtifactObserved>) return CheckpointAuditRefKind::Path;
        if constexpr (std::is_same_v<K, model::VerificationRecorded>) return CheckpointAuditRefKind::Verification;
        if constexpr (std::is_same_v<K, model::FailureRecorded>) return CheckpointAuditRefKind::Failure;
        if constexpr (std::is_same_v<K, model::NextActionRecorded>) return CheckpointAuditRefKind::NextAction;
        return std::nullopt;  // a model narrative is no typed fact
      },
      kind);
}

// Doubles as the list of fields whose sources are messages or tasks instead of semantic events or
// blobs. The audit uses it both to type the collected records and to decide which fields must be
// matched against those records at the end.
std::optional<CheckpointAuditRefKind> record_kind(std::string_view field) {
  if (field == "source_message_id" || field == "replacement_message_ids") return CheckpointAuditRefKind::Exchange;
  if (field == "goal_message_id") return CheckpointAuditRefKind::Goal;
  if (field == "user_constraint_message_ids") return CheckpointAuditRefKind::Constraint;
  if (field == "progress_task_ids") return CheckpointAuditRefKind::Progress;
  return std::nullopt;
}

}  // namespace

// Works in four stages: snapshot the session state, digest every message and task the checkpoint
// names, resolve each checkpoint field to typed references with a receipt, then fill and seal the
// projection. The session is only read, and the first problem ends the build with an error text.
// The result is meant to pass `apply_context_checkpoint_audited`, which compares its journal head
// and its binding fields with what the session holds.
std::expected<model::ContextCheckpointAuditProjection, std::string> Session::build_checkpoint_audit_projection(
    const model::ContextCheckpoint& c, std::string_view system_prompt,
    const std::vector<model::ToolDef>& tool_definitions, const std::vector<model::Message>& prefix) const {
  using Fail = std::unexpected<std::string>;
  // Runs before the lock below because it takes `context_mu` itself, and a `std::mutex` must not
  // be locked twice by one thread.
  if (auto valid = validate_context_checkpoint(c); !valid) return Fail(valid.error());

  std::optional<std::string> head;
  std::unordered_map<std::string, model::Message> messages;
  std::vector<model::ContextBlobRef> blob_refs;
  {
    // Head, history and blob references are copied under one lock so that they describe the same
    // moment. Digesting and encoding then work on the copies without blocking the session.
    std::lock_guard lock(cells_->context_mu);
    head = cells_->context.latest_journal_event_id;
    for (const auto& entry : cells_->context.history) messages.emplace(entry.id, entry.message);
    blob_refs = cells_->context.blob_refs.all();
  }
  // Events and tasks are fetched after the context lock is released, so they are separate
  // snapshots from the one above.
  const std::vector<model::SemanticMemoryEvent> events = semantic_memory_events();
  const std::vector<model::TaskItem> tasks = task_store().tasks;
  // Without a head there is no journal position to tie the audit to, and
  // `apply_context_checkpoint_audited` could not match it.
  if (!head) return Fail("context checkpoint audit requires a durable journal head");

  // Message sources, in id order, one record per field that names the id.
  const std::vector<std::string> goal_ids =
      c.goal_message_id ? std::vector{*c.goal_message_id} : std::vector<std::string>{};
  // The table holds pointers into `c` and `goal_ids`, so both must outlive it. The optional goal
  // is turned into a list of zero or one ids to let one loop treat all three fields alike.
  const std::pair<std::string_view, const std::vector<std::string>*> message_fields[] = {
      {"replacement_message_ids", &c.replacement_message_ids},
      {"goal_message_id", &goal_ids},
      {"user_constraint_message_ids", &c.user_constraint_message_ids},
  };
  // The set merges ids shared between fields, so each message is looked up and encoded once
  // however many fields name it.
  std::set<std::string> message_ids{c.source_message_id};
  for (const auto& [field, list] : message_fields) message_ids.insert(list->begin(), list->end());
  std::vector<SourceRecord> records;
  for (const auto& id : message_ids) {
    auto found = messages.find(id);
    if (found == messages.end()) return Fail("context checkpoint audit message source is absent");
    auto digest =
        tagged("mirvak/context-checkpoint-audit-message/v1", found->second, "encode context checkpoint audit source: ");
    if (!digest) return Fail(digest.error());
    if (c.source_message_id == id) records.push_back({"source_message_id", id, id, *digest});
    // A message named by several fields gets one record for each of them, all with the same
    // digest. If "m7" is both the goal and a replacement message, two records result, with the
    // fields "replacement_message_ids" and "goal_message_id".
    for (const auto& [field, list] : message_fields) {
      if (std::find(list->begin(), list->end(), id) != list->end()) {
        records.push_back({std::string(field), id, id, *digest});
      }
    }
  }
  for (const auto& entry : c.progress_task_ids) {
    // Progress entries have the form id, colon, status, and are compared with the task as it
    // stands now. An entry "t1:running" no longer matches once task "t1" has the status "done",
    // and the audit then fails.
    auto task = std::find_if(tasks.begin(), tasks.end(), [&](const auto& t) { return t.id + ":" + t.status == entry; });
    if (task == tasks.end()) return Fail("context checkpoint audit task source is absent");
    auto digest = tagged("mirvak/context-checkpoint-audit-task/v1", *task, "encode context checkpoint audit source: ");
    if (!digest) return Fail(digest.error());
    // The record keeps the full entry as its reference, since the field lookup later searches by
    // that text, while the source id is the bare task id.
    records.push_back({"progress_task_ids", entry, task->id, *digest});
  }

  auto events_json = model::compact_json(events);
  auto blobs_json = model::compact_json(blob_refs);
  auto prompt_json = model::compact_json(std::string(system_prompt));
  auto tools_json = model::compact_json(tool_definitions);
  auto prefix_json = model::compact_json(prefix);
  // All five encodings are checked here, before any of them is dereferenced for the digests below.
  for (const auto* encoded : {&events_json, &blobs_json, &prompt_json, &tools_json, &prefix_json}) {
    if (!*encoded) return Fail("encode context checkpoint audit source: " + encoded->error());
  }
  // Both parts are complete JSON texts, so joining them in brackets gives a JSON array of two
  // elements and the border between them stays unambiguous. The world state digest is built the
  // same way from prompt and tools.
  const std::string workspace_digest =
      util::tagged_digest("mirvak/context-checkpoint-audit-workspace/v1", "[" + *events_json + "," + *blobs_json + "]");
  const std::string world_digest = util::tagged_digest("mirvak/context-checkpoint-audit-world-state/v1",
                                                       "[" + *prompt_json + "," + *tools_json + "]");
  const std::string prefix_digest = util::tagged_digest("mirvak/context-checkpoint-audit-prefix/v1", *prefix_json);

  if (auto valid = model::ContextCheckpoint::validate_integrity(c); !valid) return Fail(valid.error());
  // Stricter than the earlier validation, which only asks that the strategy digest is not empty:
  // here both digests must be SHA-256 hex, and the head must be 1 to 256 bytes long.
  if (!util::is_sha256_hex(c.strategy_digest) || !util::is_sha256_hex(c.projection_input_digest) || head->empty() ||
      head->size() > 256) {
    return Fail("context checkpoint audit identity inputs are invalid");
  }

  // Typed references every field may resolve to: semantic events by id, blobs by event id.
  model::CheckpointAuditSourceMap base;
  {
    // The events are applied in order to a fresh reducer purely as a check that the sequence is
    // accepted. The live reducer is not touched, and the replayed one is discarded after the loop.
    model::SemanticMemoryReducer replay;
    for (const auto& event : events) {
      if (auto applied = replay.apply(event); !applied) return Fail(applied.error());
      if (auto kind = semantic_kind(event.kind)) {
        base[event.event_id] = CheckpointAuditTypedRef::make(*kind, event.event_id, event.content_digest);
      }
    }
  }
  // Each semantic reference must point to an event with a typed kind and carry the digest that
  // event has. This has to run before blobs are added to `base`, or a blob id could satisfy the
  // lookup.
  for (const auto& ref : c.semantic_event_refs) {
    auto found = base.find(ref.event_id);
    if (found == base.end()) return Fail("checkpoint audit semantic event kind is unavailable");
    if (found->second.source_digest != ref.content_digest)
      return Fail("checkpoint audit semantic reference digest mismatch");
  }
  std::set<std::pair<std::string, std::string>> record_pairs;
  std::map<std::string, model::CheckpointAuditSourceMap> by_field;
  for (const auto& record : records) {
    const auto kind = record_kind(record.field);
    if (!kind) return Fail("checkpoint audit external field " + record.field + " is not allowed");
    if (record.reference.empty() || record.source_id.empty() || record.source_id.size() > 256 ||
        !util::is_sha256_hex(record.digest)) {
      return Fail(std::string("checkpoint audit external reference is invalid"));
    }
    // The message loop yields each id at most once per field, so a repeated pair can only come
    // from an entry listed twice in `progress_task_ids`.
    if (!record_pairs.insert({record.field, record.reference}).second) {
      return Fail(std::string("checkpoint audit external reference is duplicated"));
    }
    // Records are kept apart by field because the same message id has a different kind in each:
    // "m7" is a goal under one field and an exchange under another. A single map would let the
    // last one win.
    by_field[record.field][record.reference] = CheckpointAuditTypedRef::make(*kind, record.source_id, record.digest);
  }
  std::vector<std::string> blob_ids;
  for (const auto& blob : c.content_blob_refs) {
    blob_ids.push_back(blob.event_id);
    base[blob.event_id] =
        CheckpointAuditTypedRef::make(CheckpointAuditRefKind::ContentBlob, blob.event_id, blob.blob_sha256);
  }
  std::vector<std::string> semantic_ids;
  for (const auto& ref : c.semantic_event_refs) semantic_ids.push_back(ref.event_id);

  // One row of the table below: the field's name, the source texts it lists, and the kind passed
  // on to the mapping. The kind stays empty for `critical_refs` and `semantic_event_refs`, which
  // are not tied to one kind.
  struct FieldSpec {
    std::string_view name;
    std::vector<std::string> sources;
    std::optional<CheckpointAuditRefKind> kind;
  };
  // The order of the rows is the order of the receipts in the finished projection, with the
  // receipt for `semantic_state` following them when there is one.
  const std::vector<FieldSpec> fields = {
      {"source_message_id", {c.source_message_id}, CheckpointAuditRefKind::Exchange},
      {"replacement_message_ids", c.replacement_message_ids, CheckpointAuditRefKind::Exchange},
      {"goal_message_id", goal_ids, CheckpointAuditRefKind::Goal},
      {"progress_task_ids", c.progress_task_ids, CheckpointAuditRefKind::Progress},
      {"key_decision_refs", c.key_decision_refs, CheckpointAuditRefKind::Decision},
      {"user_constraint_message_ids", c.user_constraint_message_ids, CheckpointAuditRefKind::Constraint},
      {"inspected_paths", c.inspected_paths, CheckpointAuditRefKind::Path},
      {"changed_paths", c.changed_paths, CheckpointAuditRefKind::Path},
      {"verification_refs", c.verification_refs, CheckpointAuditRefKind::Verification},
      {"open_failure_refs", c.open_failure_refs, CheckpointAuditRefKind::Failure},
      {"next_actions", c.next_actions, CheckpointAuditRefKind::NextAction},
      {"critical_refs", c.critical_refs, std::nullopt},
      {"content_blob_refs", blob_ids, CheckpointAuditRefKind::ContentBlob},
      {"semantic_event_refs", semantic_ids, std::nullopt},
  };
  // Keyed by kind and source, so a message that is both goal and retained exchange is two references.
  model::CheckpointAuditSourceMap collected;
  std::vector<model::CheckpointAuditFieldReceipt> receipts;
  std::set<std::pair<std::string, std::string>> named_pairs;
  for (const auto& spec : fields) {
    const std::string name(spec.name);
    // Each field starts from a fresh copy of the shared references and lays its own records over
    // it, so a message or task record wins over an event with the same id and does not leak into
    // the next field.
    model::CheckpointAuditSourceMap lookup = base;
    if (auto own = by_field.find(name); own != by_field.end()) {
      for (const auto& [source, ref] : own->second) lookup[source] = ref;
    }
    auto mapped = model::map_checkpoint_audit_sources(name, spec.sources, lookup, spec.kind);
    if (!mapped) return Fail(mapped.error());
    // The mapped references are read in parallel with the sources: entry `i` belongs to
    // `spec.sources[i]`.
    for (std::size_t i = 0; i < spec.sources.size(); ++i) {
      const auto& ref = mapped->first[i];
      auto kind_name = model::compact_json(ref.kind);
      const std::string key = (kind_name ? *kind_name : std::string()) + ":" + spec.sources[i];
      if (auto ok = model::check_checkpoint_audit_source_conflict(collected, key, ref, name); !ok)
        return Fail(ok.error());
    }
    receipts.push_back(std::move(mapped->second));
    // Only fields backed by message or task records take part in the coverage check. Events and
    // blobs were resolved through `base` and have no record to match.
    if (record_kind(name)) {
      for (const auto& source : spec.sources) named_pairs.insert({name, source});
    }
  }
  // Equality works in both directions: it fails when a record was collected that no field names,
  // and when a field names a source for which no record was made.
  if (named_pairs != record_pairs) return Fail("checkpoint audit external references do not exactly cover sources");

  model::ContextCheckpointAuditProjection p;
  // The narrative enters the projection as the digest and byte size of its encoding, not as text.
  // Without a semantic state the disposition keeps its default and no receipt is added.
  if (c.semantic_state) {
    auto encoded = model::compact_json(*c.semantic_state);
    if (!encoded) return Fail("encode checkpoint narrative disposition: " + encoded.error());
    p.narrative_disposition = {model::CheckpointNarrativeStatus::DigestOnly, util::sha256_hex(*encoded),
                               encoded->size()};
    auto receipt = model::checkpoint_audit_field_receipt("semantic_state", {*encoded}, {});
    if (!receipt) return Fail("encode checkpoint narrative receipt: " + receipt.error());
    receipts.push_back(std::move(*receipt));
  }
  // The target epoch is the source epoch plus one. At 4294967295 that sum would wrap to 0, so the
  // audit is refused first.
  if (c.epoch == std::numeric_limits<std::uint32_t>::max()) return Fail("context checkpoint audit epoch overflow");
  p.schema_version = 1;
  p.source_epoch = c.epoch;
  p.target_epoch = c.epoch + 1;
  p.runtime_checkpoint_id = c.checkpoint_txn_id;
  p.runtime_checkpoint_digest = c.checkpoint_id;
  p.strategy_policy_digest = c.strategy_digest;
  p.replacement_projection_digest = c.projection_input_digest;
  p.journal_head = *head;
  p.world_state_digest = world_digest;
  p.workspace_snapshot_digest = workspace_digest;
  p.serialized_prefix_digest = prefix_digest;
  for (auto& [key, ref] : collected) p.typed_refs.push_back(ref);
  p.field_receipts = std::move(receipts);

  // The placeholder has the 64 characters of a real hex digest, so putting the digest in later
  // does not change the encoded length measured below.
  p.projection_digest = std::string(64, '0');
  p.projection_bytes = 0;
  // The size field is part of the text it measures, so it is recomputed until it agrees with
  // itself. If the encoding without the number takes 997 bytes, the value goes 0, 998, 1000, 1001,
  // and the fourth round encodes to 1001 and stops.
  for (int round = 0; round < 8; ++round) {
    auto encoded = model::compact_json(p);
    if (!encoded) return Fail("encode checkpoint audit projection: " + encoded.error());
    if (encoded->size() == p.projection_bytes) break;
    p.projection_bytes = encoded->size();
  }
  // Taken after the size has settled, since a later change to `projection_bytes` would leave the
  // digest describing a different projection.
  auto digest = model::checkpoint_audit_projection_digest(p);
  if (!digest) return Fail("encode checkpoint audit projection: " + digest.error());
  p.projection_digest = std::move(*digest);
  if (auto valid = model::ContextCheckpointAuditProjection::validate_integrity(p); !valid) return Fail(valid.error());
  return p;
}

// Looks only at audits already applied through `apply_context_checkpoint_audited`. A projection
// that was merely built does not count.
bool Session::has_checkpoint_audit(std::string_view checkpoint_txn_id) const {
  std::lock_guard lock(cells_->context_mu);
  return cells_->context.audits.contains(std::string(checkpoint_txn_id));
}

}  // namespace mirvak::kernel::engine
