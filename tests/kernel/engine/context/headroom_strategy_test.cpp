// The headroom and grounded strategies: typed-history checks, the fold of completed interactions,
// pressure groups and their replay, the emergency fit, anchors and the open-task message.
#include "kernel/engine/context/success_headroom.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "kernel/engine/context/context_fixture.hpp"
#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::Message;

using testing::sized;

/// A typed history under construction: entries "e0", "e1", ... in order.
struct History {
  // Passed as is to build_headroom_pack. Tests also edit it directly to create links that start()
  // and complete() would not make, such as a final answer id that no entry has.
  ContextHistorySnapshot snapshot;

  // The id comes from the size before the push, so the first entry is "e0" and ids equal
  // positions. The expected ids written out in the tests depend on nothing being removed or
  // inserted in the middle.
  std::string add(Message message) {
    std::string id = "e" + std::to_string(snapshot.history.size());
    snapshot.history.push_back({id, std::move(message)});
    return id;
  }
  // Opens an interaction by pointing its record at the entry just added. The final answer id stays
  // empty until complete() fills it, so without that call the interaction counts as unfinished.
  // The role is not checked here, which lets one case open with an assistant message.
  std::string start(const std::string& interaction, Message user) {
    std::string id = add(std::move(user));
    snapshot.external_interactions.push_back({interaction, id, std::nullopt});
    return id;
  }
  // Adds the answer and then links it to the record with this interaction id. If no record
  // matches, the answer stays in the history as an ordinary message and no interaction is
  // completed.
  std::string complete(const std::string& interaction, Message answer) {
    std::string id = add(std::move(answer));
    for (auto& record : snapshot.external_interactions) {
      if (record.interaction_id == interaction) record.final_message_txn_id = id;
    }
    return id;
  }
  /// An assistant message with the calls and one result per call; returns the exchange's unit id.
  std::string exchange(std::vector<model::ToolCall> calls, std::size_t result_bytes = 10) {
    // The calls are copied, not moved, because the loop below still reads them. The assistant
    // entry comes first in members, followed by the results in call order, and the unit id depends
    // on that order.
    std::vector<std::string> members{add(Message::assistant("", calls))};
    for (const auto& call : calls) {
      members.push_back(add(Message::tool(call.id, call.function.name, std::string(result_bytes, 'r'))));
    }
    return exchange_id(members);
  }
  // Plays the part of storing a checkpoint after a request: it keeps the profile's digest, the
  // interaction, the boundary and the dropped ids of a decision. The next pack built from this
  // history can then replay them. A decision without a boundary is stored with an empty one.
  void remember_pressure(const HeadroomProfile& profile, const model::ContextDecision& decision) {
    snapshot.pressure_checkpoints.push_back({std::string(profile.strategy_digest), decision.external_interaction_id,
                                             decision.pressure_boundary_id.value_or(""),
                                             decision.pressure_dropped_unit_ids.items()});
  }

  // Recomputes the expected unit id apart from the strategy code. Members e1 and e2 hash the text
  // "tool-exchange", a zero byte, "e1", a zero byte, "e2". The zero bytes keep lists such as {e1,
  // 2} and {e12} apart.
  static std::string exchange_id(const std::vector<std::string>& members) {
    std::string bytes = "tool-exchange";
    // The zero byte is built with a count because appending the literal "\0" would stop at its
    // terminator and add nothing.
    for (const auto& m : members) bytes += std::string(1, '\0') + m;
    return "tool-exchange:" + util::sha256_hex(bytes);
  }
};

// Same scheme as exchange_id with another prefix. The ids are hashed in the order given, so
// callers must pass them in drop order, not in the sorted order of the report.
std::string boundary_of(const std::vector<std::string>& ids) {
  std::string bytes = "pressure-boundary";
  for (const auto& id : ids) bytes += std::string(1, '\0') + id;
  return "pressure-boundary:" + util::sha256_hex(bytes);
}

// The default reserve of 6144 is the one the profiles accept. Out of the window of 40960 tokens it
// leaves 34816 for input, the hard limit that the tests below compute against.
ContextPackRequest request(std::uint32_t overhead = 0, std::uint32_t reserve = 6144) {
  ContextPackRequest r;
  r.request_id = "req-1";
  r.request_overhead_tokens = overhead;
  r.output_reserve_tokens = reserve;
  return r;
}

// Builds a pack that is expected to succeed. It uses EXPECT because the fatal ASSERT macros need a
// function returning void. After a failure it returns an empty pack, so the caller's own checks
// then run on that.
ContextPack pack_ok(const HeadroomProfile& profile, const History& h, std::uint32_t overhead = 0,
                    const TaskStore& tasks = TaskStore{}) {
  auto pack = build_headroom_pack(profile, h.snapshot, tasks, request(overhead));
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(pack) << pack.error().to_string();
  if (!pack) return {};
  EXPECT_TRUE(pack->report && pack->report->decision);
  return std::move(*pack);
}

// The reference points into the pack, so the pack must outlive it. Tests either keep the pack in a
// local or read the decision within the same full expression.
const model::ContextDecision& decision_of(const ContextPack& pack) { return *pack.report->decision; }

// Turns both outcomes into text so that a table can compare them. A history that is wrongly let
// through shows up as "accepted" beside the expected error.
std::string refusal(const HeadroomProfile& profile, const History& h) {
  auto pack = build_headroom_pack(profile, h.snapshot, TaskStore{}, request());
  return pack ? std::string("accepted") : pack.error().to_string();
}

model::ToolCall call(std::string id, std::string name = "read_file", std::string args = "{}") {
  return testing::call(std::move(id), std::move(name), std::move(args));
}

// ---- identities and the request ----

TEST(HeadroomStrategies, EachManagerReportsItsIdentityOverARealSession) {
  struct Case {
    std::shared_ptr<HeadroomContextManager> manager;
    std::string_view id;
    std::string_view digest;
  };
  // The digests are pinned as literals. A pressure checkpoint is replayed only under the digest it
  // was stored with, so a changed digest also cuts off the checkpoints already stored under the
  // old one.
  const std::vector<Case> cases{
      {std::make_shared<Success40kHeadroomContextManager>(), "success-40k-headroom-v1",
       "fbe973f5082692e94b6e3a5eac7c94bffb1666a34c149b6c64cec9e9446522f4"},
      {std::make_shared<Success40kHeadroomV2ContextManager>(), "success-40k-headroom-v2",
       "4d3644c2789654fac3ace49f0555f24f720e5c496f3b0790b62e2460b2ea8348"},
      {std::make_shared<Success40kHeadroomV3ContextManager>(), "success-40k-headroom-v3",
       "cc8286965ebaeb2bbaa278d05c489fe261e8b1012a7e892899356b183acf9feb"},
      {std::make_shared<Success40kGroundedV4ContextManager>(), "success-40k-grounded-v4",
       "501cf9e759bf6ea87ea6c871d4f1800cfb5f284d543ecd02fe89cc754f5e5900"},
  };
  auto session = testing::new_session();
  session->push_message_with_id(Message::user("hello"), testing::txn(1));
  for (const auto& c : cases) {
    auto pack = c.manager->build_pack(*session);
    ASSERT_TRUE(pack) << c.id << ": " << pack.error().to_string();
    const auto& report = *pack->report;
    EXPECT_EQ(report.strategy_id, c.id);
    EXPECT_EQ(report.strategy_digest, c.digest);
    EXPECT_TRUE(report.strategy_digest_bound);
    EXPECT_EQ(report.window_tokens, 40960u);
    // With the required reserve the window leaves 40960 - 6144 = 34816 tokens, and the nominal,
    // the effective and the hard limit all come to the same figure here.
    EXPECT_EQ(report.request_budget_tokens, 34816u);
    EXPECT_EQ(report.nominal_request_budget_tokens, 34816u);
    EXPECT_EQ(report.effective_request_budget_tokens, 34816u);
    const auto& d = *report.decision;
    // The untargeted form stands for a request without overhead.
    EXPECT_EQ(d.request_id, "legacy-build-pack");
    EXPECT_EQ(d.request_overhead_tokens, 0u);
    EXPECT_EQ(d.estimator_id, "success-40k-estimator-v1");
    EXPECT_EQ(d.estimator_digest, "a56457d0cca1c51d9b73b0f585b0216e489cea94e42e1d1939a2782d7f51c593");
    EXPECT_EQ(d.output_reserve_tokens, 6144u);
    EXPECT_EQ(d.full_input_hard_tokens, 34816u);
    EXPECT_EQ(pack->messages, std::vector<Message>{Message::user("hello")});
  }
}

// The session is marked incomplete before either call. A reserve of 6000 still reports the
// reserve, which shows that check runs first. With the reserve of 6144 the request gets as far as
// the history check.
TEST(HeadroomStrategies, TheOutputReserveIsCheckedBeforeTheHistory) {
  auto session = testing::new_session();
  session->record_integrity_failure("lost a line");
  EngineContext engine;
  auto wrong = Success40kHeadroomContextManager().build_pack_for_request_unchecked(*session, engine, request(0, 6000));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().to_string(), "config: context strategy success-40k-headroom-v1 requires output reserve 6144");
  auto incomplete = Success40kGroundedV4ContextManager().build_pack_for_request_unchecked(*session, engine, request());
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().to_string(),
            "config: context strategy success-40k-grounded-v4 requires complete typed history");
}

TEST(HeadroomStrategies, RefusesHistoriesThatAreNotCompleteExchangesOrOrderedInteractions) {
  struct Case {
    const char* name;
    std::function<void(History&)> build;
    std::string expected;
  };
  // The shared start of the messages. It names the v3 strategy because the loop below builds every
  // case with the v3 profile.
  const std::string p = "config: context strategy success-40k-headroom-v3 ";
  const std::vector<Case> cases{
      {"tool result first", [](History& h) { h.add(Message::tool("a", "read_file", "x")); },
       p + "found orphan tool result e0"},
      {"tool result after a plain answer",
       [](History& h) {
         h.add(Message::user("u"));
         h.add(Message::assistant("plain", {}));
         h.add(Message::tool("a", "read_file", "x"));
       },
       p + "found orphan tool result e2"},
      {"empty call id", [](History& h) { h.add(Message::assistant("", {call("")})); },
       p + "found duplicate or empty tool call id"},
      {"repeated call id",
       [](History& h) {
         // No results follow, so the refusal comes from the assistant message itself and not from
         // matching results to calls.
         h.add(Message::assistant("", {call("a"), call("a")}));
       },
       p + "found duplicate or empty tool call id"},
      {"result without id",
       [](History& h) {
         h.add(Message::assistant("", {call("a")}));
         Message result = Message::tool("a", "read_file", "x");
         result.tool_call_id.reset();
         h.add(result);
       },
       p + "found tool result without call id"},
      {"result answering twice",
       [](History& h) {
         // Call b is still open when the second result for a arrives. The exchange has therefore
         // not ended, and e2 is reported as a duplicate and not as an orphan.
         h.add(Message::assistant("", {call("a"), call("b")}));
         h.add(Message::tool("a", "read_file", "x"));
         h.add(Message::tool("a", "read_file", "x"));
       },
       p + "found unknown or duplicate tool result e2"},
      {"result of another call",
       [](History& h) {
         // Call a is waiting, so the exchange is open and z is an unknown result. Without an open
         // exchange the same message would be an orphan.
         h.add(Message::assistant("", {call("a")}));
         h.add(Message::tool("z", "read_file", "x"));
       },
       p + "found unknown or duplicate tool result e1"},
      {"unanswered call",
       [](History& h) {
         // The user message e3 ends the exchange while call a has no result. The error names e1,
         // the assistant message that opened the exchange, and not the entry at which the gap was
         // noticed.
         h.add(Message::user("u"));
         h.add(Message::assistant("", {call("a"), call("b")}));
         h.add(Message::tool("b", "read_file", "x"));
         h.add(Message::user("next"));
       },
       p + "found incomplete tool exchange e1"},
      {"unknown external user",
       [](History& h) {
         h.add(Message::user("u"));
         h.snapshot.external_interactions.push_back({"i1", "missing", std::nullopt});
       },
       p + "cannot resolve external user missing"},
      {"interaction opened by an assistant message",
       [](History& h) { h.start("i1", Message::assistant("not a user", {})); },
       p + "found invalid external interaction order"},
      {"interactions out of order",
       [](History& h) {
         // Both user messages exist, but the record for e1 is listed before the one for e0.
         // Records must follow the order of the history.
         h.add(Message::user("first"));
         h.add(Message::user("second"));
         h.snapshot.external_interactions.push_back({"i2", "e1", std::nullopt});
         h.snapshot.external_interactions.push_back({"i1", "e0", std::nullopt});
       },
       p + "found invalid external interaction order"},
      {"unknown final answer",
       [](History& h) {
         h.start("i1", Message::user("u"));
         h.snapshot.external_interactions[0].final_message_txn_id = "gone";
       },
       p + "cannot resolve final assistant gone"},
      {"final answer inside the next interaction",
       [](History& h) {
         // The users are e0 and e1 and the answer is e2. Since i2 starts at e1, an answer for i1
         // has to lie before that entry.
         h.start("i1", Message::user("u1"));
         h.start("i2", Message::user("u2"));
         const auto answer = h.add(Message::assistant("late", {}));
         h.snapshot.external_interactions[0].final_message_txn_id = answer;
       },
       p + "found invalid completed interaction i1"},
      {"final answer with tool calls",
       [](History& h) {
         // The exchange is e1 with its result e2. The id resolves to an assistant message, but one
         // with tool calls cannot serve as a final answer.
         h.start("i1", Message::user("u1"));
         h.exchange({call("a")});
         h.snapshot.external_interactions[0].final_message_txn_id = "e1";
       },
       p + "found invalid completed interaction i1"},
  };
  for (const auto& c : cases) {
    // A fresh history per case restarts the ids at e0, which the expected messages rely on.
    History h;
    c.build(h);
    EXPECT_EQ(refusal(kSuccess40kHeadroomV3Profile, h), c.expected) << c.name;
  }
}

// ---- a short history ----

TEST(HeadroomStrategies, AShortHistoryIsSentWholeWithEveryFigureOfTheDecision) {
  // The history has four entries: the user message, the assistant call, its result and "done".
  // Interaction i1 is never completed, so there is nothing to fold.
  History h;
  h.start("i1", Message::user("fix the build"));
  h.exchange({call("a", "bash", R"({"command":"make"})")});
  h.add(Message::assistant("done", {}));
  const auto pack = pack_ok(kSuccess40kHeadroomProfile, h, 500);
  const auto& d = decision_of(pack);
  const auto& report = *pack.report;

  std::vector<Message> history;
  for (const auto& e : h.snapshot.history) history.push_back(e.message);
  EXPECT_EQ(pack.messages, history);
  const std::uint64_t estimate = estimate_tokens(history);
  EXPECT_EQ(report.source_tokens, estimate);
  EXPECT_EQ(report.kept_tokens, estimate);
  EXPECT_EQ(report.dropped_messages, 0u);
  EXPECT_TRUE(report.dropped_unit_ids.empty());

  EXPECT_EQ(d.request_id, "req-1");
  EXPECT_EQ(d.external_interaction_id, "i1");
  EXPECT_EQ(d.fold_epoch, "i1");
  // Interactions are counted from one, which leaves 0 free to mean that there are none, as the
  // plain history below shows.
  EXPECT_EQ(d.external_interaction_index, 1u);
  EXPECT_FALSE(d.fold_applied);
  EXPECT_FALSE(d.pressure_applied);
  EXPECT_FALSE(d.emergency_fit);
  EXPECT_FALSE(d.pressure_checkpoint_required);
  EXPECT_FALSE(d.pressure_boundary_id);
  EXPECT_TRUE(d.turn_start_target_met);
  EXPECT_TRUE(d.pressure_low_target_met);
  EXPECT_TRUE(d.grounded_anchor_unit_ids.empty());
  EXPECT_EQ(d.request_overhead_tokens, 500u);
  // The request overhead counts towards the full input but not towards the source and kept tokens
  // above. With nothing dropped, the figures before pressure, after the fold and at the end are
  // all the estimate plus 500.
  EXPECT_EQ(d.full_input_tokens, estimate + 500);
  EXPECT_EQ(d.pre_pressure_tokens, estimate + 500);
  EXPECT_EQ(d.post_turn_fold_tokens, estimate + 500);
  EXPECT_EQ(d.full_input_headroom_tokens, 34816 - (estimate + 500));
  EXPECT_EQ(d.context_history_message_count, 4u);
  EXPECT_TRUE(d.history_complete);
  EXPECT_EQ(d.context_epoch, 0u);
  EXPECT_FALSE(d.epoch_checkpoint_required);
  EXPECT_FALSE(d.context_checkpoint);
  // The digest is taken over the JSON of the messages actually sent, so any change to the
  // projection changes it.
  EXPECT_EQ(d.projection_digest, util::sha256_hex(*json::to_json(history)));

  // No interactions at all: no id, index 0, no fold epoch.
  History plain;
  plain.add(Message::user("hi"));
  const auto bare = pack_ok(kSuccess40kHeadroomProfile, plain);
  EXPECT_FALSE(decision_of(bare).external_interaction_id);
  EXPECT_FALSE(decision_of(bare).fold_epoch);
  EXPECT_EQ(decision_of(bare).external_interaction_index, 0u);
  EXPECT_TRUE(decision_of(bare).turn_start_target_met);
}

// ---- the fold ----

TEST(HeadroomStrategies, ACompletedEarlierInteractionIsAlwaysSentAsItsBundle) {
  // Entries e0 to e4 belong to i1: user, exchange e1 and e2, a plain message e3 and the final
  // answer e4. Then e5 follows the answer, and e6 opens i2. The history is small, so the fold does
  // not wait for a shortage of tokens.
  History h;
  h.start("i1", Message::user("first task"));
  const auto work = h.exchange({call("a", "read_file")});
  h.add(Message::assistant("thinking aloud", {}));
  h.complete("i1", Message::assistant("<think>plan</think>  \n all done \n", {}));
  const auto after = h.add(Message::assistant("a note after the answer", {}));
  h.start("i2", Message::user("second task"));

  const auto pack = pack_ok(kSuccess40kHeadroomV3Profile, h);
  const auto& d = decision_of(pack);
  ASSERT_EQ(pack.messages.size(), 3u);
  EXPECT_EQ(pack.messages[0], Message::user("first task"));
  // The text up to and including the closing think marker is removed, and what remains is trimmed
  // of spaces and newlines.
  EXPECT_EQ(pack.messages[1].content, "all done");
  EXPECT_EQ(pack.messages[2], Message::user("second task"));
  EXPECT_EQ(d.folded_interaction_ids, std::vector<std::string>{"i1"});
  // Dropped units are listed in history order. A message after the final answer but before the
  // next interaction still belongs to i1 and leaves with it.
  EXPECT_EQ(d.fold_dropped_unit_ids, (std::vector<std::string>{work, "message:e3", "message:" + after}));
  EXPECT_TRUE(d.fold_applied);
  EXPECT_EQ(d.external_interaction_index, 2u);
  // Messages are counted here, not units: the exchange holds two, so three dropped units make four
  // messages, and 7 entries - 4 = 3 are sent.
  EXPECT_EQ(pack.report->dropped_messages, 4u);
  EXPECT_EQ(pack.report->source_tokens, [&] {
    std::vector<Message> all;
    for (const auto& e : h.snapshot.history) all.push_back(e.message);
    return estimate_tokens(all);
  }());

  // Without a marker the whole answer is trimmed; an answer without content stays without.
  History plain;
  plain.start("i1", Message::user("u1"));
  plain.complete("i1", Message::assistant("  whole answer\t", {}));
  plain.start("i2", Message::user("u2"));
  const auto bundled = pack_ok(kSuccess40kHeadroomV3Profile, plain);
  EXPECT_EQ(bundled.messages[1].content, "whole answer");
  // The interaction holds nothing but its user message and answer, so no unit leaves. Trimming the
  // answer alone does not count as a fold.
  EXPECT_TRUE(decision_of(bundled).fold_dropped_unit_ids.empty());
  EXPECT_FALSE(decision_of(bundled).fold_applied);

  History silent;
  silent.start("i1", Message::user("u1"));
  // A default message with just a role leaves the content unset. The bundle must keep it unset and
  // not turn it into an empty string.
  Message empty;
  empty.role = "assistant";
  silent.complete("i1", empty);
  silent.start("i2", Message::user("u2"));
  EXPECT_FALSE(pack_ok(kSuccess40kHeadroomV3Profile, silent).messages[1].content);
}

TEST(HeadroomStrategies, TurnStartDropsOnlyTheMiddleBundlesOldestFirstAndOnlyAsNeeded) {
  // Four completed interactions of about 6000 tokens each, then the current request.
  const auto build = [](std::uint64_t current_tokens) {
    History h;
    for (int k = 1; k <= 4; ++k) {
      const std::string id = "i" + std::to_string(k);
      h.start(id, sized("user", 6000));
      h.complete(id, Message::assistant("ok", {}));
    }
    h.start("now", sized("user", current_tokens));
    return h;
  };
  const auto answer_tokens = estimate_message_tokens(Message::assistant("ok", {}));
  // The estimated size of one completed bundle, user message plus answer. It relies on sized()
  // giving a message that is estimated at exactly the requested token count.
  const std::uint64_t bundle = 6000 + answer_tokens;

  // Both middle bundles have to leave; the first and fourth stay.
  const auto both = pack_ok(kSuccess40kHeadroomV3Profile, build(10000));
  // With i2 gone, three bundles and the request still exceed 28000 tokens, above the target of
  // 22528. With i3 gone as well, a little over 22000 remain and the dropping stops.
  EXPECT_EQ(decision_of(both).fold_dropped_unit_ids,
            (std::vector<std::string>{"completed-bundle:i2", "completed-bundle:i3"}));
  EXPECT_EQ(decision_of(both).folded_interaction_ids, (std::vector<std::string>{"i1", "i2", "i3", "i4"}));
  EXPECT_TRUE(decision_of(both).turn_start_target_met);
  EXPECT_TRUE(decision_of(both).fold_applied);
  EXPECT_EQ(decision_of(both).post_turn_fold_tokens, 2 * bundle + 10000);
  ASSERT_EQ(both.messages.size(), 5u);
  EXPECT_EQ(both.report->dropped_unit_ids, (std::vector<std::string>{"completed-bundle:i2", "completed-bundle:i3"}));

  // When dropping the second is enough, the third stays.
  const std::uint64_t fits_after_one = 22528 - 3 * bundle;
  const auto one = pack_ok(kSuccess40kHeadroomV3Profile, build(fits_after_one));
  EXPECT_EQ(decision_of(one).fold_dropped_unit_ids, std::vector<std::string>{"completed-bundle:i2"});
  EXPECT_TRUE(decision_of(one).turn_start_target_met);
  const auto two = pack_ok(kSuccess40kHeadroomV3Profile, build(fits_after_one + 1));
  EXPECT_EQ(decision_of(two).fold_dropped_unit_ids.size(), 2u);

  // The first and fourth bundles never leave the turn start, even when the target stays missed.
  const auto missed = pack_ok(kSuccess40kHeadroomV3Profile, build(15000));
  EXPECT_FALSE(decision_of(missed).turn_start_target_met);
  EXPECT_EQ(decision_of(missed).fold_dropped_unit_ids.size(), 2u);
  EXPECT_FALSE(decision_of(missed).pressure_applied);
}

// ---- pressure ----

/// Ten plain answers of 3000 tokens and a newest user message of 100: pressure groups are three
/// answers each (9000 >= 8192), and the last answer stays as the reply before the newest message.
History ten_answers() {
  // The total is 30100 tokens. Two answers make 6000 and do not fill a group, three make 9000 and
  // do. The groups are e0 to e2, e3 to e5 and e6 to e8, while e9 is kept back.
  History h;
  for (int k = 0; k < 10; ++k) h.add(sized("assistant", 3000));
  h.add(sized("user", 100));
  return h;
}

TEST(HeadroomStrategies, PressureStartsAboveTheTriggerAndStopsAtTheLowTarget) {
  struct Case {
    const HeadroomProfile* profile;
    std::uint32_t input;  // history 30100 plus overhead
    std::size_t dropped;
  };
  // For v3, 30720 is still allowed and 30721 starts pressure. From 31528 one group leaves 22528,
  // exactly the low target. From 31529 it leaves 22529, so a second group goes. The first profile
  // tolerates the full 34816 and then stops at 25817, so its low target is higher.
  const std::vector<Case> cases{
      {&kSuccess40kHeadroomV3Profile, 30720, 0}, {&kSuccess40kHeadroomV3Profile, 30721, 3},
      {&kSuccess40kHeadroomV3Profile, 31528, 3}, {&kSuccess40kHeadroomV3Profile, 31529, 6},
      {&kSuccess40kHeadroomV2Profile, 30721, 3}, {&kSuccess40kGroundedV4Profile, 30721, 3},
      {&kSuccess40kHeadroomProfile, 34816, 0},   {&kSuccess40kHeadroomProfile, 34817, 3},
  };
  const History h = ten_answers();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile->strategy_id) + " at " + std::to_string(c.input));
    // The overhead is what lifts the fixed history to the wanted input, for example 30721 - 30100
    // = 621. The subtraction is unsigned, so an input below 30100 in the table would wrap around.
    const auto pack = pack_ok(*c.profile, h, c.input - 30100);
    const auto& d = decision_of(pack);
    EXPECT_EQ(d.pre_pressure_tokens, c.input);
    std::vector<std::string> expected;
    for (std::size_t k = 0; k < c.dropped; ++k) expected.push_back("message:e" + std::to_string(k));
    EXPECT_EQ(d.pressure_dropped_unit_ids, expected);
    EXPECT_EQ(pack.report->dropped_unit_ids, expected);
    EXPECT_EQ(d.pressure_applied, c.dropped > 0);
    EXPECT_EQ(d.pressure_checkpoint_required, c.dropped > 0);
    EXPECT_EQ(d.full_input_tokens, c.input - 3000 * c.dropped);
    EXPECT_TRUE(d.pressure_low_target_met);
    EXPECT_FALSE(d.emergency_fit);
    // The boundary is derived from the dropped ids, so it is compared only in the cases where
    // something was dropped.
    if (c.dropped > 0) {
      EXPECT_EQ(d.pressure_boundary_id, boundary_of(expected));
    }
    EXPECT_EQ(pack.messages.size(), 11 - c.dropped);
    EXPECT_EQ(pack.report->dropped_messages, c.dropped);
  }
}

TEST(HeadroomStrategies, EmergencyFitDropsSmallCandidatesOneByOneOrRefuses) {
  // Only one small candidate: the newest user message and the answer before it are kept back.
  History h;
  // The messages total 30200 tokens. An overhead of 4700 makes 34900, which is above both the
  // trigger and the hard limit of 34816. Only e0 may leave, and its 100 tokens cannot form a
  // group.
  h.add(sized("assistant", 100));
  h.add(sized("assistant", 100));
  h.add(sized("user", 30000));
  const auto fits = pack_ok(kSuccess40kHeadroomV3Profile, h, 34900 - 30200);
  const auto& d = decision_of(fits);
  EXPECT_FALSE(d.pressure_applied);  // a group below 8192 tokens is never used
  EXPECT_TRUE(d.emergency_fit);
  // No group was used, and the flag stays true even with 34800 tokens of input. It does not
  // describe the result of the emergency fit.
  EXPECT_TRUE(d.pressure_low_target_met);
  EXPECT_EQ(d.pressure_dropped_unit_ids, std::vector<std::string>{"message:e0"});
  // Dropping e0 takes 34900 to 34800, which leaves 34816 - 34800 = 16 tokens free.
  EXPECT_EQ(d.full_input_tokens, 34800u);
  EXPECT_EQ(d.full_input_headroom_tokens, 16u);

  // The overhead is 4800 here, so dropping e0 still leaves 34900 tokens. That is over the limit
  // with no candidate left, and the build fails instead of sending too much.
  auto refused = build_headroom_pack(kSuccess40kHeadroomV3Profile, h.snapshot, TaskStore{}, request(35000 - 30200));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "config: context strategy success-40k-headroom-v3 cannot fit protected input within 34816 tokens");
}

TEST(HeadroomStrategies, TheRequestsOwnMessagesAndTheOutermostBundlesAreNeverPressureCandidates) {
  History h;
  h.start("i1", sized("user", 9000));
  h.complete("i1", Message::assistant("a1", {}));
  h.start("i2", sized("user", 9000));
  h.complete("i2", Message::assistant("a2", {}));
  h.start("i3", sized("user", 9000));
  h.complete("i3", Message::assistant("a3", {}));
  h.start("now", sized("user", 3000));
  // Bundles i1 and i3 and the request make up about 21000 tokens, so it is this large result that
  // carries the input over the trigger.
  const auto x = h.exchange({call("a", "read_file")}, 20000);
  h.add(Message::assistant("reply", {}));
  const auto pack = pack_ok(kSuccess40kHeadroomV3Profile, h);
  const auto& d = decision_of(pack);
  // The second bundle left at the turn start; pressure could only take the exchange of this request.
  EXPECT_EQ(d.fold_dropped_unit_ids, std::vector<std::string>{"completed-bundle:i2"});
  EXPECT_EQ(d.pressure_dropped_unit_ids, std::vector<std::string>{x});
  EXPECT_EQ(pack.messages.front(), h.snapshot.history[0].message);
  EXPECT_EQ(pack.messages.size(), 6u);  // bundles i1 and i3, the request, the reply
  EXPECT_EQ(pack.messages.back().content, "reply");
}

TEST(HeadroomStrategies, ALoneNewUserMessageKeepsThePlainAnswerBeforeIt) {
  // Steer-like user message that opens no interaction, right after a plain answer.
  History h;
  h.start("i1", sized("user", 100));
  // Nearly all the size sits in this one result. Once the exchange is gone, the three remaining
  // messages total 3200 tokens.
  h.exchange({call("a")}, 60000);
  h.add(sized("assistant", 3000));
  // Added without start(), so i1 remains the current interaction and the message is protected as
  // the newest user message, not as the opening of a request.
  h.add(sized("user", 100));
  const auto pack = pack_ok(kSuccess40kHeadroomV3Profile, h);
  const auto& d = decision_of(pack);
  EXPECT_TRUE(d.pressure_applied);
  ASSERT_EQ(pack.messages.size(), 3u);
  EXPECT_EQ(pack.messages[1].role, "assistant");
  // Having no tool calls shows that the kept message is the plain answer and not the assistant
  // half of the exchange, which has to leave together with its result.
  EXPECT_FALSE(has_tool_calls(pack.messages[1]));
}

TEST(HeadroomStrategies, APressureStepIsReplayedByIdOnTheNextRequestOfTheInteraction) {
  History h;
  h.start("i1", sized("user", 100));
  std::vector<std::string> exchanges;
  for (int k = 0; k < 6; ++k) exchanges.push_back(h.exchange({call("c" + std::to_string(k))}, 12000));
  h.add(sized("assistant", 100));
  const auto& profile = kSuccess40kHeadroomV3Profile;

  const auto first = pack_ok(profile, h);
  const auto& d1 = decision_of(first);
  ASSERT_TRUE(d1.pressure_applied);
  ASSERT_TRUE(d1.pressure_checkpoint_required);
  const auto dropped_first = d1.pressure_dropped_unit_ids;
  ASSERT_FALSE(dropped_first.empty());
  EXPECT_EQ(dropped_first.items().front(), exchanges.front());
  // From here on the history carries the checkpoint. It must be stored under the same profile that
  // is used for the second pack, since replay compares the digest.
  h.remember_pressure(profile, d1);

  // A later request of the same interaction drops the same units first and needs no new checkpoint.
  h.add(sized("user", 50));
  const auto second = pack_ok(profile, h);
  const auto& d2 = decision_of(second);
  EXPECT_EQ(d2.pressure_dropped_unit_ids, dropped_first);
  EXPECT_EQ(d2.pressure_boundary_id, d1.pressure_boundary_id);
  EXPECT_FALSE(d2.pressure_checkpoint_required);
  // Replayed units are removed before the trigger is tested. The flag reports new pressure, so it
  // can be false while the list of dropped units is not empty.
  EXPECT_FALSE(d2.pressure_applied);  // the replay alone brings it below the trigger

  // Checkpoints of another strategy or another interaction are not replayed.
  History other = h;
  other.snapshot.pressure_checkpoints.back().strategy_digest =
      std::string(kSuccess40kHeadroomV2Profile.strategy_digest);
  EXPECT_TRUE(decision_of(pack_ok(profile, other)).pressure_checkpoint_required);
  History elsewhere = h;
  elsewhere.snapshot.pressure_checkpoints.back().external_interaction_id = "i0";
  EXPECT_TRUE(decision_of(pack_ok(profile, elsewhere)).pressure_checkpoint_required);

  // A history that no longer holds a dropped unit cannot be replayed.
  History changed = h;
  // The remaining ids still resolve, but a single unknown one refuses the whole replay. A partial
  // replay would send a different projection than the one recorded.
  changed.snapshot.pressure_checkpoints.back().dropped_unit_ids.push_back("message:gone");
  EXPECT_EQ(refusal(profile, changed),
            "config: context strategy success-40k-headroom-v3 cannot replay pressure checkpoint");
}

TEST(HeadroomStrategies, ReplayedUnitsLeadThePressureListWhenMorePressureFollows) {
  History h;
  h.start("i1", sized("user", 100));
  for (int k = 0; k < 6; ++k) h.exchange({call("c" + std::to_string(k))}, 12000);
  h.add(sized("assistant", 100));
  const auto& profile = kSuccess40kHeadroomV3Profile;
  const auto first = pack_ok(profile, h);
  h.remember_pressure(profile, decision_of(first));

  // Grow the request far enough that further groups have to go; the groups of replayed units
  // pass without effect.
  for (int k = 6; k < 10; ++k) h.exchange({call("c" + std::to_string(k))}, 12000);
  h.add(sized("assistant", 100));
  const auto second = pack_ok(profile, h);
  const auto& d = decision_of(second);
  const auto& replayed = decision_of(first).pressure_dropped_unit_ids;
  ASSERT_GT(d.pressure_dropped_unit_ids.size(), replayed.size());
  // The decision keeps drop order: first the replayed ids in their stored order, then the new
  // ones.
  EXPECT_TRUE(std::equal(replayed.begin(), replayed.end(), d.pressure_dropped_unit_ids.begin()));
  EXPECT_TRUE(d.pressure_applied);
  EXPECT_TRUE(d.pressure_checkpoint_required);
  // The new boundary covers the full list, replayed and new units together, so it differs from the
  // stored one and needs its own checkpoint.
  EXPECT_EQ(d.pressure_boundary_id, boundary_of(d.pressure_dropped_unit_ids.items()));
  const auto& ids = second.report->dropped_unit_ids;
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  // The single interaction is unfinished and nothing is folded, so the report's list holds just
  // the pressure drops. Equal sizes show that the replayed units were not entered twice.
  EXPECT_EQ(ids.size(), d.pressure_dropped_unit_ids.size());
}

TEST(HeadroomStrategies, ReportListsFoldAndPressureDropsSortedAndOnce) {
  History h;
  h.start("i1", Message::user("u1"));
  h.exchange({call("z1")});
  h.complete("i1", Message::assistant("a1", {}));
  h.start("i2", sized("user", 100));
  // Every one of these answers exceeds 8192 tokens and fills a group alone. From about 36200
  // tokens, dropping e5 leaves about 27200, and dropping e6 leaves about 18200, below the low
  // target.
  for (int k = 0; k < 4; ++k) h.add(sized("assistant", 9000));
  h.add(sized("user", 100));
  const auto pack = pack_ok(kSuccess40kHeadroomV3Profile, h);
  const auto& d = decision_of(pack);
  ASSERT_FALSE(d.fold_dropped_unit_ids.empty());
  ASSERT_FALSE(d.pressure_dropped_unit_ids.empty());
  std::vector<std::string> expected = d.fold_dropped_unit_ids.items();
  expected.insert(expected.end(), d.pressure_dropped_unit_ids.begin(), d.pressure_dropped_unit_ids.end());
  // The fold drops an exchange and pressure drops messages. In text order "message:" comes before
  // "tool-exchange:", so simply joining the two lists would not give the report's order.
  std::sort(expected.begin(), expected.end());
  expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
  EXPECT_EQ(pack.report->dropped_unit_ids, expected);
}

// ---- anchors ----

TEST(HeadroomStrategies, GroundedKeepsTheNewestBashAndFileChangesWithinItsBudget) {
  History h;
  h.start("i1", sized("user", 100));
  const auto old_bash = h.exchange({call("b0", "bash", R"({"command":"ls"})")}, 100);
  const auto edit_a = h.exchange({call("e1", "edit", R"({"path":"a.txt","old":"x","new":"y"})")}, 8000);
  const auto write_b = h.exchange({call("w1", "write_file", R"({"path":"b.txt","content":"z"})")}, 100);
  // The arguments cannot be parsed, so there is no path to anchor. The exchange is passed over and
  // the build does not fail.
  const auto no_path = h.exchange({call("w2", "write_file", "not json")}, 100);
  const auto bash = h.exchange({call("b1", "bash", R"({"command":"make"})")}, 100);
  const auto again_b = h.exchange({call("e2", "edit", R"({"path":"b.txt"})")}, 100);
  const auto read = h.exchange({call("r1", "read_file", R"({"path":"c.txt"})")}, 100);
  // These answers bring 36000 tokens and make pressure certain. Without it, the checks on dropped
  // exchanges below would have nothing to look at.
  for (int k = 0; k < 4; ++k) h.add(sized("assistant", 9000));
  h.add(sized("user", 100));

  const auto pack = pack_ok(kSuccess40kGroundedV4Profile, h);
  const auto& d = decision_of(pack);
  // Newest first: the newest bash, the newest change of b.txt; the change of a.txt would overrun
  // 4096 tokens, and b.txt's older change is not a new path.
  EXPECT_EQ(d.grounded_anchor_unit_ids, (std::vector<std::string>{again_b, bash}));
  const auto& dropped = d.pressure_dropped_unit_ids;
  for (const auto& anchor : d.grounded_anchor_unit_ids) {
    EXPECT_EQ(std::find(dropped.begin(), dropped.end(), anchor), dropped.end()) << anchor;
  }
  EXPECT_NE(std::find(dropped.begin(), dropped.end(), old_bash), dropped.end());
  (void)edit_a, (void)write_b, (void)no_path, (void)read;

  // The headroom profiles keep no anchors and may drop the same exchanges.
  const auto headroom = pack_ok(kSuccess40kHeadroomV3Profile, h);
  EXPECT_TRUE(decision_of(headroom).grounded_anchor_unit_ids.empty());
  const auto& v3_dropped = decision_of(headroom).pressure_dropped_unit_ids;
  // The same bash exchange that v4 protects leaves under v3, so it was within reach of pressure
  // and its survival above is due to the anchor.
  EXPECT_NE(std::find(v3_dropped.begin(), v3_dropped.end(), bash), v3_dropped.end());
}

TEST(HeadroomStrategies, GroundedTakesAtMostFourPathsAndOneBash) {
  History h;
  h.start("i1", Message::user("u"));
  std::vector<std::string> changes;
  for (int k = 0; k < 5; ++k) {
    // The raw string pieces join around the number, giving {"path":"f0.txt"} for k = 0. Five
    // distinct paths are needed to go one past the limit of four.
    changes.push_back(
        h.exchange({call("w" + std::to_string(k), "write_file", R"({"path":"f)" + std::to_string(k) + R"(.txt"})")}));
  }
  // The names count from the newest: second_bash is the older exchange and first_bash, added after
  // it, is the one that gets anchored. Neither has a path in its arguments, which a bash anchor
  // does not need.
  const auto second_bash = h.exchange({call("b0", "bash")});
  const auto first_bash = h.exchange({call("b1", "bash")});
  h.add(Message::assistant("done", {}));
  const auto pack = pack_ok(kSuccess40kGroundedV4Profile, h);
  // Newest first, the bash takes its own place and f4 to f1 fill the four paths, so f0 is left
  // out. Anchors are reported even though this short history is under no pressure.
  EXPECT_EQ(decision_of(pack).grounded_anchor_unit_ids,
            (std::vector<std::string>{first_bash, changes[4], changes[3], changes[2], changes[1]}));
  (void)second_bash;
}

// ---- open tasks ----

TEST(HeadroomStrategies, V2PutsTheOpenTasksInFrontAndCountsThemAsOverhead) {
  // The list mixes open and closed states. Tasks 1 and 3 must vanish from the message, while 2 and
  // 4 keep their ids and their order in the store.
  TaskStore tasks = TaskStore::empty("session-1");
  tasks.tasks.push_back({"1", "write the parser", "completed", std::nullopt, std::nullopt, "", ""});
  tasks.tasks.push_back({"2", "test the parser", "in_progress", std::nullopt, std::nullopt, "", ""});
  tasks.tasks.push_back({"3", "old idea", "deleted", std::nullopt, std::nullopt, "", ""});
  tasks.tasks.push_back({"4", "document it", "pending", std::nullopt, std::nullopt, "", ""});
  auto session = std::make_shared<Session>(Session::new_with_max("session-1", "/work", tasks, false, 200));
  session->push_message_with_id(Message::user("go on"), testing::txn(1));

  auto v2 = Success40kHeadroomV2ContextManager().build_pack_for_request(*session, EngineContext{}, request(40));
  ASSERT_TRUE(v2) << v2.error().to_string();
  const Message expected = Message::system(
      "Durable open task state (authoritative):\n- 2 [in_progress]: test the parser\n- 4 [pending]: document it");
  ASSERT_EQ(v2->messages.size(), 2u);
  EXPECT_EQ(v2->messages[0], expected);
  const auto task_tokens = estimate_message_tokens(expected);
  const auto history_tokens = estimate_message_tokens(Message::user("go on"));
  const auto& d = *v2->report->decision;
  // The reported request overhead stays at the caller's 40. The task message is added separately
  // to the full input in the next check.
  EXPECT_EQ(d.request_overhead_tokens, 40u);
  EXPECT_EQ(d.full_input_tokens, 40 + task_tokens + history_tokens);
  EXPECT_EQ(v2->report->source_tokens, history_tokens);
  // The task message does not come from the history, so it counts as kept but not as source. Kept
  // tokens can therefore exceed source tokens with nothing dropped.
  EXPECT_EQ(v2->report->kept_tokens, task_tokens + history_tokens);
  EXPECT_EQ(v2->report->dropped_messages, 0u);
  EXPECT_EQ(d.projection_digest, util::sha256_hex(*json::to_json(v2->messages)));

  // The other profiles ignore the task list; without open tasks v2 adds nothing either.
  auto v3 = Success40kHeadroomV3ContextManager().build_pack(*session);
  ASSERT_TRUE(v3);
  EXPECT_EQ(v3->messages.size(), 1u);
  auto idle = testing::new_session();
  idle->push_message_with_id(Message::user("go on"), testing::txn(1));
  auto no_tasks = Success40kHeadroomV2ContextManager().build_pack(*idle);
  ASSERT_TRUE(no_tasks);
  EXPECT_EQ(no_tasks->messages, std::vector<Message>{Message::user("go on")});
}

// ---- through the journal-fed session ----

TEST(HeadroomStrategies, UnitIdsFollowTheSessionsEntryIds) {
  auto session = testing::new_session();
  const auto user = testing::txn(1);
  session->push_message_with_id(Message::user("task"), user);
  session->register_external_interaction_started("i1", user);
  session->push_message_with_id(Message::assistant("", {call("a")}), testing::txn(2));
  // The result is stored under an id with a suffix. The unit id is hashed from the full entry ids,
  // so the expected value below has to include the suffix too.
  session->push_message_with_id(Message::tool("a", "read_file", "contents"), testing::txn(3) + ":tool-result");
  session->push_message_with_id(Message::assistant("answer", {}), testing::txn(4));
  session->register_external_interaction_completed("i1", testing::txn(4));
  const auto next = testing::txn(5);
  session->push_message_with_id(Message::user("next"), next);
  session->register_external_interaction_started("i2", next);

  auto pack = Success40kHeadroomContextManager().build_pack(*session);
  ASSERT_TRUE(pack) << pack.error().to_string();
  const auto& d = *pack->report->decision;
  // The members are passed as the assistant entry and then its result, matching the history order
  // that the hash depends on.
  EXPECT_EQ(d.fold_dropped_unit_ids,
            std::vector<std::string>{History::exchange_id({testing::txn(2), testing::txn(3) + ":tool-result"})});
  EXPECT_EQ(pack->messages,
            (std::vector<Message>{Message::user("task"), Message::assistant("answer", {}), Message::user("next")}));
  EXPECT_EQ(d.external_interaction_id, "i2");
}

}  // namespace
}  // namespace mirvak::kernel::engine
