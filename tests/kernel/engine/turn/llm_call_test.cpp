// Request assembly: the window check at its edge and the system message.
#include "kernel/engine/turn/loop_llm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <map>

#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/util/sha256.hpp"
#include "support/bounded_run.hpp"
#include "kernel/engine/turn/turn_fixture.hpp"

namespace mirvak::kernel::engine {
namespace {

LlmCallResult call(testing::TurnRig& rig, std::shared_ptr<Session> session) {
  boost::asio::io_context io;
  return test_support::run_bounded(io, call_llm(rig.context, session, model::ToolRegistry{}, 0));
}

std::shared_ptr<Session> session_with_user(testing::TurnRig& rig, const std::string& text) {
  auto session = testing::new_session();
  register_session_subscriber(rig.context.write_context(), session);
  auto published = publish_message(rig.context.write_context(), model::Message::user(text), std::nullopt);
  EXPECT_TRUE(published);
  return session;
}

TEST(CallLlm, WindowThatExactlyFitsIsSentAndOneTokenLessIsRefused) {
  testing::TurnRig probe({});
  auto session = session_with_user(probe, "hello window");
  const std::vector<model::Message> packed = session->snapshot_model_context_messages();
  const std::uint64_t needed = estimate_tokens(packed) + estimate_request_overhead("You are a test.", {}) + 6144;

  testing::TurnRig fits({testing::answer("ok")});
  fits.provider->limits.context_window_tokens = static_cast<std::uint32_t>(needed);
  auto ok = call(fits, session_with_user(fits, "hello window"));
  ASSERT_TRUE(ok) << ok.error().error.to_string();

  testing::TurnRig tight({testing::answer("ok")});
  tight.provider->limits.context_window_tokens = static_cast<std::uint32_t>(needed - 1);
  auto refused = call(tight, session_with_user(tight, "hello window"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error.kind(), ports::LlmError::Kind::Internal);
  EXPECT_EQ(refused.error().error.detail(), "provider context window " + std::to_string(needed - 1) + " cannot fit " +
                                                std::to_string(estimate_tokens(packed)) + " history, " +
                                                std::to_string(estimate_request_overhead("You are a test.", {})) +
                                                " overhead, and 6144 reserved output tokens");
  EXPECT_TRUE(tight.provider->requests.empty());  // nothing was sent
}

TEST(CallLlm, BlankSystemPromptAddsNoSystemMessageAndCancelledTokenFailsAtOnce) {
  testing::TurnRig rig({testing::answer("ok")});
  rig.context.system_prompt.clear();
  auto answer = call(rig, session_with_user(rig, "hi"));
  ASSERT_TRUE(answer);
  ASSERT_EQ(rig.provider->requests.size(), 1u);
  EXPECT_EQ(rig.provider->requests[0].messages.front().role, "user");
  EXPECT_EQ(answer->response.choices[0].message.content, "ok");
  EXPECT_FALSE(answer->hit_output_limit);

  testing::TurnRig cancelled({testing::answer("ok")});
  cancelled.context.cancel.cancel();
  auto failed = call(cancelled, session_with_user(cancelled, "hi"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.kind(), ports::LlmError::Kind::Cancelled);
  EXPECT_TRUE(cancelled.store->events().empty());
}

// What the stored deltas of a run say, in order.
std::vector<std::string> stored_deltas(const testing::TurnRig& rig) {
  std::vector<std::string> out;
  for (const auto& event : rig.store->events()) {
    if (const auto* delta = std::get_if<model::events::AssistantTextDelta>(&event.value())) out.push_back(delta->delta);
  }
  return out;
}

constexpr std::size_t kItemsOfALongAnswer = 150;

testing::ScriptedAttempt long_answer() {
  testing::ScriptedAttempt attempt;
  for (std::size_t i = 0; i < kItemsOfALongAnswer; ++i)
    attempt.items.emplace_back(testing::text_delta("w" + std::to_string(i) + " "));
  attempt.items.emplace_back(testing::finish_delta("stop"));
  return attempt;
}

// Items already at hand are taken without waiting, and give the same answer and the same events as
// items that are awaited; a long run of them still goes through the wait now and then.
TEST(CallLlm, ItemsAtHandGiveTheSameAnswerAndEventsAsAwaitedOnes) {
  testing::TurnRig awaited({long_answer()});
  auto from_awaited = call(awaited, session_with_user(awaited, "hi"));
  ASSERT_TRUE(from_awaited);

  auto at_hand = long_answer();
  at_hand.at_hand = std::make_shared<std::size_t>(0);
  auto taken = at_hand.at_hand;
  testing::TurnRig rig({std::move(at_hand)});
  auto answer = call(rig, session_with_user(rig, "hi"));
  ASSERT_TRUE(answer);

  EXPECT_EQ(answer->response.choices[0].message.content, from_awaited->response.choices[0].message.content);
  EXPECT_EQ(stored_deltas(rig), stored_deltas(awaited));
  EXPECT_EQ(stored_deltas(rig).size(), kItemsOfALongAnswer);
  EXPECT_LT(*taken, kItemsOfALongAnswer + 1) << "no item went through the wait";
  EXPECT_GE(*taken, kItemsOfALongAnswer - kItemsOfALongAnswer / 32);
}

// A token cancelled as an item is taken at hand wins over that item, as it would over an awaited one:
// the attempt ends cancelled and the item is never emitted.
TEST(CallLlm, TokenCancelledAsAnItemIsTakenAtHandWinsOverIt) {
  testing::TurnRig rig({});
  auto attempt = long_answer();
  attempt.at_hand = std::make_shared<std::size_t>(0);
  attempt.cancel_then_hang = rig.context.cancel;
  attempt.cancel_as_taken = 3;
  rig.provider = std::make_shared<testing::ScriptedProvider>(std::vector<testing::ScriptedAttempt>{attempt});
  rig.context.llm = rig.provider;
  auto failed = call(rig, session_with_user(rig, "hi"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error.kind(), ports::LlmError::Kind::Cancelled);
  EXPECT_EQ(stored_deltas(rig), (std::vector<std::string>{"w0 ", "w1 ", "w2 "}));
}

// A cancellation during a wait for the stream ends the attempt as cancelled, after the items that
// came before it, whether the stream is raced against the token or woken by it; a stream that can be
// woken is (and its wait needs no race).
TEST(CallLlm, CancellationDuringAStreamWaitEndsTheAttemptWithOrWithoutAWaker) {
  for (const bool wakeable : {false, true}) {
    SCOPED_TRACE(wakeable ? "woken by the token" : "raced against the token");
    testing::TurnRig rig({});
    testing::ScriptedAttempt attempt;
    for (const char* text : {"a ", "b ", "c "}) attempt.items.emplace_back(testing::text_delta(text));
    attempt.cancel_then_hang = rig.context.cancel;
    if (wakeable) attempt.wakes = std::make_shared<std::atomic<std::size_t>>(0);
    auto wakes = attempt.wakes;
    rig.provider = std::make_shared<testing::ScriptedProvider>(std::vector<testing::ScriptedAttempt>{attempt});
    rig.context.llm = rig.provider;
    auto failed = call(rig, session_with_user(rig, "hi"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error.kind(), ports::LlmError::Kind::Cancelled);
    EXPECT_EQ(stored_deltas(rig), (std::vector<std::string>{"a ", "b ", "c "}));
    if (wakeable) {
      EXPECT_EQ(*wakes, 1u);
    }
  }
}

/// Blobs in memory, with each stat counted (the read-back reads them on threads of its own) and the
/// identity it answers open to change.
struct CountedBlobs final : ports::ContentBlobStore {
  std::map<std::string, ports::ContentBlobRef> refs;
  std::map<std::string, std::string> contents;
  std::atomic<std::size_t> stats = 0;
  std::expected<ports::ContentBlobRef, ports::ContentBlobError> put(std::string_view bytes,
                                                                    std::string_view media_type) override {
    ports::ContentBlobRef ref{util::sha256_hex(bytes), bytes.size(), std::string(media_type)};
    refs[ref.sha256] = ref;
    contents[ref.sha256] = std::string(bytes);
    return ref;
  }
  std::expected<ports::ContentBlobRef, ports::ContentBlobError> stat(std::string_view id) override {
    ++stats;
    const auto it = refs.find(std::string(id));
    if (it == refs.end()) return std::unexpected(ports::ContentBlobError::missing(std::string(id)));
    return it->second;
  }
  std::expected<ports::ContentBlobRange, ports::ContentBlobError> read_range(std::string_view id, std::uint64_t offset,
                                                                             std::uint64_t length) override {
    const auto it = contents.find(std::string(id));
    if (it == contents.end()) return std::unexpected(ports::ContentBlobError::missing(std::string(id)));
    auto bytes = it->second.substr(offset, length);
    return ports::ContentBlobRange{bytes, util::sha256_hex(bytes), offset};
  }
};

// A session holding three projected user texts, two of them the same text (one blob), and an active
// tool recovery projection.
std::shared_ptr<Session> session_with_blobs(testing::TurnRig& rig, const std::shared_ptr<CountedBlobs>& blobs) {
  rig.context.content_blob_store = blobs;
  rig.context.content_projection_policy = ports::ContentProjectionPolicy{16, 4, 4};
  auto session = session_with_user(rig, "hi");
  const auto writes = rig.context.write_context();
  int n = 0;
  for (const std::string& text : {std::string(100, 'a'), std::string(100, 'b'), std::string(100, 'a')}) {
    const std::string source = testing::txn(100 + n++);
    auto projected = project_durable_text(writes, source, "user", text);
    EXPECT_TRUE(projected) << projected.error().to_string();
    EXPECT_TRUE(publish_message_with_txn(writes, model::Message::user(*projected), std::nullopt, source));
  }
  EXPECT_TRUE(publish_meta(writes, model::meta::RecoveryToolProjectionActivated{0, "ep1", {}, 0}, std::nullopt));
  EXPECT_TRUE(session->active_recovery_tool_projection());
  EXPECT_EQ(session->unverified_content_blob_refs().size(), 3u);
  return session;
}

// The durable content a session refers to is read back before the model's profile is asked for and
// before anything is journaled for the request: a blob that does not read back as its reference names
// it fails the call with the check's own text, and nothing of the request is published or sent.
TEST(CallLlm, DurableContentIsReadBackBeforeTheProfileAndThePack) {
  const std::string a = util::sha256_hex(std::string(100, 'a'));
  const std::string b = util::sha256_hex(std::string(100, 'b'));
  struct Case {
    std::string name;
    std::function<void(testing::TurnRig&, CountedBlobs&)> damage;
    std::string text;
    std::size_t still_unverified = 0;  // of the three references (a, b, a): from the one that failed on
  };
  const std::vector<Case> cases = {
      {"a blob the store no longer holds", [&](testing::TurnRig&, CountedBlobs& blobs) { blobs.refs.erase(b); },
       "validate durable content " + b + ": blob is missing: " + b, 2},
      {"a blob stored under another media type",
       [&](testing::TurnRig&, CountedBlobs& blobs) { blobs.refs[a].media_type = "text/html"; },
       "durable content " + a + " identity mismatch", 3},
      {"a blob stored with another length", [&](testing::TurnRig&, CountedBlobs& blobs) { blobs.refs[b].bytes = 99; },
       "durable content " + b + " identity mismatch", 2},
      {"no blob store", [](testing::TurnRig& rig, CountedBlobs&) { rig.context.content_blob_store = nullptr; },
       "durable content references require the configured blob store", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TurnRig rig({testing::answer("ok")});
    auto blobs = std::make_shared<CountedBlobs>();
    auto session = session_with_blobs(rig, blobs);
    c.damage(rig, *blobs);
    const auto journal = rig.journal();
    const auto events = rig.store->events().size();

    auto failed = call(rig, session);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error.kind(), ports::LlmError::Kind::Internal);
    EXPECT_EQ(failed.error().error.detail(), c.text);
    EXPECT_TRUE(failed.error().durable_content);
    EXPECT_EQ(rig.journal(), journal) << "no recovery projection record";
    EXPECT_EQ(rig.store->events().size(), events) << "no profile event";
    EXPECT_TRUE(rig.provider->requests.empty());
    // The references before the failing one are verified; the rest are read again by the next call.
    const auto still = session->unverified_content_blob_refs();
    ASSERT_EQ(still.size(), c.still_unverified);
    EXPECT_EQ(util::sha256_hex(std::string(100, still.size() == 2 ? 'b' : 'a')), still.front().blob_sha256);
    EXPECT_FALSE(session->integrity_failure());
  }

  // Intact, each blob is read once for its references, and a later call reads none.
  testing::TurnRig rig({testing::answer("ok"), testing::answer("again")});
  auto blobs = std::make_shared<CountedBlobs>();
  auto session = session_with_blobs(rig, blobs);
  blobs->stats = 0;  // storing them read them too
  auto answered = call(rig, session);
  ASSERT_TRUE(answered) << answered.error().error.to_string();
  EXPECT_EQ(blobs->stats.load(), 2u);
  EXPECT_TRUE(session->unverified_content_blob_refs().empty());
  ASSERT_TRUE(call(rig, session));
  EXPECT_EQ(blobs->stats.load(), 2u);
}

}  // namespace
}  // namespace mirvak::kernel::engine
