// Whole turns over a scripted model: an observation tool that times out leaves the session able to
// go on, and an answer naming an absurd tool-call index ends the turn with a permanent model error.
#include "kernel/engine/turn/loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "support/bounded_run.hpp"
#include "kernel/engine/turn/loop_engine.hpp"
#include "kernel/engine/turn/loop_tools.hpp"
#include "kernel/engine/tool_runtime/clock_ticker.hpp"
#include "kernel/engine/tool_runtime/fakes.hpp"
#include "kernel/engine/turn/turn_fixture.hpp"

namespace mirvak::kernel::engine {
namespace {

namespace asio = boost::asio;
using testing::TurnRig;

/// Runs one turn while the rig's monotonic clock moves one second at a time.
std::expected<TurnOutcome, AgentError> run_turn_with_clock(TurnRig& rig, model::ToolRegistry registry,
                                                           std::string text) {
  // Shared by the turn and the detached ticker. Each holds its own pointer, so the flag stays
  // valid whichever of the two coroutines ends last.
  auto done = std::make_shared<bool>(false);
  // The lambda captures nothing and takes its state as parameters by value: a coroutine keeps its
  // parameters in its own frame, while captures would live in the lambda object.
  auto body = [](EngineContext context, model::ToolRegistry registry, std::string text,
                 std::shared_ptr<async::ManualClock> clock,
                 std::shared_ptr<bool> done) -> asio::awaitable<std::expected<TurnOutcome, AgentError>> {
    auto ex = co_await asio::this_coro::executor;
    // The ticker must be started before the turn is awaited. The manual clock moves only when
    // something advances it, so a turn waiting for a time-out would otherwise wait forever.
    asio::co_spawn(ex, tool_fakes::tick_until_done(clock, done), asio::detached);
    auto session = Session::new_session("session-1", "/work", TaskStore::empty("session-1"), false);
    auto turning = execute_turn(context, session, registry, "You are a test.", std::move(text), 0);
    auto out = co_await std::move(turning);
    *done = true;
    co_return out;
  };
  asio::io_context io;
  auto out =
      test_support::run_bounded(io, body(rig.context, std::move(registry), std::move(text), rig.monotonic, done));
  // The result above waits for the body alone, not for the detached ticker. These polls run what
  // is ready without blocking, so the ticker can see the flag and end before the io context is
  // destroyed.
  for (int i = 0; i < 8; ++i) io.poll();
  return out;
}

TEST(FailedCallTurn, ObservationToolThatTimesOutLeavesTheSessionAbleToContinue) {
  // The first reply asks for a sleep of 100 seconds with a limit of 1 second; on a clock moving by
  // whole seconds the limit is reached long before the sleep ends. The second reply is what the
  // model says after reading the time-out.
  TurnRig rig({testing::ScriptedAttempt{std::nullopt,
                                        {testing::call_delta(0, "c1", "sleeper", R"({"secs":100,"timeout_secs":1})"),
                                         testing::finish_delta("tool_calls")},
                                        std::nullopt},
               testing::answer("Gave up on the slow read.")});
  rig.context.tool_path = std::make_shared<DefaultToolCallPath>(ToolPathSettings{});
  model::ToolRegistry registry;
  // The sleeper waits on the rig's manual clock, the one the ticker moves, so its seconds do not
  // pass in real time.
  registry.register_tool(std::make_shared<tool_fakes::SleeperTool>(rig.monotonic, model::EffectClass::observation));

  auto outcome = run_turn_with_clock(rig, registry, "read slowly");
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  EXPECT_EQ(outcome->termination, TurnTermination::completed);
  EXPECT_EQ(outcome->final_status, model::FinalStatus::Completed);
  // The time-out is counted as a tool error, yet the turn still completes and carries no model
  // error.
  EXPECT_EQ(outcome->stats.tool_errors, 1u);
  EXPECT_FALSE(outcome->model_error);

  // The model was asked again and read the time-out as the call's tool message.
  ASSERT_EQ(rig.provider->requests.size(), 2u);
  const auto& messages = rig.provider->requests[1].messages;
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().role, "tool");
  EXPECT_EQ(messages.back().content, "tool sleeper timed out after 1000ms");
  EXPECT_EQ(rig.store->of<model::events::ToolTimedOut>().size(), 1u);
}

TEST(FailedCallTurn, AbsurdToolCallIndexEndsTheTurnWithAPermanentModelError) {
  // 1024 is the first index refused, as the message below says. The last value is the largest a
  // 32-bit index can hold, where adding one to get a size would wrap to 0.
  for (std::uint32_t index : {1024u, 50'000'000u, 4'294'967'295u}) {
    SCOPED_TRACE(index);
    TurnRig rig({testing::ScriptedAttempt{
        std::nullopt,
        {testing::call_delta(index, "c1", "sleeper", "{}"), testing::finish_delta("tool_calls")},
        std::nullopt}});
    rig.context.tool_path = std::make_shared<DefaultToolCallPath>(ToolPathSettings{});
    model::ToolRegistry registry;
    registry.register_tool(std::make_shared<tool_fakes::SleeperTool>(rig.monotonic));

    auto outcome = run_turn_with_clock(rig, registry, "call");
    // The turn still returns an outcome and not an AgentError: the model's failure is told by the
    // termination, the error count and the model error text.
    ASSERT_TRUE(outcome) << outcome.error().to_string();
    EXPECT_EQ(outcome->termination, TurnTermination::runtime_error);
    EXPECT_EQ(outcome->stats.llm_errors, 1u);
    // The call is refused while the reply is read, so it is never counted as a tool call, although
    // the sleeper is registered.
    EXPECT_EQ(outcome->stats.tool_calls, 0u);
    EXPECT_EQ(outcome->model_error,
              "permanent status 200: malformed reply: tool call index " + std::to_string(index) + " is not below 1024");
    EXPECT_EQ(rig.provider->requests.size(), 1u) << "a malformed reply is not retried";
    // The records carry the summary only, never the detail.
    const auto errors = rig.store->of<model::events::LlmError>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].error.find("malformed"), std::string::npos) << errors[0].error;
  }
}

}  // namespace
}  // namespace mirvak::kernel::engine
