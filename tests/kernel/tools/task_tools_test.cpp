// The task tools: their rules and replies, the stored and shown forms of a task, and the tools'
// published values.
#include "kernel/tools/task_tools.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "kernel/engine/session/session.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/task.hpp"
#include "kernel/model/tool_args.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/tools/task_shared.hpp"
#include "kernel/tools/workspace_tools.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using model::TaskItem;
using model::TaskStoreSchema;
using nlohmann::json;
using testing::dispatch;
using testing::text_of;

// The fixture's tasks carry kT0 in both times and calls run at kT1 by default, so a task that
// still shows kT0 in `updated_at` was not touched.
constexpr const char* kT0 = "2026-01-01T00:00:00Z";
constexpr const char* kT1 = "2026-01-02T03:04:05Z";

// Takes no time and no optional fields: a test that needs a description or an active form sets it
// on the list afterwards.
TaskItem item(std::string id, std::string subject, std::string status) {
  return TaskItem{std::move(id), std::move(subject), std::move(status), std::nullopt, std::nullopt, kT0, kT0};
}

// t-1 pending, t-2 in_progress, t-3 completed (with a description and an active form), t-4 deleted.
TaskStoreSchema mixed_list() {
  TaskStoreSchema list = TaskStoreSchema::empty("s1");
  list.tasks = {item("t-1", "Write parser", "pending"), item("t-2", "Add tests", "in_progress"),
                item("t-3", "Set up repo", "completed"), item("t-4", "Old idea", "deleted")};
  // Only the completed task has both optional fields, so the update tests can check that a call on
  // it leaves all its content alone.
  list.tasks[2].description = "init";
  list.tasks[2].active_form = "Setting up";
  // One past the highest id in the list, deleted t-4 included, so the next create on this list
  // must answer t-5.
  list.next_id = 5;
  return list;
}

std::string reply_of(const model::ToolResult& result) { return text_of(result); }

// Decodes the JSON the way a tool call's arguments are decoded, so null and absent fields take the
// real path. A value that does not decode is reported with its dump and replaced by default
// arguments. EXPECT is used because gtest's ASSERT macros return without a value and cannot stand
// in a function that returns one.
template <class Args>
Args args_of(const json& value) {
  auto args = Args::read(value);
  EXPECT_TRUE(args.has_value()) << value.dump();
  return args ? *args : Args{};
}

// Changes the caller's list in place and returns only the reply text, so a test checks the two
// separately. The time is passed in, which keeps the expected stamps fixed.
std::string create(TaskStoreSchema& list, const json& value, const std::string& now = kT1) {
  return reply_of(create_task(list, args_of<model::TaskCreateArgs>(value), now));
}
std::string update(TaskStoreSchema& list, const json& value, const std::string& now = kT1) {
  return reply_of(update_task(list, args_of<model::TaskUpdateArgs>(value), now));
}
// The list is const here and in `list_of`: reading tasks cannot change them, not even their times.
std::string get(const TaskStoreSchema& list, const json& value) {
  return reply_of(get_task(list, args_of<model::TaskGetArgs>(value)));
}
std::string list_of(const TaskStoreSchema& list, const json& value) {
  return reply_of(list_tasks(list, args_of<model::TaskListArgs>(value)));
}

// The key decides whether two subjects count as the same task. It trims the ends, turns each inner
// run of white space into one space and lowers the case, beyond ASCII too. A blank subject gives
// an empty key.
TEST(TaskNormalize, SubjectKeys) {
  struct Case {
    std::string subject;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"Write Parser", "write parser"},
      {"  write \t  PARSER\n", "write parser"},
      {"a\u00a0\u3000b", "a b"},  // Unicode white space counts as space
      {"\u00c4RGER \u00dcBER \u03a3", "\u00e4rger \u00fcber \u03c3"},
      {"\u041f\u0420\u0418\u0412\u0415\u0422", "\u043f\u0440\u0438\u0432\u0435\u0442"},
      {"", ""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize(c.subject), c.key) << c.subject;
}

TEST(TaskForms, StoredAndShownJson) {
  TaskStoreSchema list = TaskStoreSchema::empty("s1");
  // The subject is stored trimmed but with its letter case kept; the lowered form serves
  // comparison only.
  EXPECT_EQ(create(list, {{"subject", "  Write parser "}}, kT0),
            "Task \"t-1\" created with status pending: Write parser");
  EXPECT_EQ(
      create(list, {{"subject", "Add tests"}, {"description", "unit + e2e"}, {"activeForm", "Adding tests"}}, kT0),
      "Task \"t-2\" created with status pending: Add tests");
  // Run at kT1 while both creates ran at kT0, so in the JSON below only t-2's `updated_at` may
  // differ from the other times.
  EXPECT_EQ(update(list, {{"taskId", "t-2"}, {"status", "in_progress"}}, kT1), "Task \"t-2\" updated to in_progress.");

  // The list as the store writes it: declared key order, absent optionals left out.
  EXPECT_EQ(*kernel::json::to_json(list),
            R"({"version":2,"session_id":"s1","tasks":[)"
            R"({"id":"t-1","subject":"Write parser","status":"pending",)"
            R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"},)"
            R"({"id":"t-2","subject":"Add tests","status":"in_progress","description":"unit + e2e",)"
            R"("active_form":"Adding tests","created_at":"2026-01-01T00:00:00Z",)"
            R"("updated_at":"2026-01-02T03:04:05Z"}],"next_id":3})");

  // As the tools show it: camel case, keys sorted.
  EXPECT_EQ(get(list, {{"taskId", "t-1"}}),
            R"({"createdAt":"2026-01-01T00:00:00Z","id":"t-1","status":"pending","subject":"Write parser",)"
            R"("updatedAt":"2026-01-01T00:00:00Z"})");
  // An optional field appears only when it is set: t-1 above shows neither key, t-2 shows both. A
  // new field would have to keep the sorted place of its key to match this text.
  EXPECT_EQ(get(list, {{"taskId", "t-2"}}),
            R"({"activeForm":"Adding tests","createdAt":"2026-01-01T00:00:00Z","description":"unit + e2e",)"
            R"("id":"t-2","status":"in_progress","subject":"Add tests","updatedAt":"2026-01-02T03:04:05Z"})");
  // The reply has three parts: a header with the count, a progress line and the tasks as JSON
  // indented by two spaces, where task_get answers on a single line. Zero counts stay in the
  // progress line.
  EXPECT_EQ(list_of(list, json::object()),
            "Tasks (2):\n[progress: 1 pending, 1 in_progress, 0 completed, 0 deleted]\n"
            "[\n"
            "  {\n"
            "    \"createdAt\": \"2026-01-01T00:00:00Z\",\n"
            "    \"id\": \"t-1\",\n"
            "    \"status\": \"pending\",\n"
            "    \"subject\": \"Write parser\",\n"
            "    \"updatedAt\": \"2026-01-01T00:00:00Z\"\n"
            "  },\n"
            "  {\n"
            "    \"activeForm\": \"Adding tests\",\n"
            "    \"createdAt\": \"2026-01-01T00:00:00Z\",\n"
            "    \"description\": \"unit + e2e\",\n"
            "    \"id\": \"t-2\",\n"
            "    \"status\": \"in_progress\",\n"
            "    \"subject\": \"Add tests\",\n"
            "    \"updatedAt\": \"2026-01-02T03:04:05Z\"\n"
            "  }\n"
            "]");
}

// The id comes from `next_id`, not from the number of live tasks. Three creates move it from 1 to
// 4, the delete leaves it there, and the fourth create takes t-4 and moves it to 5.
TEST(TaskCreate, IdsGrowAndAreNeverReused) {
  TaskStoreSchema list = TaskStoreSchema::empty("s1");
  EXPECT_EQ(create(list, {{"subject", "one"}}), "Task \"t-1\" created with status pending: one");
  EXPECT_EQ(create(list, {{"subject", "two"}}), "Task \"t-2\" created with status pending: two");
  EXPECT_EQ(create(list, {{"subject", "three"}}), "Task \"t-3\" created with status pending: three");
  EXPECT_EQ(update(list, {{"taskId", "t-2"}, {"status", "deleted"}}), "Task \"t-2\" updated to deleted.");
  // A deleted task's subject is free again, but its id is not.
  EXPECT_EQ(create(list, {{"subject", "Two"}}), "Task \"t-4\" created with status pending: Two");
  // Deleting only changes the status, so t-2 keeps its place and the list holds four tasks. ASSERT
  // stops the test here because the lines below index up to 3.
  ASSERT_EQ(list.tasks.size(), 4u);
  EXPECT_EQ(list.tasks[1].status, "deleted");
  EXPECT_EQ(list.next_id, 5u);
  const TaskItem& fourth = list.tasks[3];
  // A new task gets the call's time in both fields and starts pending, with no optional fields.
  EXPECT_EQ(fourth, (TaskItem{"t-4", "Two", "pending", std::nullopt, std::nullopt, kT1, kT1}));
}

// Similar means equal keys, not close wording: "  set  UP\trepo " and "Set up repo" both give "set
// up repo" and clash, while "Write parsers" differs from "Write parser" by one letter and passes.
// Tasks in progress and completed ones block a new subject; the deleted t-4 does not.
TEST(TaskCreate, SimilarSubjectsAndBadSubjects) {
  struct Case {
    json args;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {{{"subject", "  set  UP\trepo "}},
       "Task creation rejected: a task with similar subject already exists (id: \"t-3\", status: completed). "
       "Reuse the existing task instead of creating a duplicate."},
      {{{"subject", "ADD TESTS"}},
       "Task creation rejected: a task with similar subject already exists (id: \"t-2\", status: in_progress). "
       "Reuse the existing task instead of creating a duplicate."},
      {{{"subject", "old idea"}}, "Task \"t-5\" created with status pending: old idea"},
      {{{"subject", "Write parsers"}}, "Task \"t-5\" created with status pending: Write parsers"},
      {{{"subject", ""}}, "tool subject must be a non-empty string"},
      {{{"subject", " \n\u3000"}}, "tool subject must be a non-empty string"},
  };
  for (const auto& c : cases) {
    TaskStoreSchema list = mixed_list();
    // A full copy, so the check after a refusal covers `next_id` and the times as well as the
    // number of tasks.
    const TaskStoreSchema before = list;
    EXPECT_EQ(create(list, c.args), c.reply) << c.args.dump();
    // The expected reply itself tells whether the case should add a task, so a new success case on
    // this list must start with this text.
    const bool created = c.reply.starts_with("Task \"t-5\" created");
    EXPECT_EQ(list.tasks.size(), before.tasks.size() + (created ? 1 : 0)) << c.args.dump();
    // A refused create must not use up an id either; comparing the whole list would show a moved
    // `next_id`.
    if (!created) {
      EXPECT_EQ(list, before) << c.args.dump();
    }
  }
}

// The counter must stop at the top of its range, since one more step would wrap an unsigned 64-bit
// value to 0 and lead back to ids already used.
TEST(TaskCreate, TheLastIdIsHandedOutOnce) {
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  TaskStoreSchema list = TaskStoreSchema::empty("s1");
  // Two ids are left. "a" takes kLast - 1 and moves the counter to kLast; "b" takes kLast and the
  // counter stays there.
  list.next_id = kLast - 1;
  EXPECT_EQ(create(list, {{"subject", "a"}}), "Task \"t-18446744073709551614\" created with status pending: a");
  EXPECT_EQ(create(list, {{"subject", "b"}}), "Task \"t-18446744073709551615\" created with status pending: b");
  EXPECT_EQ(list.next_id, kLast);
  const TaskStoreSchema before = list;
  // `next_id` is kLast both before and after "b", so the counter alone cannot say that the last id
  // is gone. What has changed is that the list now holds a task with that id.
  EXPECT_EQ(create(list, {{"subject", "c"}}), "tool no task ids left: t-18446744073709551615 is the last one");
  EXPECT_EQ(list, before);
}

// One call on a fresh `mixed_list` each: the reply, and the fields of the named task afterwards
// (status, subject, description, active form; "" for absent) and whether `updated_at` moved.
struct UpdateCase {
  json args;
  std::string reply;
  // The task the call names. Tasks with another id must come out exactly as they went in.
  std::string id;
  std::vector<std::string> after;
  // A successful reply does not imply a touch: setting a value the task already has answers
  // "updated" but leaves the time alone.
  bool touched;
};

// Refusals come in two strengths. A forbidden status move, or a real change to a completed task,
// drops the whole call: t-2 sent back to pending with description "x" keeps no description. A
// forbidden subject change drops only the subject and adds a second line to the reply: t-1 renamed
// to "add  tests" and deleted in one call is still deleted, under its old name.
TEST(TaskUpdate, RulesAndReplies) {
  // The same text answers a change of status, subject or description on t-3. A call that repeats
  // what is stored gets the milder "no change needed" instead. The subject is compared trimmed but
  // with its case: " Set up repo" is no change, "set up repo" is one.
  const std::string immutable = " is completed and immutable. Cannot modify status or content of completed tasks.";
  // A task does not clash with itself: "WRITE parser" has the same key as t-1's present subject
  // and is accepted as a rename. While a task is deleted its description and active form are left
  // alone without a word in the reply, even when the same call revives it.
  const std::vector<UpdateCase> cases = {
      // pending tasks are fully editable
      {{{"taskId", "t-1"}, {"subject", " Write the parser "}, {"description", "d"}, {"activeForm", "Writing"}},
       "Task \"t-1\" updated to pending.",
       "t-1",
       {"pending", "Write the parser", "d", "Writing"},
       true},
      {{{"taskId", "t-1"}, {"subject", "WRITE parser"}},
       "Task \"t-1\" updated to pending.",
       "t-1",
       {"pending", "WRITE parser", "", ""},
       true},
      {{{"taskId", "t-1"}, {"subject", "Write parser "}},
       "Task \"t-1\" updated to pending.",
       "t-1",
       {"pending", "Write parser", "", ""},
       false},
      {{{"taskId", "t-1"}, {"status", "pending"}},
       "Task \"t-1\" updated to pending.",
       "t-1",
       {"pending", "Write parser", "", ""},
       false},
      {{{"taskId", "t-1"}, {"status", "completed"}},
       "Task \"t-1\" updated to completed.",
       "t-1",
       {"completed", "Write parser", "", ""},
       true},
      {{{"taskId", "t-1"}, {"status", "deleted"}},
       "Task \"t-1\" updated to deleted.",
       "t-1",
       {"deleted", "Write parser", "", ""},
       true},
      {{{"taskId", "t-1"}, {"subject", "add  tests"}, {"status", "deleted"}},
       "Task \"t-1\" updated to deleted.\nSubject change rejected: similar subject exists in task \"t-2\".",
       "t-1",
       {"deleted", "Write parser", "", ""},
       true},
      // a deleted task's subject does not block
      {{{"taskId", "t-1"}, {"subject", "old idea"}},
       "Task \"t-1\" updated to pending.",
       "t-1",
       {"pending", "old idea", "", ""},
       true},
      // one task in progress at a time
      {{{"taskId", "t-1"}, {"status", "in_progress"}},
       "Task \"t-1\" cannot move to in_progress because task \"t-2\" is already in_progress. "
       "Complete task \"t-2\" first.",
       "t-1",
       {"pending", "Write parser", "", ""},
       false},
      {{{"taskId", "t-4"}, {"status", "in_progress"}},
       "Task \"t-4\" cannot move to in_progress because task \"t-2\" is already in_progress. "
       "Complete task \"t-2\" first.",
       "t-4",
       {"deleted", "Old idea", "", ""},
       false},
      // in progress: subject locked, the rest editable, no way back to pending
      {{{"taskId", "t-2"}, {"status", "in_progress"}, {"description", "more"}},
       "Task \"t-2\" updated to in_progress.",
       "t-2",
       {"in_progress", "Add tests", "more", ""},
       true},
      {{{"taskId", "t-2"}, {"subject", "Add more tests"}, {"status", "completed"}},
       "Task \"t-2\" updated to completed.\n"
       "Subject change rejected: task \"t-2\" is in_progress, subject can only be changed while pending.",
       "t-2",
       {"completed", "Add tests", "", ""},
       true},
      {{{"taskId", "t-2"}, {"subject", "Add more tests"}},
       "Task \"t-2\" updated to in_progress.\n"
       "Subject change rejected: task \"t-2\" is in_progress, subject can only be changed while pending.",
       "t-2",
       {"in_progress", "Add tests", "", ""},
       false},
      {{{"taskId", "t-2"}, {"status", "pending"}, {"description", "x"}},
       "Task \"t-2\" is in_progress and cannot revert to pending. Complete it or delete it instead.",
       "t-2",
       {"in_progress", "Add tests", "", ""},
       false},
      {{{"taskId", "t-2"}, {"status", "deleted"}},
       "Task \"t-2\" updated to deleted.",
       "t-2",
       {"deleted", "Add tests", "", ""},
       true},
      // completed tasks are immutable
      {{{"taskId", "t-3"},
        {"status", "completed"},
        {"subject", " Set up repo"},
        {"description", "init"},
        {"activeForm", "Setting up"}},
       "Task \"t-3\" is already completed; no change needed.",
       "t-3",
       {"completed", "Set up repo", "init", "Setting up"},
       false},
      {{{"taskId", "t-3"}, {"status", "pending"}},
       "Task \"t-3\"" + immutable,
       "t-3",
       {"completed", "Set up repo", "init", "Setting up"},
       false},
      {{{"taskId", "t-3"}, {"status", "deleted"}},
       "Task \"t-3\"" + immutable,
       "t-3",
       {"completed", "Set up repo", "init", "Setting up"},
       false},
      {{{"taskId", "t-3"}, {"subject", "set up repo"}},
       "Task \"t-3\"" + immutable,
       "t-3",
       {"completed", "Set up repo", "init", "Setting up"},
       false},
      {{{"taskId", "t-3"}, {"description", "other"}},
       "Task \"t-3\"" + immutable,
       "t-3",
       {"completed", "Set up repo", "init", "Setting up"},
       false},
      // deleted tasks keep their content but can be revived
      {{{"taskId", "t-4"}, {"description", "ignored"}},
       "Task \"t-4\" updated to deleted.",
       "t-4",
       {"deleted", "Old idea", "", ""},
       false},
      {{{"taskId", "t-4"}, {"subject", "New idea"}},
       "Task \"t-4\" updated to deleted.\n"
       "Subject change rejected: task \"t-4\" is deleted, subject can only be changed while pending.",
       "t-4",
       {"deleted", "Old idea", "", ""},
       false},
      {{{"taskId", "t-4"}, {"status", "pending"}, {"activeForm", "ignored"}},
       "Task \"t-4\" updated to pending.",
       "t-4",
       {"pending", "Old idea", "", ""},
       true},
      {{{"taskId", "t-4"}, {"status", "completed"}},
       "Task \"t-4\" updated to completed.",
       "t-4",
       {"completed", "Old idea", "", ""},
       true},
  };
  // Each case gets a fresh list, so the cases do not depend on their order and one may be added
  // anywhere.
  for (const auto& c : cases) {
    TaskStoreSchema list = mixed_list();
    const TaskStoreSchema before = list;
    EXPECT_EQ(update(list, c.args), c.reply) << c.args.dump();
    // An update neither adds nor removes a task, so position i names the same task in `list` and
    // in `before`.
    for (std::size_t i = 0; i < list.tasks.size(); ++i) {
      const TaskItem& t = list.tasks[i];
      if (t.id != c.id) {
        EXPECT_EQ(t, before.tasks[i]) << c.args.dump() << " changed another task";
        continue;
      }
      const std::vector<std::string> fields{t.status, t.subject, t.description.value_or(""),
                                            t.active_form.value_or("")};
      // Compares the four fields in one go, in the order of `after`, so a failure prints them side
      // by side.
      EXPECT_EQ(fields, c.after) << c.args.dump();
      // The time moves only if a stored value really changed. A refused rename on its own leaves
      // kT0, while the same refusal next to an accepted status change gives kT1.
      EXPECT_EQ(t.updated_at, c.touched ? kT1 : kT0) << c.args.dump();
      EXPECT_EQ(t.created_at, kT0);
    }
    // Only a create may take an id; no update may, whatever its outcome.
    EXPECT_EQ(list.next_id, before.next_id);
  }
}

// The cases also fix the order of the checks. An empty id is reported before the bad status
// "bogus", and the bad status "Pending" before the unknown id t-9. A null status counts as not
// given. The id is matched exactly: " " is blank, but " t-1" is a name that is not found, not a
// form of t-1.
TEST(TaskUpdate, ArgumentFailuresAndUnknownIds) {
  struct Case {
    json args;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {{{"taskId", " "}, {"status", "completed"}}, "tool taskId is required and must be a non-empty string"},
      {{{"taskId", ""}, {"status", "bogus"}}, "tool taskId is required and must be a non-empty string"},
      {{{"taskId", "t-1"}, {"status", "done"}},
       "tool invalid status \"done\"; must be one of: pending, in_progress, completed, deleted"},
      {{{"taskId", "t-9"}, {"status", "Pending"}},
       "tool invalid status \"Pending\"; must be one of: pending, in_progress, completed, deleted"},
      {{{"taskId", "t-1"}}, "tool at least one field (status, subject, description, activeForm) must be provided"},
      {{{"taskId", "t-1"}, {"status", nullptr}},
       "tool at least one field (status, subject, description, activeForm) must be provided"},
      {{{"taskId", "t-1"}, {"subject", " \t"}}, "tool subject must be a non-empty string"},
      {{{"taskId", "t-9"}, {"status", "completed"}}, "Task \"t-9\" not found. Use task_list to see available tasks."},
      {{{"taskId", " t-1"}, {"status", "completed"}}, "Task \" t-1\" not found. Use task_list to see available tasks."},
  };
  for (const auto& c : cases) {
    TaskStoreSchema list = mixed_list();
    const TaskStoreSchema before = list;
    EXPECT_EQ(update(list, c.args), c.reply) << c.args.dump();
    // Bad arguments and unknown ids leave the list whole, times and `next_id` included.
    EXPECT_EQ(list, before) << c.args.dump();
  }
}

TEST(TaskUpdate, SubjectRulesJudgeTheTaskAsItWasBeforeTheCall) {
  // Reviving a deleted task and renaming it in one call: the rename is judged against "deleted".
  TaskStoreSchema list = mixed_list();
  // The status part succeeds and the subject part is refused in one reply. If the rename were
  // judged after the status change, t-4 would already be pending and the new subject would be let
  // through.
  EXPECT_EQ(update(list, {{"taskId", "t-4"}, {"status", "pending"}, {"subject", "Fresh idea"}}),
            "Task \"t-4\" updated to pending.\n"
            "Subject change rejected: task \"t-4\" is deleted, subject can only be changed while pending.");
  EXPECT_EQ(list.tasks[3].subject, "Old idea");
  // Once t-2 is completed another task may start.
  EXPECT_EQ(update(list, {{"taskId", "t-2"}, {"status", "completed"}}), "Task \"t-2\" updated to completed.");
  // The calls share one list, so order matters: completing t-2 frees the single in_progress place,
  // and t-1 takes it.
  EXPECT_EQ(update(list, {{"taskId", "t-1"}, {"status", "in_progress"}}), "Task \"t-1\" updated to in_progress.");
  // t-4 is pending since the first call, so its own status would allow the move. It is refused
  // because of t-1 alone, and the reply names the task that holds the place now.
  EXPECT_EQ(update(list, {{"taskId", "t-4"}, {"status", "in_progress"}}),
            "Task \"t-4\" cannot move to in_progress because task \"t-1\" is already in_progress. "
            "Complete task \"t-1\" first.");
}

// Reading by id finds deleted tasks as well. As in an update, white space counts for the blank
// check but is not trimmed for the lookup, and the reply quotes the id as it was given.
TEST(TaskGet, FoundDeletedMissingAndBlank) {
  const TaskStoreSchema list = mixed_list();
  EXPECT_EQ(get(list, {{"taskId", "t-4"}}),
            R"({"createdAt":"2026-01-01T00:00:00Z","id":"t-4","status":"deleted","subject":"Old idea",)"
            R"("updatedAt":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(get(list, {{"taskId", "t-3"}}),
            R"({"activeForm":"Setting up","createdAt":"2026-01-01T00:00:00Z","description":"init","id":"t-3",)"
            R"("status":"completed","subject":"Set up repo","updatedAt":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(get(list, {{"taskId", "t-7"}}), "Task \"t-7\" not found. Use task_list to see available tasks.");
  EXPECT_EQ(get(list, {{"taskId", " t-1"}}), "Task \" t-1\" not found. Use task_list to see available tasks.");
  EXPECT_EQ(get(list, {{"taskId", "\n"}}), "tool taskId is required and must be a non-empty string");
}

TEST(TaskList, SelectionHeadersAndProgress) {
  const TaskStoreSchema list = mixed_list();
  // The counts cover the whole list in each case, whatever the filter: with status=deleted one
  // task is shown, yet the line still counts all four.
  const std::string progress = "[progress: 1 pending, 1 in_progress, 1 completed, 1 deleted]";
  struct Case {
    json args;
    std::string header;
    std::vector<std::string> ids;
  };
  // Without a status, or with null, the deleted t-4 is left out, which gives 3 of the 4 tasks;
  // naming "deleted" shows it. The header repeats the filter only when there is one.
  const std::vector<Case> cases = {
      {json::object(), "Tasks (3):", {"t-1", "t-2", "t-3"}},
      {{{"status", nullptr}}, "Tasks (3):", {"t-1", "t-2", "t-3"}},
      {{{"status", "deleted"}}, "Tasks (1) [status=deleted]:", {"t-4"}},
      {{{"status", "in_progress"}}, "Tasks (1) [status=in_progress]:", {"t-2"}},
  };
  for (const auto& c : cases) {
    const std::string reply = list_of(list, c.args);
    // Splits the reply at its first two newlines into header, progress line and JSON. If there
    // were no newline at all, first + 1 would wrap to 0 and the second search would fail too, so
    // checking `second` is enough.
    const auto first = reply.find('\n');
    const auto second = reply.find('\n', first + 1);
    // Needed before the parse below: with npos, second + 1 would wrap to 0 and the whole reply,
    // header included, would go to the JSON parser.
    ASSERT_NE(second, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(0, first), c.header);
    EXPECT_EQ(reply.substr(first + 1, second - first - 1), progress);
    json shown = json::parse(reply.substr(second + 1));
    std::vector<std::string> ids;
    for (const auto& t : shown) ids.push_back(t["id"]);
    // Compares the ids as a sequence, so the tasks must also come in list order.
    EXPECT_EQ(ids, c.ids) << reply;
  }

  EXPECT_EQ(list_of(TaskStoreSchema::empty("s1"), json::object()),
            "No tasks in the task list. Use task_create to add tasks.");
  // With nothing but deleted tasks the plain listing reads like an empty list, without header or
  // progress line. With a filter the reply names the status that had no match.
  TaskStoreSchema only_deleted = TaskStoreSchema::empty("s1");
  only_deleted.tasks = {item("t-1", "gone", "deleted")};
  EXPECT_EQ(list_of(only_deleted, json::object()), "No tasks in the task list. Use task_create to add tasks.");
  EXPECT_EQ(list_of(only_deleted, {{"status", "pending"}}), "No tasks found with status \"pending\".");
  EXPECT_EQ(list_of(list, {{"status", "open"}}),
            "tool invalid status \"open\"; must be one of: pending, in_progress, completed, deleted");
}

// Through the tools themselves, on a real session.
class TaskToolsOnSession : public ::testing::Test {
 protected:
  // gtest makes a new fixture object for each test, so each starts with its own session and an
  // empty task list.
  std::shared_ptr<engine::Session> session = std::make_shared<engine::Session>(
      engine::Session::new_session("s1", "/tmp", TaskStoreSchema::empty("s1"), /*resumed=*/false));

  // Each call gets a new context that shares the same session, so a change made by one tool is
  // seen by the next.
  model::ToolContext context() const {
    model::ToolContext ctx;
    ctx.workspace_root = "/tmp";
    ctx.session_id = "s1";
    ctx.session = session;
    return ctx;
  }
  std::string call(const model::Tool& tool, const json& args) const { return text_of(dispatch(tool, args, context())); }
};

// The tools take no time argument, so the clock is the real one and only the form of the stamps
// can be checked. The unknown argument "extra" is ignored by the decoding, although the published
// schema allows no additional properties.
TEST_F(TaskToolsOnSession, ChangeTheSessionListWithTheCurrentTime) {
  EXPECT_EQ(call(TaskCreateTool{}, {{"subject", "Write parser"}, {"activeForm", "Writing"}, {"extra", 1}}),
            "Task \"t-1\" created with status pending: Write parser");
  EXPECT_EQ(call(TaskUpdateTool{}, {{"taskId", "t-1"}, {"status", "in_progress"}}),
            "Task \"t-1\" updated to in_progress.");
  // Held as a separate value, so the comparisons at the end read the list as it was after the
  // update.
  const TaskStoreSchema list = session->task_store();
  ASSERT_EQ(list.tasks.size(), 1u);
  EXPECT_EQ(list.next_id, 2u);
  const TaskItem& task = list.tasks[0];
  EXPECT_EQ(task.status, "in_progress");
  EXPECT_EQ(task.active_form, "Writing");
  const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  EXPECT_TRUE(std::regex_match(task.created_at, iso)) << task.created_at;
  EXPECT_TRUE(std::regex_match(task.updated_at, iso)) << task.updated_at;
  // The stamps have a fixed width with the largest unit first, so comparing them as text compares
  // them as times. Equality is allowed because both calls may fall within one second.
  EXPECT_GE(task.updated_at, task.created_at);

  // The tool must answer exactly what the plain function answers on the same list, so the replies
  // tested above hold for the tool too.
  EXPECT_EQ(call(TaskGetTool{}, {{"taskId", "t-1"}}), text_of(get_task(list, {"t-1"})));
  EXPECT_EQ(call(TaskListTool{}, json::object()), text_of(list_tasks(list, {})));
}

TEST_F(TaskToolsOnSession, ArgumentTypesAndTheMissingSession) {
  // Arguments that do not decode never touch the list: not-executed refusals.
  EXPECT_EQ(call(TaskCreateTool{}, {{"subject", 5}}),
            "tool invalid task_create arguments: invalid type: integer `5`, expected a string");
  EXPECT_EQ(call(TaskCreateTool{}, json::object()), "tool invalid task_create arguments: missing field `subject`");
  EXPECT_EQ(call(TaskUpdateTool{}, {{"taskId", "t-1"}, {"status", true}}),
            "tool invalid task_update arguments: invalid type: boolean `true`, expected a string");
  EXPECT_EQ(call(TaskGetTool{}, json::object()), "tool invalid task_get arguments: missing field `taskId`");
  // A wrong type here is reported with a "json:" prefix, where the other three tools say "tool
  // invalid ... arguments".
  EXPECT_EQ(call(TaskListTool{}, {{"status", 1}}), "json: invalid type: integer `1`, expected a string");

  // The arguments in the calls below all decode, so the missing session is the only thing left to
  // refuse. Each reply names the tool that asked for it.
  model::ToolContext bare = context();
  bare.session = nullptr;
  EXPECT_EQ(text_of(dispatch(TaskCreateTool{}, {{"subject", "x"}}, bare)),
            "session: task_create requires session in ToolContext");
  EXPECT_EQ(text_of(dispatch(TaskUpdateTool{}, {{"taskId", "t-1"}, {"status", "deleted"}}, bare)),
            "session: task_update requires session in ToolContext");
  EXPECT_EQ(text_of(dispatch(TaskGetTool{}, {{"taskId", "t-1"}}, bare)),
            "session: task_get requires session in ToolContext");
  EXPECT_EQ(text_of(dispatch(TaskListTool{}, json::object(), bare)),
            "session: task_list requires session in ToolContext");
  // Neither the calls with bad arguments, which had this session, nor the create without one may
  // leave a task here.
  EXPECT_TRUE(session->task_store().tasks.empty());
}

// These texts are what a caller sees of the tools, so they are compared character for character: a
// reworded description or a changed schema has to be changed here as well.
TEST(TaskTools, PublishedValuesAndSchemas) {
  register_workspace_tools();
  // Order matters: the factories are registered first, the registry is built from them, and only
  // then are they replaced by empty ones.
  const auto registry = model::default_registry();
  // The factories are shared by the whole process. Setting them back to empty keeps this
  // registration from reaching other tests in the same program, while `registry` goes on serving
  // the four tools.
  for (std::string_view name : model::kDefaultToolNames) model::set_default_tool_factory(name, model::ToolFactory{});
  struct Case {
    std::string name;
    model::EffectClass effect;
    std::string description;
    std::string schema;
  };
  // The two tools that change the list are marked non_observation, the two that read it
  // observation. A schema's minLength of 1 still admits a subject of blanks, which the tool itself
  // refuses. task_list has no "required" entry because it can be called with no arguments.
  const std::vector<Case> cases = {
      {"task_create", model::EffectClass::non_observation,
       "Create a new task in the session task list. Use this tool for:\n"
       "- Complex multi-step tasks requiring 3+ distinct actions\n"
       "- User-provided task lists (numbered or comma-separated)\n"
       "- Non-trivial operations that benefit from progress tracking\n"
       "- Explicit requests for task organization\n"
       "Do NOT use for: single straightforward tasks; trivial tasks completable in < 3 steps; purely "
       "conversational or informational requests.\n"
       "The task ID is auto-assigned (e.g. \"t-1\", \"t-2\"). Use task_update to change status.",
       R"({"additionalProperties":false,"properties":{)"
       R"("activeForm":{"description":"Optional present-tense verb phrase shown in UI while in_progress.","type":"string"},)"
       R"("description":{"description":"Optional longer description, acceptance criteria, or context.","type":"string"},)"
       R"("subject":{"description":"Short task title (1 line). Becomes immutable identity once task starts.","minLength":1,"type":"string"}},)"
       R"("required":["subject"],"type":"object"})"},
      {"task_update", model::EffectClass::non_observation,
       "Update a task's status, subject, or metadata.\n"
       "Status transitions:\n"
       "- pending -> in_progress (when starting work)\n"
       "- in_progress -> completed (when done)\n"
       "- any -> deleted (soft-delete, removes from list)\n"
       "Rules:\n"
       "- completed tasks are immutable (cannot change status or subject)\n"
       "- in_progress tasks: subject is locked, but description/activeForm can change\n"
       "- pending tasks: fully editable\n"
       "- Only one task may be in_progress at a time; complete the active task before starting another\n"
       "Mark tasks completed IMMEDIATELY after finishing. Do not batch completions.",
       R"({"additionalProperties":false,"properties":{)"
       R"("activeForm":{"description":"Replace activeForm.","type":"string"},)"
       R"("description":{"description":"Replace description.","type":"string"},)"
       R"("status":{"description":"New status. Omit to keep current status.","enum":["pending","in_progress","completed","deleted"],"type":"string"},)"
       R"("subject":{"description":"New subject. Only allowed while status is \"pending\".","minLength":1,"type":"string"},)"
       R"("taskId":{"description":"The task ID returned by task_create (e.g. \"t-1\").","type":"string"}},)"
       R"("required":["taskId"],"type":"object"})"},
      {"task_get", model::EffectClass::observation,
       "Retrieve the full details of a single task by its ID.\n"
       "The task is returned as JSON including id, subject, status, optional description, optional activeForm, "
       "createdAt and updatedAt.\n"
       "Soft-deleted tasks are still returned so you can inspect history; check the status field.",
       R"({"additionalProperties":false,"properties":{)"
       R"("taskId":{"description":"The task ID to retrieve (e.g. \"t-1\").","type":"string"}},)"
       R"("required":["taskId"],"type":"object"})"},
      {"task_list", model::EffectClass::observation,
       "List all tasks in the session task list.\n"
       "By default, soft-deleted tasks are excluded.\n"
       "Optionally pass status=\"pending\"|\"in_progress\"|\"completed\"|\"deleted\" to filter.\n"
       "The output includes a one-line progress summary at the top.",
       R"({"additionalProperties":false,"properties":{)"
       R"("status":{"description":"Filter by status. Omit for all non-deleted tasks.","enum":["pending","in_progress","completed","deleted"],"type":"string"}},)"
       R"("type":"object"})"},
  };
  for (const auto& c : cases) {
    const auto tool = registry.get(c.name);
    // ASSERT, because the tool is dereferenced on the next line; a name that is not registered
    // ends the test with that name in the message.
    ASSERT_TRUE(tool) << c.name;
    EXPECT_EQ(tool->name(), c.name);
    EXPECT_EQ(tool->effect_class(), c.effect) << c.name;
    EXPECT_EQ(tool->description(), c.description) << c.name;
    // dump() without an indent writes compact JSON with the keys in sorted order, so the expected
    // text must be sorted too, whatever order the tool builds its schema in.
    EXPECT_EQ(tool->parameters_schema().dump(), c.schema) << c.name;
    // From here on the values are the same for all four tools, so they are written once and not in
    // the table. A tool that needs its own timeout or priority would need a column in `Case`.
    EXPECT_EQ(tool->effect_evidence_contract(), "opaque");
    EXPECT_EQ(tool->default_tool_timeout(), std::chrono::seconds(60));
    EXPECT_EQ(tool->runtime_timeout_headroom(), std::chrono::nanoseconds(0));
    EXPECT_EQ(tool->selection_priority(), 0);
    EXPECT_TRUE(tool->recovery_affordances().empty());
  }
}

}  // namespace
}  // namespace mirvak::kernel::tools
