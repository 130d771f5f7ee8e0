// The mobile projector: numbering, deduplication, body cuts, checkpoints and replay markers.
#include "mobile_projection/mobile_session_projector.hpp"

#include <gtest/gtest.h>

namespace mirvak::frontends::mobile_projection {
namespace {

// Facts made here differ only in their id, so the tests that use them exercise numbering and
// deduplication, not content.
ProjectionFact status(std::string id) { return ProjectionFact::status(std::move(id), 1, "Agent is working"); }

TEST(MobileProjector, SequenceDedupAndCheckpointEveryHundred) {
  MobileSessionProjector p;
  auto first = p.project(status("f1"));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].seq, 1u);
  EXPECT_EQ(first[0].checkpoint, std::nullopt);
  // A repeated id gives no item and uses up no number, so the checkpoint stays at 1.
  EXPECT_TRUE(p.project(status("f1")).empty());
  EXPECT_EQ(p.checkpoint().seq, 1u);
  // Facts f2 to f99 take the numbers 2 to 99 without a checkpoint on the item. The projector's own
  // checkpoint() can be asked at any time; only the copy attached to items waits for the
  // hundredth.
  for (int i = 2; i < 100; ++i) {
    auto items = p.project(status("f" + std::to_string(i)));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].checkpoint, std::nullopt);
  }
  auto hundredth = p.project(status("f100"));
  ASSERT_EQ(hundredth.size(), 1u);
  EXPECT_EQ(hundredth[0].seq, 100u);
  // A projector that was given no epoch starts in "epoch-a".
  EXPECT_EQ(hundredth[0].checkpoint, (ProjectionCheckpoint{"epoch-a", 100}));
}

TEST(MobileProjector, FactsThatProjectToNothing) {
  MobileSessionProjector p;
  auto reserved = status("r3");
  // Only the kind is changed on a fact that would otherwise project, so the empty result below can
  // only come from the kind.
  reserved.kind = FactKind::Reserved3;
  auto reserved4 = status("r4");
  reserved4.kind = FactKind::Reserved4;
  EXPECT_TRUE(p.project(ProjectionFact::status(std::nullopt, 1, "no id")).empty());
  EXPECT_TRUE(p.project(reserved).empty());
  EXPECT_TRUE(p.project(reserved4).empty());
  EXPECT_TRUE(p.project(ProjectionFact::assistant("a1", 1, "<think>still thinking")).empty());
  EXPECT_TRUE(p.project(ProjectionFact::assistant("a2", 1, "   ")).empty());
  // None of the dropped facts used a number, so clients see no gap in the sequence.
  EXPECT_EQ(p.checkpoint().seq, 0u);
  // An empty assistant fact does not take its id: a later fact with it projects.
  EXPECT_EQ(p.project(status("a1")).size(), 1u);
}

TEST(MobileProjector, AssistantBodyReasoningRule) {
  // Everything up to the last closing tag is dropped, the visible text before it included, and the
  // rest is trimmed. In the second row " one " therefore disappears and only "two" is left. The
  // last row shows that a closing tag cuts even without an opening one, and the third that an
  // unclosed block leaves nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  plain answer \n", "plain answer"},
      {"<think>a</think> one <think>b</think>\n two ", "two"},
      {"<think>never closed", ""},
      {"before</think>after", "after"},
  };
  for (const auto& [raw, body] : cases) EXPECT_EQ(assistant_body(raw), body) << raw;
}

TEST(MobileProjector, LongBodyIsCutAtACharacterBoundary) {
  MobileSessionProjector p;
  // 61439 ASCII bytes then a three-byte character straddling the limit.
  std::string body(61439, 'a');
  body += "\xe2\x82\xac";
  // The body is 61439 + 3 = 61442 bytes and the limit is 61440. One byte of the last character
  // would still fit, but half a character is invalid UTF-8, so the whole character goes and 61439
  // bytes remain. The truncation note gives the size before the cut.
  auto items = p.project(ProjectionFact::status("long", 1, body));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].body, std::string(61439, 'a'));
  EXPECT_EQ(items[0].truncation, "originalBytes=61442");

  // A body of exactly the limit is kept whole and carries no truncation note.
  std::string exact(61440, 'b');
  auto fits = p.project(ProjectionFact::status("exact", 1, exact));
  EXPECT_EQ(fits[0].body.size(), 61440u);
  EXPECT_EQ(fits[0].truncation, std::nullopt);
}

TEST(MobileProjector, ItemFieldsByConstructor) {
  MobileSessionProjector p;
  auto denied = p.project(ProjectionFact::committed_approval("t1", "corr", false));
  ASSERT_EQ(denied.size(), 1u);
  // The whole text is compared, so field order is part of the check. Optional fields that do not
  // apply, such as the command id, are left out, while truncation and checkpoint are written as
  // null.
  EXPECT_EQ(to_json_text(denied[0]),
            "{\"kind\":\"approvalResult\",\"fact_txn_id\":\"t1\",\"correlation_id\":\"corr\",\"approved\":false,"
            "\"lease_version\":0,\"seq\":1,\"body\":\"Denied\",\"truncation\":null,"
            "\"redaction\":\"coarse-allowlist-v1\",\"checkpoint\":null}");
  auto approved = p.project(ProjectionFact::committed_approval("t2", "corr", true));
  EXPECT_EQ(approved[0].approved, true);
  EXPECT_EQ(approved[0].body, "Approved");

  struct Case {
    ProjectionFact fact;
    MobileProjectionKind kind;
  };
  // Several constructors share a kind: both user messages map to one, and so do the audit notice
  // and the command error. Each row needs an id of its own, because a repeated one would be
  // dropped and the size check below would fail.
  const std::vector<Case> cases = {
      {ProjectionFact::session_header("h", 1, "{}"), MobileProjectionKind::sessionHeader},
      {ProjectionFact::approval_card("c", 1, "corr", "card", true), MobileProjectionKind::approvalCard},
      {ProjectionFact::committed_user("u", "cmd", "hi"), MobileProjectionKind::committedUserMessage},
      {ProjectionFact::committed_local_user("l", 2, "hi"), MobileProjectionKind::committedUserMessage},
      {ProjectionFact::assistant("a", 3, "ok"), MobileProjectionKind::finalAssistantMessage},
      {ProjectionFact::tool_activity("ta", 4, "corr", "Run command · running"),
       MobileProjectionKind::toolActivitySummary},
      {ProjectionFact::audit_notice("n", 5, "x"), MobileProjectionKind::errorRecoveryNotice},
      {ProjectionFact::command_error("e", 6, "cmd", "dig", "x"), MobileProjectionKind::errorRecoveryNotice},
      {ProjectionFact::command_status("s", 7, "cmd", "x"), MobileProjectionKind::sessionStatus},
  };
  for (const auto& c : cases) {
    auto items = p.project(c.fact);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].kind, c.kind) << *c.fact.fact_txn_id;
  }
  // This item gets number 12: two approvals and the nine rows above came first. Adding a row to
  // the table shifts the number in the text below.
  auto card = p.project(ProjectionFact::approval_card("c2", 1, "corr", "card", false));
  EXPECT_EQ(to_json_text(card[0]),
            "{\"kind\":\"approvalCard\",\"fact_txn_id\":\"c2\",\"correlation_id\":\"corr\","
            "\"mobile_actionable\":false,\"lease_version\":0,\"seq\":12,\"body\":\"card\",\"truncation\":null,"
            "\"redaction\":\"coarse-allowlist-v1\",\"checkpoint\":null}");
  auto err = p.project(ProjectionFact::command_error("e2", 6, "cmd", "dig", "x"));
  EXPECT_EQ(err[0].command_id, "cmd");
  EXPECT_EQ(err[0].payload_sha256, "dig");
}

TEST(MobileProjector, ReplayMarkersKeepTheSequence) {
  MobileSessionProjector p;
  // The facts f0 to f4 take the numbers 1 to 5.
  for (int i = 0; i < 5; ++i) (void)p.project(status("f" + std::to_string(i)));
  auto reset = p.snapshot_reset("epoch-b", "s1");
  EXPECT_EQ(to_json_text(reset),
            "{\"kind\":\"projectionReset\",\"session_id\":\"s1\",\"fact_txn_id\":\"snapshot-reset-epoch-b\","
            "\"lease_version\":0,\"seq\":0,\"body\":\"Authoritative history snapshot\",\"truncation\":null,"
            "\"redaction\":\"coarse-allowlist-v1\",\"checkpoint\":{\"epoch\":\"epoch-b\",\"seq\":0}}");
  // The reset changes the projector's epoch but keeps its count. The marker itself says 0 and
  // takes no number, which is why the next fact gets 6.
  EXPECT_EQ(p.checkpoint(), (ProjectionCheckpoint{"epoch-b", 5}));
  auto next = p.project(status("after"));
  EXPECT_EQ(next[0].seq, 6u);
  // Facts seen before the reset stay seen.
  EXPECT_TRUE(p.project(status("f1")).empty());

  // This is a static function, so the closing marker is built from its arguments alone and p is
  // neither read nor changed. The caller has to pass the right epoch and last number.
  auto closing = MobileSessionProjector::snapshot_checkpoint("epoch-b", "s1", 6);
  EXPECT_EQ(closing.kind, MobileProjectionKind::projectionCheckpoint);
  EXPECT_EQ(closing.fact_txn_id, "snapshot-checkpoint-epoch-b-6");
  EXPECT_EQ(closing.body, "Authoritative history complete");
  EXPECT_EQ(closing.seq, 6u);
  EXPECT_EQ(closing.checkpoint, (ProjectionCheckpoint{"epoch-b", 6}));
  EXPECT_EQ(p.checkpoint().seq, 6u);

  p.set_checkpoint("epoch-c", 41);
  // The checkpoint names the last number already used, so after 41 the next item is 42.
  EXPECT_EQ(p.project(status("later"))[0].seq, 42u);
  // Moving the checkpoint does not clear the ids already seen, so a fact from the earlier epoch is
  // still dropped.
  EXPECT_TRUE(p.project(status("after")).empty());
}

}  // namespace
}  // namespace mirvak::frontends::mobile_projection
