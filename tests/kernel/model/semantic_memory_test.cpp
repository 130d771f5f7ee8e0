// Semantic memory events: JSON form, sealing digest, integrity rules, supersession and projection.
#include "kernel/model/semantic_memory.hpp"

#include "kernel/json/json.hpp"
#include "kernel/util/sha256.hpp"
#include "sample_ids.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace mirvak::kernel::model {
namespace {

using samples::kD;
// Tests semantic memory events from creation to projection. An event is filled in, then sealed,
// which checks the integrity rules and stores a digest over its content; the reducer applies
// sealed events in order, tracks which ones were superseded, and projects the live ones into goal,
// decisions, constraints, failures and texts. Any change after sealing makes the digest stale, so
// tests that edit an event seal it again. kE is a second digest-shaped text beside kD, so a mix-up
// of two digest fields shows in the results.
const std::string kE(64, 'e');

// Leaves the event unsealed, so callers can still break a field before the rules are applied.
SemanticMemoryEvent event(std::string id, SemanticSource source, SemanticAuthority authority,
                          SemanticMemoryEventKind kind) {
  SemanticMemoryEvent e;
  e.event_id = std::move(id);
  e.source = source;
  e.authority = authority;
  e.kind = std::move(kind);
  return e;
}

// Takes the event by value because seal writes the digest into its argument; the sealed copy is
// returned. The text after << is evaluated only when the check fails, so error() is not read on
// success.
SemanticMemoryEvent sealed(SemanticMemoryEvent e) {
  auto ok = SemanticMemoryEvent::seal(e);
  EXPECT_TRUE(ok.has_value()) << ok.error();
  return e;
}

// User source with user authority is a pair that a goal accepts; the kernel is refused for one.
// The message id works out as "msg-dd", from the first two characters of kD.
SemanticMemoryEvent memory_goal(std::string id, std::vector<std::string> supersedes = {}) {
  return sealed(event(std::move(id), SemanticSource::User, SemanticAuthority::User,
                      UserGoal{"msg-" + kD.substr(0, 2), kD, std::move(supersedes)}));
}
// The scope is a parameter because a constraint may replace another one only within the same
// scope.
SemanticMemoryEvent constraint(std::string id, std::string scope, std::vector<std::string> supersedes = {}) {
  return sealed(event(std::move(id), SemanticSource::User, SemanticAuthority::User,
                      UserConstraint{"msg-c", kD, std::move(scope), std::move(supersedes)}));
}
// The decision id plays the part that scope plays for constraints. The statement is fixed, so two
// calls with equal arguments give equal events with equal digests; the reducer test relies on that
// to repeat an event and to rebuild a reference.
SemanticMemoryEvent decision(std::string id, std::string decision_id, std::vector<std::string> supersedes = {}) {
  return sealed(event(std::move(id), SemanticSource::User, SemanticAuthority::User,
                      DecisionRecorded{std::move(decision_id), "use sqlite", std::move(supersedes)}));
}
// Failures come from the kernel as event facts. A later event with the same failure id and
// resolved set to true supersedes the open one and closes the failure.
SemanticMemoryEvent failure(std::string id, std::string failure_id, bool resolved,
                            std::vector<std::string> supersedes = {}) {
  return sealed(event(std::move(id), SemanticSource::Kernel, SemanticAuthority::EventFact,
                      FailureRecorded{std::move(failure_id), "test_failure", kE, resolved, std::move(supersedes)}));
}

TEST(SemanticMemoryTest, WritesEveryKeyAndHashesTheTagWithOneZeroByte) {
  auto e = event("ev-1", SemanticSource::Kernel, SemanticAuthority::EventFact,
                 ArtifactObserved{ArtifactObservationKind::Changed, "repo", "src/a.rs", std::nullopt, kD, kE});
  // The absent before digest is written as null rather than dropped, so the hashed text has the
  // same keys whether or not the value is known.
  const std::string unsealed =
      R"({"schema_version":1,"event_id":"ev-1","source":"kernel","authority":"event_fact","kind":{"event_type":"artifact_observed","kind":"changed","repository_id":"repo","relative_path":"src/a.rs","before_digest":null,"after_digest":")" +
      kD + R"(","workspace_snapshot_digest":")" + kE + R"("},"content_digest":""})";
  ASSERT_EQ(*json::to_json(e), unsealed);

  ASSERT_TRUE(SemanticMemoryEvent::seal(e).has_value());
  // The tag "mirvak/semantic-memory-event/v1" is 31 bytes; then exactly one zero byte.
  const std::string tag = "mirvak/semantic-memory-event/v1";
  // Guards the literal itself: an edit to the tag would change the digest of every event, and the
  // length check points at the cause first.
  ASSERT_EQ(tag.size(), 31u);
  util::Sha256 hasher;
  // The digest covers tag, one zero byte, then the JSON as it was before sealing. Hashing the
  // sealed JSON instead could not work, since the digest would have to contain itself.
  hasher.update(tag).update_zero().update(unsealed);
  EXPECT_EQ(e.content_digest, hasher.finish_hex());

  auto back = json::from_json<SemanticMemoryEvent>(*json::to_json(e));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // A full round trip must keep all fields, or the digest recomputed on the next line would no
  // longer match.
  EXPECT_EQ(*back, e);
  EXPECT_TRUE(SemanticMemoryEvent::validate_integrity(*back).has_value());
}

TEST(SemanticMemoryTest, ReadsDefaultsIndexTagsAndArrays) {
  // The number 0 stands for the first event type, user_goal. The keys supersedes and
  // content_digest are missing and read as empty.
  auto e = json::from_json<SemanticMemoryEvent>(
      R"({"schema_version":1,"event_id":"g","source":"user","authority":"user","kind":{"event_type":0,"source_message_id":"m","text_digest":"x"}})");
  ASSERT_TRUE(e.has_value()) << e.error().message;
  EXPECT_EQ(std::get<UserGoal>(e->kind).supersedes, std::vector<std::string>{});
  EXPECT_EQ(e->content_digest, "");

  // In array form the tag comes first and the fields follow by position; the trailing reference
  // list may be left out.
  auto narrative = json::from_json<SemanticMemoryEventKind>(R"(["model_narrative","text"])");
  ASSERT_TRUE(narrative.has_value()) << narrative.error().message;
  EXPECT_EQ(std::get<ModelNarrative>(*narrative).content, "text");

  auto bad = json::from_json<SemanticMemoryEvent>(
      R"({"schema_version":1,"event_id":"g","source":"robot","authority":"user","kind":{"event_type":"user_goal","source_message_id":"m","text_digest":"x"}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message.rfind("unknown variant `robot`", 0), 0u) << bad.error().message;
}

// A table of events run through seal, each with the exact refusal expected or nullptr for success.
// Rules are checked in a fixed order and the first broken one gives the message, so a row should
// break one rule unless it is there to test the order.
TEST(SemanticMemoryTest, IntegrityRulesInOrder) {
  using Mutation = std::function<void(SemanticMemoryEvent&)>;
  // A valid verification event. Rows derived from it change one detail, so the refusal can be
  // traced to that change.
  auto base = [] {
    return event("v-1", SemanticSource::Kernel, SemanticAuthority::EventFact,
                 VerificationRecorded{"check", {"cargo", "test"}, ".", 0, kD});
  };
  struct Case {
    const char* name;
    std::function<SemanticMemoryEvent()> make;
    const char* refusal;  // nullptr: seals and validates
  };
  // Turns a mutation into a factory. Each call builds a new base event before applying it, so rows
  // cannot affect one another; the inner lambda copies what it needs because it outlives this
  // call.
  auto with = [&](Mutation m) {
    return [=] {
      auto e = base();
      m(e);
      return e;
    };
  };
  // Supplies the source and authority pair that kernel evidence needs, so that the rules for the
  // kind itself are reached. With a goal inside, the same pair is what gets refused.
  auto kernel_kind = [](SemanticMemoryEventKind k) {
    return [k] { return event("k", SemanticSource::Kernel, SemanticAuthority::EventFact, k); };
  };
  // The matching pair for user statements; a narrative wrapped in it is refused, since a user
  // source cannot claim that kind.
  auto user_kind = [](SemanticMemoryEventKind k) {
    return [k] { return event("u", SemanticSource::User, SemanticAuthority::User, k); };
  };
  // Exactly the longest accepted statement; adding one character gives 2049 and the refusal.
  const std::string text2048(2048, 'x');
  const std::vector<std::string> refs64(64, "r");
  // One more than the 64 references allowed. The limit holds for supersedes and for the references
  // of a narrative alike.
  const std::vector<std::string> refs65(65, "r");
  // Limits are tested on both sides: 64 and 65 references, 2048 and 2049 characters, and a digest
  // cut to 63. Upper-case digits pass as a digest, and "./a" passes as a path while "../a",
  // "a/../b" and "/a" do not. In the last row 64 references of 300 characters make 19200, over the
  // 16384-byte limit, although their number is still allowed.
  const std::vector<Case> cases = {
      {"valid verification", base, nullptr},
      {"schema 2", with([](auto& e) {
         // Two rules are broken at once here: the Tool source alone would give the authority
         // refusal, so getting the identity message proves that identity is checked first.
         e.schema_version = 2;
         e.source = SemanticSource::Tool;
       }),
       "semantic memory event identity is incomplete"},
      {"empty id", with([](auto& e) { e.event_id.clear(); }), "semantic memory event identity is incomplete"},
      {"tool source", with([](auto& e) { e.source = SemanticSource::Tool; }),
       "semantic memory source cannot claim the requested authority"},
      {"provider source", with([](auto& e) { e.source = SemanticSource::Provider; }),
       "semantic memory source cannot claim the requested authority"},
      {"untrusted authority", with([](auto& e) { e.authority = SemanticAuthority::UntrustedData; }),
       "semantic memory source cannot claim the requested authority"},
      {"user narrative", user_kind(ModelNarrative{"hi", {}}),
       "semantic memory source cannot claim the requested authority"},
      {"kernel goal", kernel_kind(UserGoal{"m", kD, {}}),
       "semantic memory source cannot claim the requested authority"},
      {"model with user authority",
       [] {
         // The kind suits a model, but the authority does not: a model cannot speak with the
         // authority of the user.
         return event("m", SemanticSource::Model, SemanticAuthority::User, ModelNarrative{"hi", {}});
       },
       "semantic memory source cannot claim the requested authority"},
      {"auditor decision",
       [] {
         // Decisions are not reserved for users: an auditor with its own authority may record one.
         return event("a", SemanticSource::Auditor, SemanticAuthority::Auditor, DecisionRecorded{"d", "s", {}});
       },
       nullptr},
      {"64 supersedes", user_kind(DecisionRecorded{"d", "s", refs64}), nullptr},
      {"65 supersedes", user_kind(DecisionRecorded{"d", "s", refs65}), "semantic memory event references are invalid"},
      {"empty reference", user_kind(NextActionRecorded{"a", "do", {"x", ""}}),
       "semantic memory event references are invalid"},
      {"65 narrative refs",
       [&] {
         return event("m", SemanticSource::Model, SemanticAuthority::ModelNarrative, ModelNarrative{"hi", refs65});
       },
       "semantic memory event references are invalid"},
      {"digest of 63", user_kind(UserGoal{"m", kD.substr(1), {}}), "semantic goal source is invalid"},
      {"upper-case digest", user_kind(UserGoal{"m", std::string(64, 'D'), {}}), nullptr},
      {"blank scope", user_kind(UserConstraint{"m", kD, "  ", {}}), "semantic constraint source is invalid"},
      {"2048 chars", user_kind(DecisionRecorded{"d", text2048, {}}), nullptr},
      {"2049 chars", user_kind(DecisionRecorded{"d", text2048 + "x", {}}), "semantic decision is invalid"},
      {"parent path", kernel_kind(ArtifactObserved{ArtifactObservationKind::Inspected, "r", "../a", {}, {}, kD}),
       "semantic artifact evidence is invalid"},
      {"inner parent path",
       kernel_kind(ArtifactObserved{ArtifactObservationKind::Inspected, "r", "a/../b", {}, {}, kD}),
       "semantic artifact evidence is invalid"},
      {"absolute path", kernel_kind(ArtifactObserved{ArtifactObservationKind::Inspected, "r", "/a", {}, {}, kD}),
       "semantic artifact evidence is invalid"},
      {"current folder path", kernel_kind(ArtifactObserved{ArtifactObservationKind::Inspected, "r", "./a", {}, {}, kD}),
       nullptr},
      {"bad before digest", kernel_kind(ArtifactObserved{ArtifactObservationKind::Changed, "r", "a", "xx", kD, kD}),
       "semantic artifact evidence is invalid"},
      {"empty argv", with([](auto& e) { std::get<VerificationRecorded>(e.kind).argv.clear(); }),
       "semantic verification evidence is invalid"},
      {"blank argv element", with([](auto& e) { std::get<VerificationRecorded>(e.kind).argv.push_back("   "); }),
       "semantic verification evidence is invalid"},
      {"failure without classification", kernel_kind(FailureRecorded{"f", "", kD, false, {}}),
       "semantic failure evidence is invalid"},
      {"next action without id", user_kind(NextActionRecorded{"", "do", {}}), "semantic next action is invalid"},
      {"blank narrative",
       [] {
         // Source and authority are right for a narrative, so the single space is what gets
         // refused; blank text counts as missing.
         return event("m", SemanticSource::Model, SemanticAuthority::ModelNarrative, ModelNarrative{" ", {}});
       },
       "semantic model narrative is invalid"},
      {"too large", user_kind(DecisionRecorded{"d", "s", std::vector<std::string>(64, std::string(300, 'r'))}),
       "semantic memory event exceeds 16384 bytes"},
  };
  for (const auto& c : cases) {
    // Adds the row name to failure output, which otherwise would point at the same line for all
    // rows.
    SCOPED_TRACE(c.name);
    auto e = c.make();
    auto result = SemanticMemoryEvent::seal(e);
    if (c.refusal == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      // Compares the whole message, so a refusal from a different rule counts as a failure.
      EXPECT_EQ(result.error(), c.refusal);
    }
  }
}

TEST(SemanticMemoryTest, ChangingASealedEventBreaksItsDigestUntilResealed) {
  auto e = decision("d-1", "db");
  // Editing the kind leaves the stored digest as it was, so validation recomputes a different one
  // and refuses.
  std::get<DecisionRecorded>(e.kind).statement = "use postgres";
  EXPECT_EQ(SemanticMemoryEvent::validate_integrity(e).error(), "semantic memory event digest mismatch");
  // Sealing again replaces the old digest; the event need not be rebuilt.
  ASSERT_TRUE(SemanticMemoryEvent::seal(e).has_value());
  EXPECT_TRUE(SemanticMemoryEvent::validate_integrity(e).has_value());
}

// One reducer runs through all steps, so a step depends on those accepted before it and their
// order matters. Refused steps must leave no trace, which lets the same id be tried again: d-2 is
// refused twice and then accepted, and g-2 once.
TEST(SemanticMemoryTest, ReducerSupersessionTable) {
  SemanticMemoryReducer reducer;
  auto changed = decision("d-1", "db");
  std::get<DecisionRecorded>(changed.kind).statement = "other";
  // Without this the event would carry a stale digest. Sealed, it is valid in itself, and its
  // clash with the stored d-1 is what the reducer has to find.
  ASSERT_TRUE(SemanticMemoryEvent::seal(changed).has_value());
  struct Step {
    SemanticMemoryEvent event;
    const char* refusal;
  };
  // A superseding event must name a known, still live event of the same type and scope. The rows
  // break these conditions one at a time: d-2 under "cache" names a decision of "db", g-2 names a
  // decision instead of a goal, "nope" is unknown, and d-3 names d-1 after d-2 has already
  // replaced it.
  const std::vector<Step> steps = {
      {memory_goal("g-1"), nullptr},
      {decision("d-1", "db"), nullptr},
      {decision("d-1", "db"), nullptr},  // the same event again changes nothing
      {changed, "semantic memory event id was reused with different content"},
      {decision("d-2", "cache", {"d-1"}), "semantic memory supersession type or scope mismatch"},
      {decision("d-2", "db", {"nope"}), "semantic memory event supersedes unknown event nope"},
      {memory_goal("g-2", {"d-1"}), "semantic memory supersession type or scope mismatch"},
      {decision("d-2", "db", {"d-1", "d-1"}), nullptr},  // duplicates are judged against the state before
      {decision("d-3", "db", {"d-1"}), "semantic memory event d-1 is already superseded"},
      {constraint("c-1", "tests"), nullptr},
      {constraint("c-2", "style", {"c-1"}), "semantic memory supersession type or scope mismatch"},
      {constraint("c-2", "tests", {"c-1"}), nullptr},
      {failure("f-1", "build", false), nullptr},
      {failure("f-2", "lint", false, {"f-1"}), "semantic memory supersession type or scope mismatch"},
      {failure("f-2", "build", true, {"f-1"}), nullptr},
      {memory_goal("g-2", {"g-1"}), nullptr},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    // A full copy of the state, taken so that a refused step can be shown to have changed neither
    // order nor superseded.
    const SemanticMemoryReducer before = reducer;
    auto result = reducer.apply(steps[i].event);
    if (steps[i].refusal == nullptr) {
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), steps[i].refusal);
      EXPECT_EQ(reducer.order, before.order);
      EXPECT_EQ(reducer.superseded, before.superseded);
    }
  }
  // Accepted events stand in order of application. The repeated d-1 appears once, d-3 is missing
  // because it was refused, and g-2 comes last because its first attempt failed.
  EXPECT_EQ(reducer.order, (std::vector<std::string>{"g-1", "d-1", "d-2", "c-1", "c-2", "f-1", "f-2", "g-2"}));
  EXPECT_EQ(reducer.superseded, (std::set<std::string>{"d-1", "c-1", "f-1", "g-1"}));
  // A reference is matched on id and digest together. The rebuilt d-1 has the stored digest and is
  // found even though it is superseded; the right id with kD as digest is not.
  EXPECT_TRUE(reducer.contains_reference(SemanticMemoryEvent::reference(decision("d-1", "db"))));
  EXPECT_FALSE(reducer.contains_reference(SemanticEventRef{"d-1", kD}));
  EXPECT_FALSE(reducer.contains_reference(SemanticEventRef{"missing", kD}));

  const auto p = reducer.projection();
  ASSERT_TRUE(p.goal.has_value());
  EXPECT_EQ(p.goal->reference.event_id, "g-2");
  // Goals have no scope of their own, so the projection gives them this fixed one.
  EXPECT_EQ(p.goal->scope, "goal");
  ASSERT_EQ(p.decisions.size(), 1u);
  EXPECT_EQ(p.decisions[0].reference.event_id, "d-2");
  ASSERT_EQ(p.constraints.size(), 1u);
  EXPECT_EQ(p.constraints[0].scope, "tests");
  // f-1 is superseded by f-2, and f-2 is resolved, so nothing is left open.
  EXPECT_TRUE(p.open_failures.empty()) << "the live failure is resolved";
  std::vector<std::string> refs;
  for (const auto& r : p.event_refs) refs.push_back(r.event_id);
  // The eight applied events minus the four superseded ones, still in order of application. f-2 is
  // referenced although it adds no open failure.
  EXPECT_EQ(refs, (std::vector<std::string>{"d-2", "c-2", "f-2", "g-2"}));
}

TEST(SemanticMemoryTest, ProjectionTexts) {
  SemanticMemoryReducer reducer;
  // One event for each text the projection builds, plus a model narrative. None supersedes
  // another, so all of them stay live. The artifact a-1 has no after digest, and a-2 has different
  // before and after digests.
  const std::vector<SemanticMemoryEvent> events = {
      sealed(event("a-1", SemanticSource::Kernel, SemanticAuthority::EventFact,
                   ArtifactObserved{ArtifactObservationKind::Inspected, "repo", "src/a.rs", {}, {}, kD})),
      sealed(event("a-2", SemanticSource::Kernel, SemanticAuthority::EventFact,
                   ArtifactObserved{ArtifactObservationKind::Changed, "repo", "b.rs", kD, kE, kD})),
      sealed(event("v-1", SemanticSource::Kernel, SemanticAuthority::EventFact,
                   VerificationRecorded{"tests", {"make", "test"}, ".", -1, kD})),
      failure("f-1", "build", false),
      sealed(
          event("n-1", SemanticSource::Auditor, SemanticAuthority::Auditor, NextActionRecorded{"next", "fix it", {}})),
      sealed(event("m-1", SemanticSource::Model, SemanticAuthority::ModelNarrative, ModelNarrative{"story", {"a-1"}})),
  };
  // Stops at the first refused event, since the counts below assume that all six were applied.
  for (const auto& e : events) ASSERT_TRUE(reducer.apply(e).has_value());
  const auto p = reducer.projection();
  ASSERT_EQ(p.inspected_paths.size(), 1u);
  // The form is repository, path and after digest; "absent" stands in when there is no such
  // digest.
  EXPECT_EQ(p.inspected_paths[0].text, "repo:src/a.rs@absent");
  ASSERT_EQ(p.changed_paths.size(), 1u);
  // kE is the after digest of a-2; kD, its before digest, would mean the wrong field was used.
  EXPECT_EQ(p.changed_paths[0].text, "repo:b.rs@" + kE);
  ASSERT_EQ(p.verifications.size(), 1u);
  // A negative exit code is kept as it is. The text names the check and its evidence digest, not
  // the command that was run.
  EXPECT_EQ(p.verifications[0].text, "Verification tests exited -1; evidence " + kD + ".");
  ASSERT_EQ(p.open_failures.size(), 1u);
  // The text joins failure id, classification and evidence digest; the helper sets the last to kE.
  EXPECT_EQ(p.open_failures[0].text, "Failure build is test_failure; evidence " + kE + ".");
  ASSERT_EQ(p.next_actions.size(), 1u);
  EXPECT_EQ(p.next_actions[0].text, "next: fix it");
  EXPECT_FALSE(p.goal.has_value());
  // Six events were applied and five are referenced; a-1 is counted for itself, not because the
  // narrative points to it.
  EXPECT_EQ(p.event_refs.size(), 5u) << "the narrative never contributes";
}

}  // namespace
}  // namespace mirvak::kernel::model
