/*
 * Defines the JSON form, the sealing and the checking of semantic memory events, and folds
 * accepted events into a projection of the current state. An event is filled in, then sealed,
 * which stores a digest over its own compact JSON; any later change to a field makes validation
 * fail. The reducer validates an event again before storing it and keeps three structures in step:
 * events by id, the order of arrival and the set of superseded ids. Nothing is deleted when an
 * event is superseded; the projection just passes over it. Events must therefore be applied after
 * the ones they supersede.
 */
#include "kernel/model/semantic_memory.hpp"
#include "kernel/util/overloaded.hpp"

#include "kernel/json/record.hpp"
#include "kernel/model/record_text.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/sha256.hpp"

#include <string_view>

namespace mirvak::kernel::model {
namespace {

// Part of the hashed input, so changing it changes the digest of every event, and events sealed
// earlier would fail with a digest mismatch.
constexpr std::string_view kDigestTag = "mirvak/semantic-memory-event/v1";
// Measured on the compact JSON with the content digest included; exactly 16384 bytes still passes.
constexpr std::size_t kMaxEventBytes = 16384;
// Applies to one event, to its supersedes list or to the evidence list of a narrative.
constexpr std::size_t kMaxMemoryReferences = 64;
// Counts Unicode scalars and not bytes: 2048 characters of four bytes each take 8192 bytes and
// pass. The event size limit is a separate check, which long argument lists can still exceed.
constexpr std::size_t kMaxTextScalars = 2048;

// Text made up only of whitespace is refused along with empty text.
bool valid_text(std::string_view text) { return !text::is_blank(text) && text::scalar_count(text) <= kMaxTextScalars; }

// Checks the form only; whether the digest matches any content is not looked at here.
bool digest_form(std::string_view text) { return util::is_sha256_hex_any_case(text); }

// Not empty, not absolute, and no ".." component; "." components pass.
bool relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  // The bound is inclusive so that what follows the last slash is looked at too. For "a/.." the
  // first pass takes "a" and moves to 2, and the second takes ".." and refuses. For "a/" the
  // second pass sees an empty component, which passes, and the loop ends at 3.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Whole components are compared, so "a..b" and "..a" pass.
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

using kernel::util::Overloaded;

// Ties each source to one authority and a fixed set of kinds; both must match. A user event
// recording a failure is refused even with user authority, while a next action may come from the
// user, the kernel or the auditor.
bool source_may_claim(const SemanticMemoryEvent& event) {
  const std::size_t kind = event.kind.index();
  auto one_of = [kind](std::initializer_list<std::size_t> allowed) {
    for (std::size_t k : allowed)
      if (k == kind) return true;
    return false;
  };
  // These numbers must follow the order of the alternatives in `SemanticMemoryEventKind`.
  // Reordering the variant would still compile but would grant the wrong kinds to a source.
  constexpr std::size_t goal = 0, constraint = 1, decision = 2, artifact = 3, verification = 4, failure = 5,
                        next_action = 6, narrative = 7;
  switch (event.source) {
    case SemanticSource::User:
      return event.authority == SemanticAuthority::User && one_of({goal, constraint, decision, next_action});
    case SemanticSource::Kernel:
      return event.authority == SemanticAuthority::EventFact && one_of({artifact, verification, failure, next_action});
    case SemanticSource::Model:
      return event.authority == SemanticAuthority::ModelNarrative && one_of({narrative});
    case SemanticSource::Auditor:
      return event.authority == SemanticAuthority::Auditor && one_of({decision, failure, next_action});
    // Both sources can be written in JSON, but no event that names them passes validation.
    case SemanticSource::Tool:
    case SemanticSource::Provider:
      return false;
  }
  return false;
}

// Picks the list whose size and entries are checked. Evidence references of a narrative are not a
// supersedes list: `supersedes_of` returns an empty list for that kind, so a narrative never
// replaces anything. The result refers into `kind`, which must outlive it.
const std::vector<std::string>& reference_list(const SemanticMemoryEventKind& kind) {
  if (const auto* narrative = std::get_if<ModelNarrative>(&kind)) return narrative->evidence_refs;
  return supersedes_of(kind);
}

// Looks at the fields of one event alone; whether referenced events exist is left to the reducer.
// Each kind has a single message for all its field errors, so the message does not tell which
// field failed.
std::expected<void, std::string> check_kind(const SemanticMemoryEventKind& kind) {
  auto fail = [](const char* text) -> std::expected<void, std::string> { return std::unexpected(std::string(text)); };
  return std::visit(Overloaded{
                        [&](const UserGoal& k) -> std::expected<void, std::string> {
                          if (k.source_message_id.empty() || !digest_form(k.text_digest))
                            return fail("semantic goal source is invalid");
                          return {};
                        },
                        [&](const UserConstraint& k) -> std::expected<void, std::string> {
                          if (k.source_message_id.empty() || !digest_form(k.text_digest) || !valid_text(k.scope))
                            return fail("semantic constraint source is invalid");
                          return {};
                        },
                        [&](const DecisionRecorded& k) -> std::expected<void, std::string> {
                          if (k.decision_id.empty() || !valid_text(k.statement))
                            return fail("semantic decision is invalid");
                          return {};
                        },
                        [&](const ArtifactObserved& k) -> std::expected<void, std::string> {
                          // Either the before or the after digest may be absent, but one that is
                          // present must have the digest form. The snapshot digest is always
                          // required.
                          const bool ok = !k.repository_id.empty() && relative_path(k.relative_path) &&
                                          (!k.before_digest || digest_form(*k.before_digest)) &&
                                          (!k.after_digest || digest_form(*k.after_digest)) &&
                                          digest_form(k.workspace_snapshot_digest);
                          if (!ok) return fail("semantic artifact evidence is invalid");
                          return {};
                        },
                        [&](const VerificationRecorded& k) -> std::expected<void, std::string> {
                          bool ok = !k.verification_id.empty() && !k.argv.empty() &&
                                    relative_path(k.working_directory) && digest_form(k.evidence_digest);
                          // One blank argument invalidates the whole record, so a command with an
                          // empty argument cannot be recorded. The exit code is not restricted.
                          for (const auto& arg : k.argv) ok = ok && valid_text(arg);
                          if (!ok) return fail("semantic verification evidence is invalid");
                          return {};
                        },
                        [&](const FailureRecorded& k) -> std::expected<void, std::string> {
                          if (k.failure_id.empty() || !valid_text(k.classification) || !digest_form(k.evidence_digest))
                            return fail("semantic failure evidence is invalid");
                          return {};
                        },
                        [&](const NextActionRecorded& k) -> std::expected<void, std::string> {
                          if (k.action_id.empty() || !valid_text(k.description))
                            return fail("semantic next action is invalid");
                          return {};
                        },
                        [&](const ModelNarrative& k) -> std::expected<void, std::string> {
                          if (!valid_text(k.content)) return fail("semantic model narrative is invalid");
                          return {};
                        },
                    },
                    kind);
}

// Whether `target` may be superseded by an event of kind `kind`: same kind and same scope.
bool same_kind_and_scope(const SemanticMemoryEventKind& kind, const SemanticMemoryEventKind& target) {
  // Must come first: the `std::get` calls below would throw if `target` held another alternative.
  if (kind.index() != target.index()) return false;
  // A goal has no scope of its own, so any goal may supersede any other. A constraint must have
  // the same scope, and the remaining kinds the same record id: a decision "d1" can be replaced
  // only by another decision "d1".
  return std::visit(
      Overloaded{
          [](const UserGoal&) { return true; },
          [&](const UserConstraint& k) { return k.scope == std::get<UserConstraint>(target).scope; },
          [&](const DecisionRecorded& k) { return k.decision_id == std::get<DecisionRecorded>(target).decision_id; },
          [&](const FailureRecorded& k) { return k.failure_id == std::get<FailureRecorded>(target).failure_id; },
          [&](const NextActionRecorded& k) { return k.action_id == std::get<NextActionRecorded>(target).action_id; },
          // These kinds carry no supersedes list, so they are never asked.
          [](const ArtifactObserved&) { return false; },
          [](const VerificationRecorded&) { return false; },
          [](const ModelNarrative&) { return false; },
      },
      kind);
}

}  // namespace

MIRVAK_JSON_DECLARE(SemanticSource) {
  // Names are matched to enumerators by position, so a new source needs its name at the matching
  // place.
  static const auto s =
      json::enumeration<SemanticSource>("SemanticSource", {"user", "kernel", "model", "tool", "provider", "auditor"});
  return s;
}

MIRVAK_JSON_DECLARE(SemanticAuthority) {
  // Matched by position as well. "untrusted_data" can be read, but `source_may_claim` accepts it
  // for no source.
  static const auto s = json::enumeration<SemanticAuthority>(
      "SemanticAuthority", {"user", "event_fact", "model_narrative", "untrusted_data", "auditor"});
  return s;
}

MIRVAK_JSON_DECLARE(ArtifactObservationKind) {
  static const auto s = json::enumeration<ArtifactObservationKind>("ArtifactObservationKind", {"inspected", "changed"});
  return s;
}

MIRVAK_JSON_DECLARE(SemanticEventRef) {
  static const auto s = json::record<SemanticEventRef>(
      "SemanticEventRef", {json::field<&SemanticEventRef::event_id>("event_id"),
                           json::field<&SemanticEventRef::content_digest>("content_digest")});
  return s;
}

// Every key is written every time: an absent digest as null, an empty list as [].
MIRVAK_JSON_DECLARE(SemanticMemoryEventKind) {
  using json::defaulted;
  using json::field;
  using json::null_when_absent;
  // The content digest is computed over this JSON. Renaming a key or a tag, or changing how an
  // absent value is written, therefore changes the digest of events that were sealed before.
  static const auto s = json::tagged_union<SemanticMemoryEventKind>(
      "SemanticMemoryEventKind", "event_type",
      {
          json::variant<UserGoal>(
              "user_goal", "UserGoal",
              {field<&UserGoal::source_message_id>("source_message_id"), field<&UserGoal::text_digest>("text_digest"),
               field<&UserGoal::supersedes>("supersedes", defaulted)}),
          json::variant<UserConstraint>(
              "user_constraint", "UserConstraint",
              {field<&UserConstraint::source_message_id>("source_message_id"),
               field<&UserConstraint::text_digest>("text_digest"), field<&UserConstraint::scope>("scope"),
               field<&UserConstraint::supersedes>("supersedes", defaulted)}),
          json::variant<DecisionRecorded>(
              "decision_recorded", "DecisionRecorded",
              {field<&DecisionRecorded::decision_id>("decision_id"), field<&DecisionRecorded::statement>("statement"),
               field<&DecisionRecorded::supersedes>("supersedes", defaulted)}),
          json::variant<ArtifactObserved>(
              "artifact_observed", "ArtifactObserved",
              {field<&ArtifactObserved::kind>("kind"), field<&ArtifactObserved::repository_id>("repository_id"),
               field<&ArtifactObserved::relative_path>("relative_path"),
               field<&ArtifactObserved::before_digest>("before_digest", null_when_absent),
               field<&ArtifactObserved::after_digest>("after_digest", null_when_absent),
               field<&ArtifactObserved::workspace_snapshot_digest>("workspace_snapshot_digest")}),
          json::variant<VerificationRecorded>("verification_recorded", "VerificationRecorded",
                                              {field<&VerificationRecorded::verification_id>("verification_id"),
                                               field<&VerificationRecorded::argv>("argv"),
                                               field<&VerificationRecorded::working_directory>("working_directory"),
                                               field<&VerificationRecorded::exit_code>("exit_code"),
                                               field<&VerificationRecorded::evidence_digest>("evidence_digest")}),
          json::variant<FailureRecorded>("failure_recorded", "FailureRecorded",
                                         {field<&FailureRecorded::failure_id>("failure_id"),
                                          field<&FailureRecorded::classification>("classification"),
                                          field<&FailureRecorded::evidence_digest>("evidence_digest"),
                                          field<&FailureRecorded::resolved>("resolved"),
                                          field<&FailureRecorded::supersedes>("supersedes", defaulted)}),
          json::variant<NextActionRecorded>("next_action_recorded", "NextActionRecorded",
                                            {field<&NextActionRecorded::action_id>("action_id"),
                                             field<&NextActionRecorded::description>("description"),
                                             field<&NextActionRecorded::supersedes>("supersedes", defaulted)}),
          json::variant<ModelNarrative>("model_narrative", "ModelNarrative",
                                        {field<&ModelNarrative::content>("content"),
                                         field<&ModelNarrative::evidence_refs>("evidence_refs", defaulted)}),
      },
      json::accept_index);
  return s;
}

MIRVAK_JSON_DECLARE(SemanticMemoryEvent) {
  using json::field;
  // `content_digest` is defaulted so that an event not yet sealed can be read. Such an event still
  // has to be sealed before it can pass validation.
  static const auto s = json::record<SemanticMemoryEvent>(
      "SemanticMemoryEvent",
      {field<&SemanticMemoryEvent::schema_version>("schema_version"), field<&SemanticMemoryEvent::event_id>("event_id"),
       field<&SemanticMemoryEvent::source>("source"), field<&SemanticMemoryEvent::authority>("authority"),
       field<&SemanticMemoryEvent::kind>("kind"),
       field<&SemanticMemoryEvent::content_digest>("content_digest", json::defaulted)});
  return s;
}

const std::vector<std::string>& supersedes_of(const SemanticMemoryEventKind& kind) {
  // Static because the function returns a reference, which must stay valid after the call for
  // kinds that have no list.
  static const std::vector<std::string> kNone;
  // The generic last case takes artifacts, verifications and narratives. A new kind with a
  // supersedes list needs its own case, or its list would be silently treated as empty.
  return std::visit(Overloaded{
                        [](const UserGoal& k) -> const std::vector<std::string>& { return k.supersedes; },
                        [](const UserConstraint& k) -> const std::vector<std::string>& { return k.supersedes; },
                        [](const DecisionRecorded& k) -> const std::vector<std::string>& { return k.supersedes; },
                        [](const FailureRecorded& k) -> const std::vector<std::string>& { return k.supersedes; },
                        [](const NextActionRecorded& k) -> const std::vector<std::string>& { return k.supersedes; },
                        [](const auto&) -> const std::vector<std::string>& { return kNone; },
                    },
                    kind);
}

std::expected<std::string, std::string> SemanticMemoryEvent::compute_content_digest(const SemanticMemoryEvent& event) {
  // A digest cannot cover itself, so it is cleared in a copy first. The result is therefore the
  // same before and after sealing, which lets validation recompute it and compare.
  SemanticMemoryEvent blank = event;
  blank.content_digest.clear();
  auto encoded = compact_json(blank);
  if (!encoded) return std::unexpected("encode semantic memory event: " + encoded.error());
  // The tag is 31 bytes; with its terminating zero byte 32 are hashed before the JSON.
  return util::tagged_digest(kDigestTag, *encoded);
}

// Call this after all other fields are set. The digest is stored before validation because
// validation compares against it; if a later check fails, the event keeps the new digest although
// an error is returned. If encoding fails, the event is left unchanged.
std::expected<void, std::string> SemanticMemoryEvent::seal(SemanticMemoryEvent& event) {
  auto digest = compute_content_digest(event);
  if (!digest) return std::unexpected(digest.error());
  event.content_digest = std::move(*digest);
  return validate_integrity(event);
}

// Runs from identity through permission, references and fields to size and digest, and reports
// only the first problem. The two JSON encodings come last, so an event refused earlier costs no
// encoding.
std::expected<void, std::string> SemanticMemoryEvent::validate_integrity(const SemanticMemoryEvent& event) {
  if (event.schema_version != 1 || event.event_id.empty())
    return std::unexpected(std::string("semantic memory event identity is incomplete"));
  // Ensures that authority cannot be raised by merely writing it into the event: a model event
  // marked with user authority stops here.
  if (!source_may_claim(event))
    return std::unexpected(std::string("semantic memory source cannot claim the requested authority"));
  const auto& refs = reference_list(event.kind);
  bool refs_ok = refs.size() <= kMaxMemoryReferences;
  // Only empty ids are refused here; unknown or repeated ones are not noticed.
  for (const auto& ref : refs) refs_ok = refs_ok && !ref.empty();
  if (!refs_ok) return std::unexpected(std::string("semantic memory event references are invalid"));
  if (auto kind = check_kind(event.kind); !kind) return kind;
  // Encodes the event as it stands, digest included, whereas the digest below is taken over a copy
  // with that field cleared. The two encodings cannot be shared.
  auto encoded = compact_json(event);
  if (!encoded) return std::unexpected("encode semantic memory event: " + encoded.error());
  if (encoded->size() > kMaxEventBytes)
    return std::unexpected("semantic memory event exceeds " + std::to_string(kMaxEventBytes) + " bytes");
  auto digest = compute_content_digest(event);
  if (!digest) return std::unexpected(digest.error());
  // Compared as exact text, so a digest in another letter case counts as a mismatch.
  if (*digest != event.content_digest) return std::unexpected(std::string("semantic memory event digest mismatch"));
  return {};
}

// Copies the stored digest without checking it, so the reference is only meaningful for a sealed
// event.
SemanticEventRef SemanticMemoryEvent::reference(const SemanticMemoryEvent& event) {
  return SemanticEventRef{event.event_id, event.content_digest};
}

// Only goals and constraints point back to a message; for other kinds the result is empty, which
// is not an error.
std::optional<std::string> SemanticMemoryEvent::source_message_id(const SemanticMemoryEvent& event) {
  if (const auto* goal = std::get_if<UserGoal>(&event.kind)) return goal->source_message_id;
  if (const auto* constraint = std::get_if<UserConstraint>(&event.kind)) return constraint->source_message_id;
  return std::nullopt;
}

// Covers the same two kinds as `source_message_id`, so for any event either both have a value or
// neither does.
std::optional<std::string> SemanticMemoryEvent::source_text_digest(const SemanticMemoryEvent& event) {
  if (const auto* goal = std::get_if<UserGoal>(&event.kind)) return goal->text_digest;
  if (const auto* constraint = std::get_if<UserConstraint>(&event.kind)) return constraint->text_digest;
  return std::nullopt;
}

// All checks come before the first change, so a refused event leaves the reducer as it was.
std::expected<void, std::string> SemanticMemoryReducer::apply(const SemanticMemoryEvent& event) {
  if (auto valid = SemanticMemoryEvent::validate_integrity(event); !valid) return valid;
  // Applying the same event twice succeeds and changes nothing. This must precede the supersession
  // checks: a replayed event would otherwise find its own targets already superseded and be
  // refused. The same id with any differing field is an error.
  if (auto it = events.find(event.event_id); it != events.end()) {
    if (it->second == event) return {};
    return std::unexpected(std::string("semantic memory event id was reused with different content"));
  }
  const auto& supersedes = supersedes_of(event.kind);
  for (const auto& id : supersedes) {
    auto target = events.find(id);
    // Targets must have been applied earlier. An event naming its own id fails here as well,
    // because it is not stored yet.
    if (target == events.end()) return std::unexpected("semantic memory event supersedes unknown event " + id);
    // An event can be replaced only once. If B superseded A, a later C has to name B and not A,
    // which keeps histories from branching.
    if (superseded.contains(id)) return std::unexpected("semantic memory event " + id + " is already superseded");
    if (!same_kind_and_scope(event.kind, target->second.kind))
      return std::unexpected(std::string("semantic memory supersession type or scope mismatch"));
  }
  // Done after the loop, so a failure on the second target does not leave the first one marked.
  // The id goes into both `order` and `events`, and `projection` depends on finding it in both.
  superseded.insert(supersedes.begin(), supersedes.end());
  order.push_back(event.event_id);
  events.emplace(event.event_id, event);
  return {};
}

// An id alone is not enough; the digest must match too. Superseded events still count as
// contained, since they stay in `events`.
bool SemanticMemoryReducer::contains_reference(const SemanticEventRef& reference) const {
  auto it = events.find(reference.event_id);
  return it != events.end() && it->second.content_digest == reference.content_digest;
}

// Rebuilt from the stored events on each call, in the order they were applied, so the lists run
// from oldest to newest.
SemanticMemoryProjection SemanticMemoryReducer::projection() const {
  SemanticMemoryProjection out;
  for (const auto& id : order) {
    if (superseded.contains(id)) continue;
    // `at` would throw for an unknown id; `apply` adds each id in `order` to `events` as well.
    const SemanticMemoryEvent& event = events.at(id);
    SemanticEventRef ref = SemanticMemoryEvent::reference(event);
    // Each case returns whether the event belongs in `event_refs`. Narratives return false, so
    // text written by the model reaches neither the lists nor the references.
    const bool contributes = std::visit(
        Overloaded{
            [&](const UserGoal& k) {
              // There is one goal slot, so with two goals that are both still current the later
              // one is shown, while the references of both are kept.
              out.goal = SemanticSourceItem{ref, k.source_message_id, "goal"};
              return true;
            },
            [&](const UserConstraint& k) {
              out.constraints.push_back({ref, k.source_message_id, k.scope});
              return true;
            },
            [&](const DecisionRecorded& k) {
              out.decisions.push_back({ref, k.statement});
              return true;
            },
            [&](const ArtifactObserved& k) {
              // For repository "r1", path "src/a.cpp" and no after digest the text is
              // "r1:src/a.cpp@absent".
              std::string text = k.repository_id + ":" + k.relative_path + "@" + k.after_digest.value_or("absent");
              auto& list = k.kind == ArtifactObservationKind::Inspected ? out.inspected_paths : out.changed_paths;
              list.push_back({ref, std::move(text)});
              return true;
            },
            [&](const VerificationRecorded& k) {
              // An exit code of 0 for "v1" reads "Verification v1 exited 0; evidence ...", ending
              // in the digest and a full stop. Failed runs are listed in the same way.
              out.verifications.push_back({ref, "Verification " + k.verification_id + " exited " +
                                                    std::to_string(k.exit_code) + "; evidence " + k.evidence_digest +
                                                    "."});
              return true;
            },
            [&](const FailureRecorded& k) {
              // A resolved failure is not listed as open but still counts as a contributing event.
              // When it supersedes the open record, that one is skipped as superseded and this one
              // is left out as resolved, so the failure disappears from the list.
              if (!k.resolved)
                out.open_failures.push_back({ref, "Failure " + k.failure_id + " is " + k.classification +
                                                      "; evidence " + k.evidence_digest + "."});
              return true;
            },
            [&](const NextActionRecorded& k) {
              out.next_actions.push_back({ref, k.action_id + ": " + k.description});
              return true;
            },
            [](const ModelNarrative&) { return false; },
        },
        event.kind);
    // The reference is moved only now, because the cases above copy it into their items.
    if (contributes) out.event_refs.push_back(std::move(ref));
  }
  return out;
}

}  // namespace mirvak::kernel::model
