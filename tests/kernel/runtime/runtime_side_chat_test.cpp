// Side chats in the runtime: answered by one tool-less call beside the main conversation, and the
// fixed replies of the side-chat and main-selection commands.
#include "kernel/runtime/runtime_side_chat.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/session/session.hpp"
#include "runtime_fixture.hpp"

namespace mirvak::kernel::runtime {
namespace {

using namespace testing;

// Builds a scripted one-choice answer. Absent content stays absent and an empty call list leaves
// tool_calls unset, so a test can tell missing text, blank text and a tool call apart.
ports::ChatResult reply_with(std::optional<std::string> content, std::vector<model::ToolCall> calls = {}) {
  model::ChatResponse response;
  model::Choice choice;
  choice.message.role = "assistant";
  choice.message.content = std::move(content);
  if (!calls.empty()) choice.message.tool_calls = std::move(calls);
  response.choices.push_back(std::move(choice));
  return response;
}

// Flattens a request to role and text pairs so its order can be compared in one assertion. Missing
// content reads as "", so this view cannot tell it from empty text.
std::vector<std::pair<std::string, std::string>> roles_and_texts(const model::ChatRequest& request) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : request.messages) out.emplace_back(m.role, m.content.value_or(""));
  return out;
}

// Runs one main turn to its end, then opens a side chat, asks three questions and closes it while
// the second is still unanswered. The checks after the run compare the request sent, the main
// history, the stored side chat and the published events.
TEST(RuntimeSideChat, QuestionsAreAnsweredBesideTheMainConversationWithoutTouchingIt) {
  TurnRig rig({engine::testing::answer("main answer")});
  rig.provider->chat_script.push_back(reply_with("You asked for the main answer."));
  // Created here but given to the provider only after the first side answer, so that the opening
  // question is answered without waiting.
  auto gate = std::make_shared<async::AsyncNotify>();
  auto rs = make_runtime(rig);
  auto& handle = rs.handle;
  auto session = rs.session;
  ASSERT_TRUE(handle.send(intent::Prompt{"main question"}));
  std::size_t history_before = 0;
  auto result = run_task(rs, [&]() -> asio::awaitable<void> {
    // No active turn is also the state before the prompt starts, so the request count and the two
    // history entries, question and answer, are needed to show that the main turn has finished.
    auto idle = eventually([&] {
      return rig.provider->requests.size() == 1 && !handle.active_turn() &&
             rig.store->of<model::events::SessionStart>().size() == 1 &&
             session->snapshot_context_history().history.size() >= 2;
    });
    EXPECT_TRUE(co_await std::move(idle));
    // Taken between the main answer and the opening. It serves twice below: as the length the main
    // history must still have, and as the parent_message_count the side chat must have recorded.
    history_before = session->snapshot_context_history().history.size();
    EXPECT_TRUE(handle.send(intent::SideChat{side_chat_intent::Open{std::string("what did I ask?")}}));
    auto answered = eventually([&] { return replies(rig).size() == 1; });
    EXPECT_TRUE(co_await std::move(answered));

    // A second question waits on the gate; a third meanwhile is told to wait; Close drops the answer.
    rig.provider->chat_gate = gate;
    EXPECT_TRUE(handle.send(intent::SideChat{side_chat_intent::Prompt{"second"}}));
    EXPECT_TRUE(handle.send(intent::SideChat{side_chat_intent::Prompt{"third"}}));
    // The second reply awaited here is the refusal of "third", not an answer to "second". Two
    // requests with two replies therefore mean that one call is held and the other question never
    // became a call.
    auto asked = eventually([&] { return rig.provider->chat_requests.size() == 2 && replies(rig).size() == 2; });
    EXPECT_TRUE(co_await std::move(asked));
    // This text must turn up nowhere. If closing did not drop the pending answer, it would show as
    // a fourth reply or a fourth side message.
    rig.provider->chat_script.push_back(reply_with("too late"));
    EXPECT_TRUE(handle.send(intent::SideChat{side_chat_intent::Close{}}));
    auto closed = eventually([&] { return !handle.side_chat_open(); });
    EXPECT_TRUE(co_await std::move(closed));
    // Opened only once the chat is seen closed; earlier, the answer could arrive while the chat
    // was still open and be kept rightly.
    gate->notify();
    // That nothing arrives cannot be awaited as a condition, so the loop gets 50 turns in which a
    // wrongly kept answer could still come through.
    auto settled = test_support::yield_a_few(50);
    co_await std::move(settled);
    EXPECT_TRUE(handle.send(intent::Finish{}));
  });
  ASSERT_TRUE(result) << result.error().to_string();

  EXPECT_EQ(replies(rig), (V{"[side] You asked for the main answer.", "[side] wait for the current answer",
                             "[side] closed; main selected"}));

  // The side call: system prompt, the main history up to the opening, the boundary, its own messages.
  ASSERT_GE(rig.provider->chat_requests.size(), 1u);
  const auto& request = rig.provider->chat_requests[0];
  // The two main messages sit between the system prompt and the boundary, and only the side
  // question follows it, so the model can tell inherited history from the side chat.
  const std::vector<std::pair<std::string, std::string>> expected{{"system", "You are a test."},
                                                                  {"user", "main question"},
                                                                  {"assistant", "main answer"},
                                                                  {"system", std::string(kSideChatBoundary)},
                                                                  {"user", "what did I ask?"}};
  EXPECT_EQ(roles_and_texts(request), expected);
  EXPECT_EQ(request.model, "test-model");
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.tool_choice, "none");
  EXPECT_EQ(request.stream, false);
  EXPECT_EQ(request.max_tokens, 2048u);
  EXPECT_FALSE(request.temperature);

  // The main conversation never saw any of it.
  EXPECT_EQ(session->snapshot_context_history().history.size(), history_before);
  EXPECT_EQ(user_texts(rig), V{"main question"});
  // The provider's request list counts side calls too: three requests less two side calls leaves
  // the one main call.
  EXPECT_EQ(rig.provider->requests.size() - rig.provider->chat_requests.size(), 1u);

  // The closed chat keeps both questions and only the first answer.
  const auto side = session->side_chat_snapshot().value();
  EXPECT_FALSE(side.open);
  // Closing ends the pending request as well, although its answer was never delivered.
  EXPECT_FALSE(side.request_active);
  // Question, answer, second question. The refused "third" is not stored.
  ASSERT_EQ(side.messages.size(), 3u);
  EXPECT_EQ(side.messages[1].content, "You asked for the main answer.");
  EXPECT_EQ(side.messages[2].content, "second");
  EXPECT_EQ(side.parent_message_count, history_before);
  EXPECT_EQ(facts_of<model::SideChatAssistantMessage>(rig).size(), 1u);
  // An answer dropped by closing is not a failure, so no failure fact is written for it.
  EXPECT_TRUE(facts_of<model::SideChatFailed>(rig).empty());

  using Message = model::events::SideChatMessage;
  EXPECT_EQ(rig.store->of<Message>(),
            (std::vector<Message>{{side.side_chat_id, model::SideChatRole::User, "what did I ask?"},
                                  {side.side_chat_id, model::SideChatRole::Assistant, "You asked for the main answer."},
                                  {side.side_chat_id, model::SideChatRole::User, "second"}}));
  EXPECT_EQ(rig.store->of<model::events::SideChatOpened>().size(), 1u);
  EXPECT_EQ(rig.store->of<model::events::SideChatClosed>().size(), 1u);
}

// Each case gets a fresh rig with two scripted replies: the unusable one for the opening question
// and a good one for the question after it.
TEST(RuntimeSideChat, UnusableAnswersAndProviderErrorsAreRecordedAsFailures) {
  struct Case {
    std::string name;
    ports::ChatResult reply;
    std::string error;
    std::optional<std::string> shown;  // what the reply says, when it says more than the record
  };
  // A tool call spoils the answer even when text comes with it, as in "let me look". Blank text,
  // absent text and an empty choice list end in the same error. For the 404 the record keeps just
  // the status, while the reply adds the details and the server's message.
  const std::vector<Case> cases = {
      {"provider error", std::unexpected(ports::LlmError::transient("connection reset")),
       "transient: connection reset"},
      {"provider error with the server's message",
       std::unexpected(ports::LlmError::permanent("sha256=ab bytes=9", 404).with_server_message("no such model")),
       "permanent status 404", "permanent status 404: sha256=ab bytes=9; server message: no such model"},
      {"tool call", reply_with("let me look", {model::ToolCall{"c1", "function", {"read_file", "{}"}}}),
       "side-chat response was empty or attempted a Tool call"},
      {"blank content", reply_with(" \n "), "side-chat response was empty or attempted a Tool call"},
      {"no content", reply_with(std::nullopt), "side-chat response was empty or attempted a Tool call"},
      {"no choice", model::ChatResponse{}, "side-chat response was empty or attempted a Tool call"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TurnRig rig({});
    rig.provider->chat_script.push_back(c.reply);
    rig.provider->chat_script.push_back(reply_with("fine now"));
    auto rs = make_runtime(rig);
    auto& handle = rs.handle;
    ASSERT_TRUE(handle.send(intent::SideChat{side_chat_intent::Open{std::string("question")}}));
    auto result = run_task(rs, [&]() -> asio::awaitable<void> {
      // The failure must be reported before the next question is sent; while a call is pending, a
      // question is answered with "wait for the current answer".
      auto failed = eventually([&] { return replies(rig).size() == 1; });
      EXPECT_TRUE(co_await std::move(failed));
      // The chat stays usable after a failure.
      EXPECT_TRUE(handle.send(intent::SideChat{side_chat_intent::Prompt{"again"}}));
      auto answered = eventually([&] { return replies(rig).size() == 2; });
      EXPECT_TRUE(co_await std::move(answered));
      EXPECT_TRUE(handle.send(intent::Finish{}));
    });
    ASSERT_TRUE(result) << result.error().to_string();
    // Without a shown text the reply repeats the recorded error: the first case gives "[side]
    // failed: transient: connection reset".
    EXPECT_EQ(replies(rig), (V{"[side] failed: " + c.shown.value_or(c.error), "[side] fine now"}));
    const auto failures = facts_of<model::SideChatFailed>(rig);
    ASSERT_EQ(failures.size(), 1u);
    // The fact and the event below both carry the short error, even where the reply said more.
    EXPECT_EQ(failures[0].error, c.error);
    const auto side_chat_id = rs.session->side_chat_snapshot()->side_chat_id;
    EXPECT_EQ(rig.store->of<model::events::SideChatFailed>(),
              (std::vector<model::events::SideChatFailed>{{side_chat_id, c.error}}));
    EXPECT_TRUE(rig.wal->entries().size() > 0);
    EXPECT_TRUE(user_texts(rig).empty());
  }
}

TEST(RuntimeSideChat, CommandRepliesAndRefusalsNeverEndTheSession) {
  TurnRig rig({engine::testing::answer("real answer")});
  RuntimeOptions options;
  // All 25 steps are queued before the task runs, and the default queue refuses a ninth intent.
  options.intent_capacity = 32;
  auto rs = make_runtime(rig, options);
  struct Step {
    RuntimeIntent intent;
    std::optional<std::string> reply;  // none: the command answers nothing
    const char* surface = nullptr;     // a goal or side-chat command: the surface the sink is then shown
  };
  using namespace side_chat_intent;
  // The order matters, because each side-chat step starts from the state the earlier ones left.
  // Selecting main replies only when the side chat was selected, so its repeat is silent, whereas
  // selecting an open side chat replies each time. Closing with nothing open is silent too.
  const std::vector<Step> steps = {
      {intent::Goal{goal_intent::Show{}}, "[goal] none", "main"},
      {intent::Goal{goal_intent::Set{"   ", std::nullopt}}, "[goal] objective must not be empty", "main"},
      {intent::Goal{goal_intent::Set{"x", 0}}, "[goal] goal token budget must be positive", "main"},
      {intent::Goal{goal_intent::Pause{}}, std::nullopt, "main"},
      {intent::Goal{goal_intent::Resume{}}, std::nullopt, "main"},
      {intent::Goal{goal_intent::Clear{}}, std::nullopt, "main"},
      {intent::SideChat{Prompt{"hi"}}, "[side] no selected side chat", "main"},
      // A question queued for the side chat needs it open, selected or not.
      {intent::SideChat{Prompt{"hi", /*whatever_selected=*/true}}, "[side] no selected side chat", "main"},
      {intent::SideChat{SelectSide{}}, "[side] no open side chat", "main"},
      {intent::SideChat{SelectMain{}}, std::nullopt, "main"},
      {intent::SideChat{Close{}}, std::nullopt, "main"},
      {intent::SideChat{Open{std::nullopt}}, "[side] ready", "side"},
      {intent::SideChat{Open{std::string("  ")}}, "[side] ready", "side"},
      {intent::SideChat{Prompt{"   "}}, std::nullopt, "side"},
      {intent::SideChat{SelectMain{}}, "[main] selected", "main"},
      {intent::SideChat{SelectMain{}}, std::nullopt, "main"},
      {intent::SideChat{Prompt{"hi"}}, "[side] no selected side chat", "main"},
      {intent::SideChat{SelectSide{}}, "[side] selected", "side"},
      {intent::SideChat{SelectSide{}}, "[side] selected", "side"},
      {intent::SideChat{Close{}}, "[side] closed; main selected", "main"},
      {intent::SideChat{Close{}}, std::nullopt, "main"},
      {intent::SteerTurn{0, "s1", "   "}, std::nullopt},
      {intent::ApproveToolCall{"c1"}, std::nullopt},
      {intent::Prompt{"real work"}, std::nullopt},
      {intent::Finish{}, std::nullopt},
  };
  V expected;
  V surfaces;
  for (const auto& step : steps) {
    ASSERT_TRUE(rs.handle.send(step.intent));
    // Silent steps add nothing, so an unexpected reply from one of them makes the lists differ.
    if (step.reply) expected.push_back(*step.reply);
    if (step.surface) surfaces.emplace_back(step.surface);
  }
  auto result = run_task(rs);
  ASSERT_TRUE(result) << result.error().to_string();
  // Replies reach the sink as replies, never as the model's answer.
  EXPECT_EQ(replies(rig), expected);
  EXPECT_EQ(rig.sink->assistant, V{"real answer"});
  // Each command has the sink show the surface it left, turn or no turn.
  EXPECT_EQ(rig.sink->surfaces, surfaces);
  EXPECT_EQ(user_texts(rig), V{"real work"});
  // Both attempts to set a goal were refused, and pausing, resuming or clearing without one
  // creates none.
  EXPECT_FALSE(rs.session->goal_snapshot());
  // The second Open found the chat already open and answered "ready" without opening another.
  EXPECT_EQ(rig.store->of<model::events::SideChatOpened>().size(), 1u);
  // The side questions were either blank or sent with no side chat selected, so none reached the
  // model.
  EXPECT_TRUE(rig.provider->chat_requests.empty());
  EXPECT_EQ(rig.store->tags().back(), "session_end");
  EXPECT_FALSE(rs.handle.side_chat_selected());
  EXPECT_FALSE(rs.handle.side_chat_open());
}

}  // namespace
}  // namespace mirvak::kernel::runtime
