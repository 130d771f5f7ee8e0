// The task list the journal tells: finished task calls replayed through the tools' own rules, and the
// stored list settled against it.
#include "kernel/tools/task_replay.hpp"

#include <gtest/gtest.h>

#include "kernel/model/tool_execution.hpp"

namespace mirvak::kernel::tools {
namespace {

using model::TaskItem;
using model::TaskStoreSchema;
using Json = nlohmann::json;

// The expected stamps below are this second plus a record's offset: the update at kReplayT0 + 3
// must show as 22:13:23Z.
constexpr std::uint64_t kReplayT0 = 1'700'000'000;  // 2023-11-14T22:13:20Z

// Builds the journal entry of one tool call. The default outcome is a finished call; std::nullopt
// leaves the record without a receipt, which stands for a call that never ran.
model::JournalEntryFull replay_record(
    std::string name, Json args, std::uint64_t ts,
    std::optional<model::ToolExecutionOutcome> outcome = model::ToolExecutionOutcome::Completed) {
  model::AssistantToolCalls record;
  record.call_id = "call";
  record.name = std::move(name);
  record.args = std::move(args);
  record.ts = ts;
  // Accepted and refused calls carry the same text, so a replay cannot tell them apart by the
  // result and has to apply the task rules again.
  record.result = "whatever the tool said";
  if (outcome) {
    model::ToolExecutionReceipt receipt;
    receipt.execution_id = "e";
    receipt.outcome = *outcome;
    receipt.effect_state = model::ToolEffectState::Unreported;
    record.execution = receipt;
  }
  return {"txn", std::nullopt, model::EntryPayload(std::move(record))};
}

TaskItem replay_item(std::string id, std::string subject, std::string status, std::string created,
                     std::string updated) {
  return TaskItem{std::move(id), std::move(subject), std::move(status), std::nullopt,
                  std::nullopt,  std::move(created), std::move(updated)};
}

TEST(TaskReplay, FinishedCallsChangeTheListInJournalOrderAtTheirRecordsTimes) {
  const std::vector<model::JournalEntryFull> entries = {
      replay_record("task_create", {{"subject", "Write the notes"}}, kReplayT0),
      replay_record("task_create", {{"subject", "Check them"}, {"activeForm", "Checking"}}, kReplayT0 + 1),
      // The same subject again is refused again: nothing changes.
      replay_record("task_create", {{"subject", "  write THE notes "}}, kReplayT0 + 2),
      replay_record("task_update", {{"taskId", "t-1"}, {"status", "in_progress"}}, kReplayT0 + 3),
      // Calls that did not run to their end, and other tools, change nothing.
      replay_record("task_create", {{"subject", "Timed out"}}, kReplayT0 + 4, model::ToolExecutionOutcome::TimedOut),
      replay_record("task_create", {{"subject", "Never ran"}}, kReplayT0 + 4, std::nullopt),
      replay_record("write_file", {{"subject", "Not a task"}}, kReplayT0 + 4),
      replay_record("task_create", {{"subject", "Plan"}, {"description", "the steps"}}, kReplayT0 + 5),
      {"txn", std::nullopt, model::EntryPayload(model::Message::user("task_create please"))},
  };
  // Only accepted creates take an id. The refused duplicate, the timed-out call and the call
  // without a receipt use none up, so "Plan", the sixth task_create in the journal, becomes t-3.
  const auto list = replay_task_calls(TaskStoreSchema::empty("s1"), entries);

  TaskStoreSchema expected = TaskStoreSchema::empty("s1");
  expected.tasks = {
      replay_item("t-1", "Write the notes", "in_progress", "2023-11-14T22:13:20Z", "2023-11-14T22:13:23Z"),
      replay_item("t-2", "Check them", "pending", "2023-11-14T22:13:21Z", "2023-11-14T22:13:21Z"),
      replay_item("t-3", "Plan", "pending", "2023-11-14T22:13:25Z", "2023-11-14T22:13:25Z")};
  expected.tasks[1].active_form = "Checking";
  expected.tasks[2].description = "the steps";
  expected.next_id = 4;
  EXPECT_EQ(list, expected);
}

// The journal wins where the stored file differs; where a stored task says the same, its own times stay.
TEST(TaskReplay, TheStoredListIsSettledAgainstTheJournal) {
  // The times are plain labels, j for the journal and s for the stored list, so an expected list
  // shows which side each time came from.
  TaskStoreSchema journal = TaskStoreSchema::empty("s1");
  journal.tasks = {replay_item("t-1", "A", "completed", "j1", "j2"), replay_item("t-2", "B", "pending", "j3", "j3")};
  journal.next_id = 3;

  // Same content, other times: a difference in times alone must not count as a difference in the
  // task.
  TaskStoreSchema same = journal;
  same.tasks[0].created_at = "s1";
  same.tasks[0].updated_at = "s2";
  same.tasks[1].created_at = same.tasks[1].updated_at = "s3";

  TaskStoreSchema behind = same;  // a kill between the terminal record and the save
  behind.tasks.pop_back();
  behind.tasks[0].status = "in_progress";
  behind.next_id = 2;

  TaskStoreSchema ahead = same;  // a task the journal never recorded
  ahead.tasks.push_back(replay_item("t-3", "C", "pending", "s4", "s4"));
  ahead.next_id = 4;

  struct Case {
    const char* name;
    std::optional<TaskStoreSchema> stored;
    TaskStoreSchema expected;
  };
  // The stored t-1 says in_progress where the journal says completed, so the journal's task
  // returns with its own times j1 and j2. The missing t-2 comes back with j3, and next_id goes
  // from 2 to 3.
  TaskStoreSchema from_behind = journal;
  // The extra t-3 is dropped and next_id falls back from 4 to 3, while t-1 and t-2 match the
  // journal and so keep s1, s2 and s3.
  TaskStoreSchema from_ahead = same;
  const std::vector<Case> cases = {
      {"no stored list", std::nullopt, journal},
      {"the same content", same, same},
      {"behind the journal", behind, from_behind},
      {"ahead of the journal", ahead, from_ahead},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settle_task_list(c.stored, journal), c.expected) << c.name;
  }
  // The session id is the stored list's own: the journal list says "s1", yet "default" stays.
  TaskStoreSchema other_id = same;
  other_id.session_id = "default";
  EXPECT_EQ(settle_task_list(other_id, journal).session_id, "default");
}

}  // namespace
}  // namespace mirvak::kernel::tools
