// Calls a stop cut off before they started: which ones a reopened history holds, and the record that
// answers them.
#include "kernel/engine/turn/interrupted_calls.hpp"

#include <gtest/gtest.h>

#include "kernel/engine/session/journal_fixture.hpp"
#include "kernel/engine/context/context_trim.hpp"
#include "kernel/model/tool_execution.hpp"
#include "kernel/engine/session/tool_execution_fixture.hpp"

namespace mirvak::kernel::engine {
namespace {

using model::Message;
using testing::message_entry;
using testing::meta_entry;
using testing::txn;

// Keeps the order of the calls, so comparing with the expected ids checks the order as well as the
// set.
std::vector<std::string> interrupted_ids(const std::vector<model::ToolCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.id);
  return out;
}

TEST(InterruptedCalls, OnlyTheLastCallsWithoutResultOrPreparedExecution) {
  const auto tool = [](std::string id) { return Message::tool(std::move(id), "bash", "ok"); };
  // One fixed execution id is enough because no case prepares more than one execution; the call id
  // says which call it belongs to.
  const auto prepared = [](std::string id) {
    return model::JournalMetaFull(testing::prepared("00000000-0000-4000-8000-0000000000e1", std::move(id)));
  };
  struct Case {
    const char* name;
    std::vector<model::JournalEntryFull> entries;
    std::vector<std::string> interrupted;
  };
  // Each history is given as journal entries in the order they were written. In the prepared case
  // c1 may already have run, so only c2 can be said never to have started; in the last case a user
  // message already follows the calls, so a result added now would come too late.
  const std::vector<Case> cases = {
      {"no call", {message_entry(txn(1), Message::user("go"))}, {}},
      {"every call answered",
       {message_entry(txn(1), Message::user("go")),
        message_entry(txn(2), Message::assistant("", {testing::call("c1")})), message_entry(txn(3), tool("c1"))},
       {}},
      {"a batch cut off before its first call",
       {message_entry(txn(1), Message::user("go")),
        message_entry(txn(2), Message::assistant("", {testing::call("c1"), testing::call("c2")}))},
       {"c1", "c2"}},
      {"a batch cut off after its first call",
       {message_entry(txn(1), Message::user("go")),
        message_entry(txn(2), Message::assistant("", {testing::call("c1"), testing::call("c2")})),
        message_entry(txn(3), tool("c1"))},
       {"c2"}},
      {"a prepared execution keeps its unknown outcome",
       {message_entry(txn(1), Message::user("go")),
        message_entry(txn(2), Message::assistant("", {testing::call("c1"), testing::call("c2")})),
        meta_entry(txn(3), prepared("c1"))},
       {"c2"}},
      {"a message after the calls cannot be mended by results",
       {message_entry(txn(1), Message::user("go")),
        message_entry(txn(2), Message::assistant("", {testing::call("c1")})),
        message_entry(txn(3), Message::user("again"))},
       {}},
  };
  // Every case gets a fresh session, since applied entries build up its state and the cases use
  // the same transaction and call ids again.
  for (const auto& c : cases) {
    auto session = testing::new_session(kResumedSessionMaxMessages, /*resumed=*/true);
    for (const auto& e : c.entries) testing::apply(*session, e);
    EXPECT_EQ(interrupted_ids(calls_interrupted_before_start(*session)), c.interrupted) << c.name;
  }
}

// The answer is a receipt-less terminal the session takes as the call's result: the history is whole
// again and the model reads why nothing ran.
TEST(InterruptedCalls, TheRecordAnswersTheCallAsNotExecuted) {
  // The session is rebuilt as after a reopening: a batch of two calls with neither a result nor a
  // prepared execution, so both are due an answer.
  auto session = testing::new_session(kResumedSessionMaxMessages, /*resumed=*/true);
  testing::apply(*session, message_entry(txn(1), Message::user("go")));
  testing::apply(*session,
                 message_entry(txn(2), Message::assistant("", {testing::call("c1", "bash", R"({"command":"ls"})"),
                                                               testing::call("c2")})));
  // The range is evaluated once, before any record is applied, so c2 is still visited after c1 has
  // been answered.
  for (const auto& interrupted : calls_interrupted_before_start(*session)) {
    const auto record = not_started_record(interrupted, 1'700'000'000);
    const auto& terminal = std::get<model::AssistantToolCalls>(record.payload);
    EXPECT_FALSE(terminal.execution.has_value());
    // The call counts in the statistics although its tool never ran.
    EXPECT_EQ(record.stats_delta->tool_calls, 1u);
    EXPECT_EQ(terminal.ts, 1'700'000'000u);
    // Applying the record is what puts the tool message into the history; the checks after the
    // loop read the session, not the records.
    testing::apply(*session, record);
  }
  EXPECT_EQ(session->integrity_failure(), std::nullopt);
  const auto messages = session->snapshot_model_context_messages();
  EXPECT_TRUE(validate_tool_protocol(messages).has_value());
  // The user message, the assistant message with both calls, then one result for each call in the
  // order of the calls, hence indexes 2 and 3 below.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[2].content, "tool bash not executed: interrupted before it started");
  EXPECT_EQ(messages[3].content, "tool read_file not executed: interrupted before it started");
  // An answered call is no longer reported, so asking again after the repair gives no second
  // record for the same call.
  EXPECT_TRUE(calls_interrupted_before_start(*session).empty());
}

}  // namespace
}  // namespace mirvak::kernel::engine
