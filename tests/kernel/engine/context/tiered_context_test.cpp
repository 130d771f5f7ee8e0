// The "custom-v1" strategy: budgets, the trimmed pack and its tiers, and the append-only epoch
// pack with its checkpoint made durable (and audited) before the request that relies on it.
#include "kernel/engine/context/tiered_context_manager.hpp"

#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kernel/engine/context/context_epoch_pack.hpp"
#include "kernel/engine/turn/loop_llm.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/util/sha256.hpp"
#include "support/bounded_run.hpp"
#include "kernel/engine/turn/turn_fixture.hpp"

namespace mirvak::kernel::engine {
namespace {

// Builds the settings that the tests start from and then adjust field by field. A request budget
// of 0 leaves the tier to choose window and budget, while a non-zero one sets the budget directly
// and lets a provider window in the request replace the tier's. The recency and cap values enter
// the epoch manifest, so changing one here also changes the strategy digest that the manifest test
// spells out.
TieredContextSettings settings(std::string tier, std::uint32_t request_budget = 0) {
  TieredContextSettings s;
  s.budget_tier = std::move(tier);
  s.request_budget_tokens = request_budget;
  s.recency_n = 6;
  s.tool_result_cap_chars = 12000;
  s.tool_result_cap_enabled = true;
  return s;
}

// The two digests are plain labels because a pack compares and hashes them as text. Leaving out
// the window stands for a provider that reported none. The fixed request id comes back unchanged
// in the decision.
ContextPackRequest pack_request(std::uint32_t overhead, std::uint32_t reserve,
                                std::optional<std::uint32_t> window = std::nullopt) {
  return ContextPackRequest{"env-digest", "capability-digest", overhead, reserve, window, std::nullopt, "request-1"};
}

/// A session fed through the write path of its own WAL and hub, like a live one.
struct Fixture {
  std::shared_ptr<testing::MemoryWal> wal = std::make_shared<testing::MemoryWal>();
  LoopWriteContext writes;
  std::shared_ptr<Session> session;

  // The hub and the WAL must be in place before the subscriber is registered, and the subscriber
  // before the first add. Without it a published message would be journaled but would not reach
  // the session that the packs are built from. The resumed-session limit leaves room for the test
  // that adds 3800 messages.
  explicit Fixture(TaskStore tasks = TaskStore::empty("session-1")) {
    writes.wal = wal;
    writes.hub = std::make_shared<MessageHub>();
    writes.clock = std::make_shared<testing::RecordingClock>();
    session = std::make_shared<Session>(
        Session::new_with_max("session-1", "/work", std::move(tasks), false, kResumedSessionMaxMessages));
    register_session_subscriber(writes, session);
  }
  // Returns the id under which the message was published, for tests that anchor to it. A failed
  // publish is recorded by a non-fatal check, since a fatal one cannot be used in a function that
  // returns a value, and the id is then empty.
  std::string add(const model::Message& message) {
    auto id = publish_message(writes, message, std::nullopt);
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  // Makes a new manager for each call, so whatever continues from one pack to the next must come
  // from the session and not from the manager.
  ports::ContextPackResult pack(const TieredContextSettings& s, const ContextPackRequest& r) const {
    return TieredContextManager(s).build_pack_for_request(*session, EngineContext{}, r);
  }
};

// Turns id and status pairs into tasks with fixed subjects. An id outside t-1 to t-3 makes the
// lookup throw, so a new task needs its subject added to the table first.
TaskStore tasks_with(std::vector<std::pair<std::string, std::string>> id_status) {
  TaskStore store = TaskStore::empty("session-1");
  const std::map<std::string, std::string> subjects{{"t-1", "Fix login"}, {"t-2", "Write docs"}, {"t-3", "Add tests"}};
  for (auto& [id, status] : id_status) store.tasks.push_back({id, subjects.at(id), status, {}, {}, "", ""});
  return store;
}

// ---- budgets ----

TEST(TieredBudget, TierReservationAndRequestBudgetSelectTheBudgetAndThePath) {
  Fixture f;
  // One short message keeps the history far below each budget, so the cases exercise budget
  // selection and not trimming.
  f.add(model::Message::user("hello"));
  struct Case {
    const char* name;
    TieredContextSettings s;
    ContextPackRequest r;
    std::string strategy;
    std::uint32_t window, nominal, budget;
  };
  // Without a request budget the nominal figure is 80% of the window, rounded down: 65536 gives
  // 52428. The reservations then cap it: T16k would allow 13107, but 16384 - 2000 - 6144 leaves
  // 8240. The same cap turns a request budget of 60000 into 60000 - 3000 - 6144 = 50856. In these
  // cases windows up to 65536 take the trimmed path and those from 131072 the epoch path.
  const std::vector<Case> cases = {
      {"T64k trims", settings("T64k"), pack_request(3000, 6144), "custom-v1", 65536, 52428, 52428},
      {"unparsable tier is T32k", settings("T40k"), pack_request(100, 6144), "custom-v1", 32768, 26214, 26214},
      {"reservation binds", settings("T16k"), pack_request(2000, 6144), "custom-v1", 16384, 8240, 8240},
      {"T128k takes the epoch path", settings("T128k"), pack_request(3000, 6144), "custom-append-only-epoch-v11",
       131072, 104857, 104857},
      {"T256k epoch, reservation-free budget", settings("T256k"), pack_request(3000, 6144),
       "custom-append-only-epoch-v11", 262144, 209715, 209715},
      {"request budget uses the provider window", settings("T32k", 50000), pack_request(3000, 6144, 65536), "custom-v1",
       65536, 50000, 50000},
      {"request budget capped by the window", settings("T32k", 60000), pack_request(3000, 6144, 60000), "custom-v1",
       60000, 50856, 50856},
      {"request budget without a provider window uses the tier", settings("T16k", 9000), pack_request(100, 100),
       "custom-v1", 16384, 9000, 9000},
      {"request budget on a large provider window is an epoch", settings("T32k", 120000),
       pack_request(3000, 6144, 200000), "custom-append-only-epoch-v11", 200000, 120000, 120000},
  };
  for (const auto& c : cases) {
    auto pack = f.pack(c.s, c.r);
    ASSERT_TRUE(pack) << c.name << ": " << pack.error().to_string();
    const auto& report = *pack->report;
    EXPECT_EQ(report.strategy_id, c.strategy) << c.name;
    EXPECT_EQ(report.window_tokens, c.window) << c.name;
    EXPECT_EQ(report.nominal_request_budget_tokens, c.nominal) << c.name;
    EXPECT_EQ(report.effective_request_budget_tokens, c.budget) << c.name;
    // The plain budget field repeats the effective figure, so a reader of either one sees the
    // limit after the reservations.
    EXPECT_EQ(report.request_budget_tokens, c.budget) << c.name;
  }
}

TEST(TieredBudget, ReservationsThatLeaveNoPromptRoomFailNamingSettingsThatWork) {
  Fixture f;
  f.add(model::Message::user("hello"));
  const std::string answer_room = "max_output_tokens in the provider profile in config.toml";
  const std::string window_setting = "context_window_tokens in the provider profile in config.toml";
  // A window not larger than its two reservations is refused in the fixed words, the way out after them.
  auto small = f.pack(settings("T32k"), pack_request(30000, 6144));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().to_string(),
            "config: provider context window 32768 cannot reserve 30000 overhead and 6144 output tokens; set " +
                answer_room + " to 1744 or less, or " + window_setting +
                " to 37168 or more where the server's context allows");
  // Each setting named, as typed, leaves a prompt's room; one token more of answer does not.
  EXPECT_TRUE(f.pack(settings("T32k"), pack_request(30000, 1744)));
  EXPECT_FALSE(f.pack(settings("T32k"), pack_request(30000, 1745)));
  EXPECT_TRUE(f.pack(settings("T32k", 100000), pack_request(30000, 6144, 37168)));
  EXPECT_FALSE(f.pack(settings("T32k", 100000), pack_request(30000, 6144, 37167)));
  // The two reservations add up to exactly 32768, leaving zero. That boundary gets the "cannot
  // reserve" wording, not the wording for a small remainder.
  auto equal = f.pack(settings("T32k"), pack_request(32768 - 6144, 6144));
  ASSERT_FALSE(equal);
  EXPECT_TRUE(equal.error().to_string().starts_with(
      "config: provider context window 32768 cannot reserve 26624 overhead and 6144 output tokens; set "))
      << equal.error().to_string();
  // A window whose reservation leaves a few tokens is no window for a prompt either.
  auto few = f.pack(settings("T32k"), pack_request(26000, 6144));
  ASSERT_FALSE(few);
  EXPECT_NE(few.error().to_string().find("which leaves 624 of the 1024 a prompt needs; set " + answer_room +
                                         " to 5744 or less"),
            std::string::npos)
      << few.error().to_string();
  EXPECT_EQ(few.error().to_string().find("cannot reserve"), std::string::npos) << few.error().to_string();
  // The overhead alone is larger than the window, so no answer size could help and the advice
  // names just the window: 40000 + 1 + 1024 = 41025.
  auto overhead = f.pack(settings("T32k"), pack_request(40000, 1));
  ASSERT_FALSE(overhead);
  EXPECT_EQ(overhead.error().to_string(),
            "config: provider context window 32768 cannot reserve 40000 overhead and 1 output tokens; set " +
                window_setting + " to 41025 or more where the server's context allows");
  // The sum of the two reservations does not fit 32 bits. It has to be caught before any
  // comparison, because a wrapped sum of 0 would look like no reservation at all.
  auto overflow = f.pack(settings("T32k"), pack_request(UINT32_MAX, 1));
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().to_string(), "config: provider request reservation overflow");
  // The request budget of 1000 makes the provider's 9000 the window in place of the T256k tier.
  // Reservations of 9144 exceed it. The limits offered are 9000 - 3000 - 1024 = 4976 for the
  // answer and 3000 + 6144 + 1024 = 10168 for the window.
  auto provider = f.pack(settings("T256k", 1000), pack_request(3000, 6144, 9000));
  ASSERT_FALSE(provider);
  EXPECT_NE(
      provider.error().to_string().find("cannot reserve 3000 overhead and 6144 output tokens; set " + answer_room +
                                        " to 4976 or less, or " + window_setting + " to 10168 or more"),
      std::string::npos)
      << provider.error().to_string();
}

// The advice names the settings the window and the answer's room come from, in the files that hold
// them: a tier's window is written as one.
TEST(TieredBudget, TheAdviceNamesTheSettingsInForceWhereTheyAreTyped) {
  Fixture f;
  f.add(model::Message::user("hello"));
  auto s = settings("T16k");
  // The last member is true for the setting whose suggested value is printed in the quoted
  // "Custom(...)" form, and false for the one that takes a bare number.
  s.window_setting = {"budget_tier", "[context]", "/ws/.mirvak/config.toml", true};
  s.reserve_setting = {"output_reserve_tokens", "[context]", "~/.mirvak/config.toml", false};
  // 3000 + 14000 already exceeds 16384. Room for a prompt needs either an answer of 16384 - 3000 -
  // 1024 = 12360 or a window of 3000 + 14000 + 1024 = 18024.
  auto refused = f.pack(s, pack_request(3000, 14000));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "config: provider context window 16384 cannot reserve 3000 overhead and 14000 output tokens; set "
            "output_reserve_tokens in [context] in ~/.mirvak/config.toml to 12360 or less, or budget_tier in "
            "[context] in /ws/.mirvak/config.toml to \"Custom(18024)\" or a larger window where the server's context "
            "allows");
  // Feeds the advice back in as settings, one change at a time, so the text cannot drift from what
  // the parser and the budget check accept.
  s.budget_tier = "Custom(18024)";
  EXPECT_TRUE(f.pack(s, pack_request(3000, 14000)));
  s.budget_tier = "T16k";
  EXPECT_TRUE(f.pack(s, pack_request(3000, 12360)));
}

// ---- the trimmed pack ----

TEST(TruncateMiddle, KeepsBothEndsAndCountsWhatItLeftOut) {
  // The cap is split in two and the tail gets the odd character. Of ten characters, a cap of 4
  // keeps two and two and reports 6 left out; a cap of 5 keeps two and three and reports 5. The
  // marker itself is not counted against the cap, so the result can be longer than the input.
  model::Message tool = model::Message::tool("c1", "read_file", "abcdefghij");
  EXPECT_EQ(*truncate_middle(tool, 4).content, "ab\n... [truncated 6 chars] ...\nij");
  EXPECT_EQ(*truncate_middle(tool, 5).content, "ab\n... [truncated 5 chars] ...\nhij");
  EXPECT_EQ(truncate_middle(tool, 10), tool);
  // A cap of 0 leaves the message whole; it does not mean "keep nothing".
  EXPECT_EQ(truncate_middle(tool, 0), tool);
  // Characters, not bytes: a multi-byte character is never split.
  model::Message wide = model::Message::tool("c1", "read_file", "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
  EXPECT_EQ(*truncate_middle(wide, 2).content, "\xc3\xa9\n... [truncated 4 chars] ...\n\xc3\xa9");
  // A call message may have no content at all. It comes back unchanged even under a cap of 1, and
  // its calls stay intact.
  model::Message empty = testing::assistant_calls({"c1"});
  empty.content.reset();
  EXPECT_EQ(truncate_middle(empty, 1), empty);
}

// An exchange is an assistant message with its calls plus the results that answer them, and it
// counts as complete once each call id has a result. The answer is a list of positions in the
// message list, the calling message first.
TEST(NewestCompleteExchange, SkipsAnUnansweredNewerExchange) {
  std::vector<model::Message> messages = {
      model::Message::user("go"),
      testing::assistant_calls({"a", "b"}),
      model::Message::tool("a", "read_file", "A"),
      model::Message::tool("b", "read_file", "B"),
      model::Message::user("more"),
      testing::assistant_calls({"c", "d"}),
      model::Message::tool("c", "read_file", "C"),
  };
  // The exchange at 5 lacks a result for d, so the search goes back to the one at 1, whose calls a
  // and b are both answered at 2 and 3.
  EXPECT_EQ(newest_complete_exchange(messages), (std::vector<std::size_t>{1, 2, 3}));
  // The missing result completes the newer exchange, which now takes over at positions 5, 6 and 7.
  messages.push_back(model::Message::tool("d", "read_file", "D"));
  EXPECT_EQ(newest_complete_exchange(messages), (std::vector<std::size_t>{5, 6, 7}));
  EXPECT_TRUE(newest_complete_exchange(std::vector<model::Message>{model::Message::user("x")}).empty());
}

// When everything fits, the pack is the session's own message list, with no note inserted and
// source tokens equal to kept tokens.
TEST(TrimmedPack, AHistoryThatFitsIsWholeWithNoNote) {
  Fixture f(tasks_with({{"t-1", "in_progress"}, {"t-2", "pending"}}));
  f.add(model::Message::user("start"));
  f.add(model::Message::assistant("fine", {}));
  auto pack = f.pack(settings("T32k"), pack_request(100, 1000));
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->messages, f.session->snapshot_model_context_messages());
  EXPECT_FALSE(pack->context_note);
  const auto& report = *pack->report;
  EXPECT_EQ(report.dropped_messages, 0u);
  // The trimmed path binds no strategy digest and makes no decision record; those belong to the
  // epoch path. Code that reads a report must allow for both being absent.
  EXPECT_EQ(report.strategy_digest, "");
  EXPECT_FALSE(report.strategy_digest_bound);
  EXPECT_FALSE(report.decision);
  EXPECT_EQ(report.recency_n, 6u);
  EXPECT_EQ(report.tool_result_cap_chars, 12000u);
  EXPECT_TRUE(report.tool_result_cap_enabled);
  EXPECT_EQ(report.source_tokens, report.kept_tokens);
  ASSERT_TRUE(pack->task_state);
  // Active means in progress: the pending t-2 is left out. The task state is filled in even though
  // nothing was dropped.
  EXPECT_EQ(pack->task_state->active_task_ids, (std::vector<std::string>{"t-1"}));
  EXPECT_EQ(pack->task_state->active_task_subjects, (std::vector<std::string>{"Fix login"}));
  EXPECT_EQ(pack->task_state->recency_n, 6u);
}

TEST(TrimmedPack, DroppingOlderMessagesAddsTheCompactionNoteWithActiveTasks) {
  Fixture f(tasks_with({{"t-1", "in_progress"}, {"t-2", "pending"}, {"t-3", "in_progress"}}));
  f.add(model::Message::user("the first request"));
  for (int i = 0; i < 20; ++i) {
    f.add(model::Message::assistant(std::string(300, 'a'), {}));
    f.add(model::Message::user(std::string(300, 'u')));
  }
  // About 41 messages of ~108 tokens; 2000 tokens keeps only the newest few.
  auto pack = TieredContextManager(settings("T32k", 2000)).build_pack_unchecked(*f.session);
  ASSERT_TRUE(pack) << pack.error().to_string();
  const auto& report = *pack->report;
  ASSERT_GT(report.dropped_messages, 0u);
  // Two tasks are in progress and are named in store order, joined by a semicolon. The pending one
  // does not appear.
  const std::string note = "Context compacted: " + std::to_string(report.dropped_messages) +
                           " older messages omitted. Active development tasks: t-1: Fix login; t-3: Add tests. "
                           "Recent work remains authoritative.";
  ASSERT_TRUE(pack->context_note);
  EXPECT_EQ(pack->context_note->text, note);
  EXPECT_EQ(pack->context_note->source_messages, 41u);
  EXPECT_EQ(pack->context_note->dropped_messages, report.dropped_messages);
  // The note goes in front as a system message, ahead of the protected first request, so kept
  // history starts at index 1.
  EXPECT_EQ(pack->messages.front(), model::Message::system(note));
  EXPECT_EQ(*pack->messages[1].content, "the first request");  // the first user message is protected
  // 41 source messages less the dropped ones, plus one for the note. The note is not a session
  // message and so is missing from the source count, although its tokens are in the kept total.
  EXPECT_EQ(pack->messages.size(), 41u - report.dropped_messages + 1);
  EXPECT_EQ(report.kept_tokens, estimate_tokens(pack->messages));
  // Unchecked, the note stays even when it pushes the pack over; the trimmed list itself fits.
  EXPECT_LE(estimate_tokens(std::span(pack->messages).subspan(1)), 2000u);

  // Without active tasks the sentence about them is left out whole, with no empty list in its
  // place.
  Fixture idle;
  idle.add(model::Message::user("first"));
  for (int i = 0; i < 20; ++i) idle.add(model::Message::user(std::string(300, 'u')));
  auto plain = TieredContextManager(settings("T32k", 1000)).build_pack_unchecked(*idle.session);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->context_note->text, "Context compacted: " + std::to_string(plain->report->dropped_messages) +
                                           " older messages omitted. Recent work remains authoritative.");
}

TEST(TrimmedPack, OverBudgetIsReturnedUncheckedAndRefusedForARequest) {
  Fixture f;
  f.add(model::Message::user(std::string(6000, 'x')));  // the protected first request: 2008 tokens
  auto unchecked = TieredContextManager(settings("T32k", 1000)).build_pack_unchecked(*f.session);
  ASSERT_TRUE(unchecked);
  // 6000 characters at three to a token make 2000, plus 8 for the message itself.
  EXPECT_EQ(unchecked->report->kept_tokens, 2008u);
  // The only message is protected, so nothing was dropped and there is nothing for a note to
  // report, even though the pack is over budget.
  EXPECT_FALSE(unchecked->context_note);
  // The same history through the request path becomes an error instead of an oversized pack. The
  // shortfall in the text is 2008 - 1000 = 1008.
  auto refused = f.pack(settings("T32k", 1000), pack_request(100, 100));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "config: context history requires 2008 tokens but provider request budget is 1000; what it must keep "
            "(the first prompt, the newest exchange) needs 1008 tokens more: set context_window_tokens in the "
            "provider profile in config.toml that much higher where the server's context allows, or start a new "
            "session");
}

TEST(TrimmedPack, OversizedNewestExchangeIsCutToTheLargestCapThatFits) {
  Fixture f;
  f.add(model::Message::user("inspect"));
  f.add(testing::assistant_calls({"r1"}));
  f.add(model::Message::tool("r1", "read_file", std::string(8000, 'x')));
  TieredContextSettings s = settings("T32k", 1000);
  // With the configured cap off, the cut seen below has to come from fitting the newest exchange
  // to the budget. A call and its result must travel together, so the result is shortened instead
  // of dropped.
  s.tool_result_cap_enabled = false;
  auto pack = f.pack(s, pack_request(10, 10));
  ASSERT_TRUE(pack) << pack.error().to_string();
  ASSERT_EQ(pack->messages.size(), 3u);
  const std::string& cut = *pack->messages[2].content;
  EXPECT_NE(cut.find("... [truncated "), std::string::npos);
  EXPECT_LE(estimate_tokens(pack->messages), 1000u);
  // One more character would not fit: the cap is the largest.
  const std::size_t marker = cut.find("\n... [truncated ");
  // Recovers the cap that was chosen. The marker's position is the length of the head; what
  // follows the last "...\n", four characters long, is the tail. The content is all single-byte
  // letters, so sizes in bytes equal characters.
  const std::size_t kept = marker + (cut.size() - cut.rfind("...\n") - 4);
  // Starts again from the uncut session messages, because cutting the already shortened text would
  // count its marker as content.
  auto one_more = f.session->snapshot_model_context_messages();
  one_more[2] = truncate_middle(one_more[2], static_cast<std::uint32_t>(kept + 1));
  EXPECT_GT(estimate_tokens(one_more), 1000u);

  TieredContextSettings tiny = settings("T32k", 20);
  tiny.tool_result_cap_enabled = false;
  auto impossible = f.pack(tiny, pack_request(10, 10));  // budget 20: not even the request fits
  ASSERT_FALSE(impossible);
  EXPECT_EQ(impossible.error().to_string(), "config: newest tool exchange cannot fit the provider request budget");
}

// ---- the epoch pack ----

TEST(EpochPack, ManifestDigestIsTheSha256OfItsKeysInOrder) {
  // Sets the fields that depend on the request or the settings; the other values in the expected
  // text come from the manifest's defaults. A changed default therefore changes the digest, and
  // existing checkpoints then stop matching.
  EpochStrategyManifest manifest;
  manifest.nominal_request_budget_tokens = 104857;
  manifest.replacement_target_tokens = 40960;
  manifest.recency_n = 6;
  manifest.tool_result_cap_enabled = true;
  manifest.tool_result_cap_chars = 12000;
  manifest.strategy_environment_digest = "env";
  // Written out by hand, not produced by a serializer, because key order and spacing are part of
  // what is hashed. Adding, renaming or moving a key gives another digest for the same settings.
  const std::string text =
      R"({"schema_version":1,"strategy_id":"custom-append-only-epoch-v11","nominal_request_budget_tokens":104857,)"
      R"("replacement_target_tokens":40960,"checkpoint_reserve_tokens":4096,"recent_user_intent_budget_tokens":20000,)"
      R"("message_cap_trigger":3800,"message_replacement_target":256,"recency_n":6,"tool_result_cap_enabled":true,)"
      R"("tool_result_cap_chars":12000,"strategy_environment_digest":"env"})";
  EXPECT_EQ(epoch_strategy_digest(manifest), util::sha256_hex(text));

  Fixture f;
  f.add(model::Message::user("hi"));
  auto pack = f.pack(settings("T128k"), pack_request(3000, 6144));
  ASSERT_TRUE(pack);
  // The real pack must arrive at the same manifest from T128k settings: a budget of 104857, the
  // default target of 40960 and the request's own environment digest.
  manifest.strategy_environment_digest = "env-digest";
  EXPECT_EQ(pack->report->strategy_digest, *epoch_strategy_digest(manifest));
  EXPECT_TRUE(pack->report->strategy_digest_bound);
  EXPECT_EQ(pack->report->decision->estimator_digest, pack->report->strategy_digest);
  // Before any checkpoint the strategy digest stands in as the epoch's prefix identity. After a
  // rollover the checkpoint id takes that place.
  EXPECT_EQ(pack->report->decision->epoch_prefix_digest, pack->report->strategy_digest);  // no checkpoint yet
}

TEST(EpochPack, ReplacementTargetDefaultsAndLimits) {
  // A target of 0 asks for the default. Budgets of 104857 and 65536 both get 40960, while 60000
  // gets two fifths of itself, 24000. An explicit 5000 is returned as given.
  EXPECT_EQ(epoch_replacement_target(0, 104857), 40960u);
  EXPECT_EQ(epoch_replacement_target(0, 65536), 40960u);
  EXPECT_EQ(epoch_replacement_target(0, 60000), 24000u);
  EXPECT_EQ(epoch_replacement_target(5000, 60000), 5000u);

  Fixture f;
  f.add(model::Message::user("hi"));
  TieredContextSettings s = settings("T128k");
  // The target has to be strictly larger than the reserve of 4096 kept for the checkpoint; an
  // equal value would leave nothing for retained messages. 4097 is the smallest that passes.
  s.epoch_replacement_target_tokens = 4096;
  auto reserve = f.pack(s, pack_request(3000, 6144));
  ASSERT_FALSE(reserve);
  EXPECT_EQ(reserve.error().to_string(),
            "config: context epoch replacement target 4096 must exceed checkpoint reserve 4096");
  s.epoch_replacement_target_tokens = 4097;
  EXPECT_TRUE(f.pack(s, pack_request(3000, 6144)));
  // The upper limit is the effective request budget, 104857 here, and not the window of 131072.
  s.epoch_replacement_target_tokens = 110000;
  auto over = f.pack(s, pack_request(3000, 6144));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "config: context epoch replacement target 110000 exceeds effective request budget 104857");
}

TEST(EpochPack, RequestsInOneEpochShareTheirPrefix) {
  Fixture f;
  f.add(model::Message::user("first"));
  f.add(model::Message::assistant("one", {}));
  auto a = f.pack(settings("T128k"), pack_request(3000, 6144));
  f.add(model::Message::user("second"));
  auto b = f.pack(settings("T128k"), pack_request(3000, 6144));
  ASSERT_TRUE(a && b);
  ASSERT_EQ(b->messages.size(), a->messages.size() + 1);
  // The earlier request is an exact prefix of the later one. Any rewriting of old messages inside
  // an epoch, even one that saves tokens, would break this.
  EXPECT_TRUE(std::equal(a->messages.begin(), a->messages.end(), b->messages.begin()));
  const auto& d = *b->report->decision;
  EXPECT_EQ(d.estimator_id, "mirvak-char-estimator-v1");
  // The full input is the request overhead plus the messages, so it can be larger than the
  // report's kept tokens.
  EXPECT_EQ(d.full_input_tokens, 3000 + estimate_tokens(b->messages));
  // The hard limit is the window less the output reservation, 124928, and not the nominal budget
  // of 104857. Headroom is measured against this figure.
  EXPECT_EQ(d.full_input_hard_tokens, 131072u - 6144u);
  EXPECT_EQ(d.full_input_headroom_tokens, d.full_input_hard_tokens - d.full_input_tokens);
  EXPECT_EQ(d.context_epoch, 0u);
  EXPECT_EQ(d.context_history_message_count, 3u);
  EXPECT_EQ(d.epoch_replacement_target_tokens, 40960u);
  EXPECT_EQ(d.request_id, "request-1");
  EXPECT_TRUE(d.history_complete);
  EXPECT_FALSE(d.epoch_checkpoint_required);
  EXPECT_FALSE(d.context_checkpoint);
  EXPECT_EQ(b->report->dropped_messages, 0u);
  EXPECT_FALSE(b->context_note);
}

TEST(EpochPack, RecordedProviderUsageEstimatesTheAppendedDeltaOnly) {
  Fixture f;
  f.add(model::Message::user("first"));
  // The id of the last message the provider's count will cover. Messages after it form the delta
  // that is estimated locally.
  const std::string anchor = f.add(model::Message::assistant("one", {}));
  auto a = f.pack(settings("T128k"), pack_request(3000, 6144));
  ASSERT_TRUE(a);
  const auto& first = *a->report->decision;
  // The usage counts 50000 input tokens, 2900 of them overhead at that time. It is tied to the
  // first pack by its projection digest, epoch and prefix digest, which have to agree with the
  // session before the count is used.
  model::meta::ProviderContextUsage usage{"request-1",
                                          "response-1",
                                          1,
                                          anchor,
                                          first.projection_digest,
                                          50000,
                                          2900,
                                          first.context_epoch,
                                          first.epoch_prefix_digest,
                                          0};
  // Published like a message, so that the session learns of the usage through its subscription and
  // not by a direct call.
  ASSERT_TRUE(publish_meta(f.writes, model::JournalMetaFull(usage), std::nullopt));
  const model::Message appended = model::Message::user("and now this");
  f.add(appended);
  auto b = f.pack(settings("T128k"), pack_request(3000, 6144));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->report->decision->estimator_id, "provider-usage-plus-local-delta-v1");
  // The old overhead is taken out and the current one put in: 50000 - 2900 + 3000 = 50100, plus
  // the estimate of the one message after the anchor.
  EXPECT_EQ(b->report->decision->full_input_tokens, 50000u - 2900u + 3000u + estimate_message_tokens(appended));

  // A usage that no longer describes the prefix (another window digest) is not trusted.
  usage.window_digest = std::string(64, 'f');
  usage.history_anchor_message_id = f.add(model::Message::assistant("two", {}));
  ASSERT_TRUE(publish_meta(f.writes, model::JournalMetaFull(usage), std::nullopt));
  auto c = f.pack(settings("T128k"), pack_request(3000, 6144));
  ASSERT_TRUE(c);
  // The pack goes back to estimating the whole input. The earlier usage, which did match, is not
  // picked up again once a newer one has been recorded.
  EXPECT_EQ(c->report->decision->estimator_id, "mirvak-char-estimator-v1");
}

TEST(EpochPack, AnEpochOf3800MessagesRollsOverEvenWhenItFits) {
  Fixture f;
  // Stops one message below the trigger of 3800. At roughly 9 tokens each the messages come to
  // about 34000, far under the budget of 104857, so the message count is the sole cause of the
  // rollover that follows.
  for (int i = 0; i < 3799; ++i) f.add(model::Message::user("m"));
  auto kept = f.pack(settings("T128k"), pack_request(3000, 6144));
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->report->decision->epoch_checkpoint_required);
  f.add(model::Message::user("m"));
  auto rolled = f.pack(settings("T128k"), pack_request(3000, 6144));
  ASSERT_TRUE(rolled) << rolled.error().to_string();
  const auto& d = *rolled->report->decision;
  EXPECT_TRUE(d.epoch_checkpoint_required);
  ASSERT_TRUE(d.context_checkpoint);
  EXPECT_EQ(d.context_checkpoint->epoch, 1u);
  EXPECT_EQ(d.context_epoch, 1u);
  // From here the checkpoint id identifies the epoch's prefix, in place of the strategy digest.
  EXPECT_EQ(d.epoch_prefix_digest, d.context_checkpoint->checkpoint_id);
  // 256 retained messages would make an audit projection over its size limit, which could never
  // be journaled: the newest that fit are kept instead, and the checkpoint can be made durable.
  const std::size_t retained = d.context_checkpoint->replacement_message_ids.size();
  EXPECT_LT(retained, 256u);
  EXPECT_GT(retained, 100u);
  // Retention works from the newest message backwards, so the last retained id is the session's
  // latest message.
  EXPECT_EQ(d.context_checkpoint->replacement_message_ids.back(), f.session->latest_context_message_id());
  // The extra message is the checkpoint's own, which is not counted among the retained ones.
  EXPECT_EQ(rolled->messages.size(), retained + 1);
  EXPECT_EQ(rolled->report->dropped_messages, 3800u - retained);
  // Building the pack just proposes a checkpoint. This call journals it together with its audit,
  // and the session's projection has to validate afterwards.
  EXPECT_TRUE(publish_context_epoch_checkpoint(f.writes, *f.session, d, "", {}, rolled->messages));
  EXPECT_EQ(f.session->validate_context_projection(), std::nullopt);
}

TEST(EpochPack, TruncatedHistoryWithoutACheckpointIsRefused) {
  Fixture f;
  f.add(model::Message::user("hi"));
  // Marks the history as damaged by hand. The reason given here is repeated in the refusal, so the
  // cause reaches the user, and no pack is made from an incomplete history.
  f.session->record_integrity_failure("lost entries");
  auto failed = f.pack(settings("T128k"), pack_request(3000, 6144));
  ASSERT_FALSE(failed);  // the projection check reports the kept failure first
  EXPECT_EQ(failed.error().to_string(), "config: context history integrity failure requires recovery: lost entries");
}

// ---- rollover through the request assembly ----

/// One prompt, a huge answer that cannot stay, and a follow-up: the next request rolls over.
struct EpochRig {
  testing::TurnRig rig;
  // The session allows the resumed-session message count and is owned through a shared pointer,
  // since the subscriber and the call both hold on to it.
  std::shared_ptr<Session> session = testing::new_session(kResumedSessionMaxMessages);
  std::string goal_id, huge_id, follow_id;

  // The manager is swapped and the session subscribed before the three messages go in. The answer
  // of 400000 characters costs about 133000 tokens, above the T128k budget of 104857, so the
  // history cannot be sent as it stands. The script needs one attempt for each call a test makes.
  explicit EpochRig(std::vector<testing::ScriptedAttempt> script, TieredContextSettings s = settings("T128k"))
      : rig(std::move(script)) {
    rig.context.context_manager = std::make_shared<TieredContextManager>(std::move(s));
    register_session_subscriber(rig.context.write_context(), session);
    goal_id = add(model::Message::user("Build the parser"));
    huge_id = add(model::Message::assistant(std::string(400000, 'z'), {}));
    follow_id = add(model::Message::user("Now add tests"));
  }
  // Goes through the rig's own write context, so these messages occupy the first entries of the
  // journal that the tests index into.
  std::string add(const model::Message& m) {
    auto id = publish_message(rig.context.write_context(), m, std::nullopt);
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  // Makes one model request without the surrounding turn loop, on an event loop of its own. The
  // answer is returned but not journaled, so a test that wants it in the history must add it
  // itself.
  LlmCallResult call_once() {
    boost::asio::io_context io;
    return test_support::run_bounded(io, call_llm(rig.context, session, model::ToolRegistry{}, 1));
  }
};

TEST(EpochRollover, CheckpointAndAuditAreDurableBeforeTheRequestThatUsesThem) {
  EpochRig e({testing::answer("ok"), testing::answer("ok")});
  auto answer = e.call_once();
  ASSERT_TRUE(answer) << answer.error().error.to_string();

  const auto journal = e.rig.journal();
  ASSERT_GE(journal.size(), 5u);
  // Entries 0 to 2 are the three messages from the constructor. The epoch commit and then its
  // audit follow, in that order.
  EXPECT_EQ(journal[3], "epoch_committed");
  EXPECT_EQ(journal[4], "context_checkpoint_audited");
  EXPECT_EQ(e.session->validate_context_projection(), std::nullopt);

  const auto budget = e.rig.store->of<model::events::ContextBudgetUpdated>();
  ASSERT_EQ(budget.size(), 1u);
  ASSERT_TRUE(budget[0].decision && budget[0].decision->context_checkpoint);
  const model::ContextCheckpoint& checkpoint = *budget[0].decision->context_checkpoint;
  EXPECT_EQ(e.session->latest_context_checkpoint_id(), checkpoint.checkpoint_id);
  EXPECT_TRUE(e.session->has_checkpoint_audit(checkpoint.checkpoint_txn_id));
  EXPECT_EQ(budget[0].strategy_id, "custom-append-only-epoch-v11");
  // The huge answer is the one message dropped.
  EXPECT_EQ(budget[0].dropped_messages, 1u);

  // The first request is a goal message that is also retained: both references stand.
  EXPECT_EQ(checkpoint.epoch, 1u);
  // The source is the newest message the checkpoint covers, so messages added later belong to the
  // new epoch's tail.
  EXPECT_EQ(checkpoint.source_message_id, e.follow_id);
  EXPECT_EQ(checkpoint.replacement_message_ids, (std::vector<std::string>{e.goal_id, e.follow_id}));
  EXPECT_EQ(checkpoint.goal_message_id, e.goal_id);
  ASSERT_TRUE(checkpoint.semantic_state);
  EXPECT_EQ(checkpoint.semantic_state->goal, "Build the parser");
  // With no tasks and no semantic events to draw on, progress and next action fall back to fixed
  // sentences. The count of 3 is the history before the drop, not the two messages retained.
  EXPECT_EQ(checkpoint.semantic_state->current_progress,
            (std::vector<std::string>{"Context epoch 1 captures 3 durable messages."}));
  EXPECT_EQ(checkpoint.semantic_state->next_actions,
            (std::vector<std::string>{"Continue from the latest retained complete exchange."}));

  // What was sent: the system prompt, the retained messages, then the checkpoint message.
  ASSERT_EQ(e.rig.provider->requests.size(), 1u);
  const std::vector<model::Message> sent = e.rig.provider->requests[0].messages;
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(*sent[1].content, "Build the parser");
  EXPECT_EQ(*sent[2].content, "Now add tests");
  EXPECT_EQ(sent[3].role, "assistant");
  // The sent text must be what rendering the checkpoint again yields, because later requests and
  // resumed sessions rebuild it from the checkpoint record.
  EXPECT_EQ(*sent[3].content, *render_checkpoint_capsule(checkpoint));
  EXPECT_NE(sent[3].content->find("Resume capsule:\nGoal: Build the parser\nCurrent progress: Context epoch 1 "
                                  "captures 3 durable messages.\nOpen failures: none reported\nNext action: "
                                  "Continue from the latest retained complete exchange.\n"),
            std::string::npos);

  // The next request of the epoch extends that prefix and commits nothing new.
  e.add(model::Message::assistant("ok", {}));
  e.add(model::Message::user("continue"));
  auto second = e.call_once();
  ASSERT_TRUE(second) << second.error().error.to_string();
  ASSERT_EQ(e.rig.provider->requests.size(), 2u);
  const auto& next = e.rig.provider->requests[1].messages;
  // The second request adds the answer and the follow-up after the capsule. The capsule keeps its
  // place in the middle and is not moved to the end.
  ASSERT_EQ(next.size(), sent.size() + 2);
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), next.begin()));
  EXPECT_EQ(e.rig.journal().size(), journal.size() + 2);  // only the two new messages
  const auto later = e.rig.store->of<model::events::ContextBudgetUpdated>();
  EXPECT_EQ(later.back().decision->context_epoch, 1u);
  EXPECT_EQ(later.back().decision->epoch_prefix_digest, checkpoint.checkpoint_id);
  EXPECT_FALSE(later.back().decision->epoch_checkpoint_required);

  // A session rebuilt from the journal reads the same epoch back and sends the same request.
  auto resumed = testing::new_session(kResumedSessionMaxMessages, true);
  // Replays each journal entry into an empty session, in the order written: messages, commit,
  // audit, then the two later messages. No state is copied from the live session.
  for (const auto& entry : e.rig.wal->entries()) testing::apply(*resumed, entry);
  EXPECT_EQ(resumed->validate_context_projection(), std::nullopt);
  EXPECT_EQ(resumed->latest_context_checkpoint_id(), checkpoint.checkpoint_id);
  // A separate rig has its own provider and an empty WAL, so whatever the resumed session causes
  // to be sent or written shows up alone.
  testing::TurnRig again({testing::answer("ok")});
  again.context.context_manager = e.rig.context.context_manager;
  boost::asio::io_context io;
  auto third = test_support::run_bounded(io, call_llm(again.context, resumed, model::ToolRegistry{}, 1));
  ASSERT_TRUE(third) << third.error().error.to_string();
  EXPECT_EQ(again.provider->requests.at(0).messages, next);
  // The epoch was restored from the journal, so the resumed request has no checkpoint to commit.
  EXPECT_TRUE(again.wal->entries().empty());
}

TEST(EpochRollover, AJournalFailureSendsNothing) {
  EpochRig e({testing::answer("ok")});
  // Set after the rig is built, because its constructor publishes three messages that must reach
  // the journal. The checkpoint write is then the first to fail.
  e.rig.wal->failure = ports::WalError::io("disk full");
  auto failed = e.call_once();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.detail(), "persist context epoch checkpoint");
  EXPECT_TRUE(e.rig.provider->requests.empty());
  // The session has not moved to the new epoch either. Otherwise it would rely in memory on a
  // checkpoint that a resumed session could not find.
  EXPECT_EQ(e.session->latest_context_checkpoint_id(), std::nullopt);
}

TEST(EpochRollover, ACheckpointOfAnotherManifestOrCapabilityIsNotSilentlyRebased) {
  EpochRig e({testing::answer("ok")});
  ASSERT_TRUE(e.call_once());
  // Copies the decision out, since the list of events it sits in is a temporary.
  const auto decision = *e.rig.store->of<model::events::ContextBudgetUpdated>().at(0).decision;
  // Rebuilds by hand the request that the model call made, with the same prompt and no tool
  // definitions. The environment digest and the capability digest must equal the checkpoint's for
  // the control case to pass.
  ContextPackRequest r = pack_request(estimate_request_overhead("You are a test.", {}), 6144);
  r.strategy_environment_digest = *strategy_environment_digest("You are a test.", {});
  r.capability_snapshot_digest = decision.context_checkpoint->capability_snapshot_digest;
  auto same = TieredContextManager(settings("T128k")).build_pack_for_request(*e.session, EngineContext{}, r);
  // The control: unchanged settings and digests continue epoch 1. The two refusals below then come
  // from the single value each one changes.
  ASSERT_TRUE(same) << same.error().to_string();
  EXPECT_EQ(same->report->decision->context_epoch, 1u);

  TieredContextSettings other_cap = settings("T128k");
  // The cap is part of the manifest, so a setting that looks like mere trimming makes the existing
  // checkpoint unusable. The pack is refused, not rebuilt under the new rules.
  other_cap.tool_result_cap_chars = 8000;  // another manifest, another digest
  auto mismatch = TieredContextManager(other_cap).build_pack_for_request(*e.session, EngineContext{}, r);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().to_string(), "config: context checkpoint strategy mismatch requires an explicit rebase");

  // The settings are back to the original ones, so the strategy matches and the capability digest
  // alone causes the refusal.
  r.capability_snapshot_digest = "another-capability-snapshot";
  auto capability = TieredContextManager(settings("T128k")).build_pack_for_request(*e.session, EngineContext{}, r);
  ASSERT_FALSE(capability);
  EXPECT_EQ(capability.error().to_string(),
            "config: context checkpoint capability snapshot mismatch requires an explicit rebase");
}

TEST(EpochRollover, AuditRefusesATaskWhoseStatusChangedSinceTheCheckpoint) {
  EpochRig e({testing::answer("ok")});
  // The task goes in after the messages but before the call, in time to be captured by the
  // checkpoint that the call creates.
  e.session->with_task_store([](TaskStore& store) {
    store.tasks.push_back({"t-1", "Fix login", "in_progress", {}, {}, "", ""});
  });
  ASSERT_TRUE(e.call_once());
  const model::ContextCheckpoint checkpoint =
      *e.rig.store->of<model::events::ContextBudgetUpdated>().at(0).decision->context_checkpoint;
  // Each reference joins the task id and its status at the time of the checkpoint, which is what
  // the audit later compares with the store.
  EXPECT_EQ(checkpoint.progress_task_ids, (std::vector<std::string>{"t-1:in_progress"}));
  // An active task replaces the fixed progress and next-action sentences.
  EXPECT_EQ(checkpoint.semantic_state->current_progress, (std::vector<std::string>{"Task t-1 in_progress: Fix login"}));
  EXPECT_EQ(checkpoint.semantic_state->next_actions, (std::vector<std::string>{"t-1: Fix login"}));
  EXPECT_TRUE(e.session->build_checkpoint_audit_projection(checkpoint, "You are a test.", {}, {}));
  // The store now holds t-1 as completed, so "t-1:in_progress" matches no task. The audit refuses,
  // although a task with that id still exists.
  e.session->with_task_store([](TaskStore& store) { store.tasks[0].status = "completed"; });
  auto refused = e.session->build_checkpoint_audit_projection(checkpoint, "You are a test.", {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "context checkpoint audit task source is absent");
}

}  // namespace
}  // namespace mirvak::kernel::engine

namespace mirvak::kernel::engine {
namespace {

// Makes a semantic event ready for registration. The seal comes last because it has to cover the
// fields set before it; changing the event afterwards would require sealing it again.
model::SemanticMemoryEvent sealed_event(std::string id, model::SemanticSource source,
                                        model::SemanticAuthority authority, model::SemanticMemoryEventKind kind) {
  model::SemanticMemoryEvent event;
  event.event_id = std::move(id);
  event.source = source;
  event.authority = authority;
  event.kind = std::move(kind);
  EXPECT_TRUE(model::SemanticMemoryEvent::seal(event));
  return event;
}

// Facts recorded by the user are carried into a checkpoint as references to their events, with
// their text in the semantic state. A model's narrative can be registered with the session but
// gains no reference, and the audit refuses a checkpoint that has been given one.
TEST(EpochRollover, SemanticFactsBecomeTypedReferencesAndNarrativesNever) {
  EpochRig e({testing::answer("ok")});
  using model::SemanticAuthority;
  using model::SemanticSource;
  const auto decision = sealed_event("decision-1", SemanticSource::User, SemanticAuthority::User,
                                     model::DecisionRecorded{"d-1", "Use a recursive descent parser", {}});
  const auto next = sealed_event("next-1", SemanticSource::User, SemanticAuthority::User,
                                 model::NextActionRecorded{"a-1", "Write the lexer", {}});
  const auto narrative = sealed_event("narrative-1", SemanticSource::Model, SemanticAuthority::ModelNarrative,
                                      model::ModelNarrative{"I think it went well", {}});
  for (const auto& event : {decision, next, narrative}) ASSERT_TRUE(e.session->register_semantic_memory_event(event));

  auto pack = TieredContextManager(settings("T128k"))
                  .build_pack_for_request(*e.session, EngineContext{}, pack_request(100, 6144));
  ASSERT_TRUE(pack) << pack.error().to_string();
  // A mutable copy, so that the last part of the test can alter the checkpoint without touching
  // the pack.
  model::ContextCheckpoint checkpoint = *pack->report->decision->context_checkpoint;
  EXPECT_EQ(checkpoint.key_decision_refs, (std::vector<std::string>{"decision-1"}));
  EXPECT_EQ(checkpoint.next_actions, (std::vector<std::string>{"next-1"}));
  // Holds the decision and the next action in registration order. The narrative, although
  // registered too, is missing.
  EXPECT_EQ(checkpoint.semantic_event_refs,
            (std::vector<model::SemanticEventRef>{model::SemanticMemoryEvent::reference(decision),
                                                  model::SemanticMemoryEvent::reference(next)}));
  EXPECT_EQ(checkpoint.semantic_state->key_decisions, (std::vector<std::string>{"Use a recursive descent parser"}));
  // The recorded action, prefixed with its own id, takes the place of the fixed "Continue from"
  // sentence. The reference above uses the event id next-1, and the text uses the action id a-1.
  EXPECT_EQ(checkpoint.semantic_state->next_actions, (std::vector<std::string>{"a-1: Write the lexer"}));
  auto audit = e.session->build_checkpoint_audit_projection(checkpoint, "You are a test.", {}, pack->messages);
  ASSERT_TRUE(audit) << audit.error();
  EXPECT_EQ(audit->source_epoch, 1u);
  // The audit's target is the epoch after its source.
  EXPECT_EQ(audit->target_epoch, 2u);
  EXPECT_EQ(audit->narrative_disposition.status, model::CheckpointNarrativeStatus::DigestOnly);

  checkpoint.semantic_event_refs.push_back(model::SemanticMemoryEvent::reference(narrative));
  // Sealed again after the change, so that the refusal is about the narrative's kind and not about
  // a seal that no longer fits the contents.
  ASSERT_TRUE(model::ContextCheckpoint::seal(checkpoint));
  auto refused = e.session->build_checkpoint_audit_projection(checkpoint, "You are a test.", {}, pack->messages);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "checkpoint audit semantic event kind is unavailable");
}

}  // namespace
}  // namespace mirvak::kernel::engine
