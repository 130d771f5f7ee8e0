// Request assembly: the window check at its edge and the system message.
#include "kernel/engine/turn/loop_llm.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/engine/context/token_estimate.hpp"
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

}  // namespace
}  // namespace mirvak::kernel::engine
