// The task list document.
#include "kernel/model/task.hpp"

#include <gtest/gtest.h>

#include "kernel/json/json.hpp"

namespace mirvak::kernel::model {
namespace {

// Pins the task list's JSON by comparing whole strings, then reads it back for equality and
// refuses a document that lacks its id counter.
TEST(TaskStoreSchema, EmptyListJson) {
  EXPECT_EQ(*json::to_json(TaskStoreSchema::empty("s1")), R"({"version":2,"session_id":"s1","tasks":[],"next_id":1})");
}

TEST(TaskStoreSchema, RoundTripWithoutOptionalKeys) {
  TaskStoreSchema list = TaskStoreSchema::empty("s1");
  // The two unset optionals must vanish from the JSON; they are not written as null.
  list.tasks.push_back(
      TaskItem{"t-1", "Write", "pending", std::nullopt, std::nullopt, "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z"});
  // Appending to tasks directly does not move the counter, so it is set by hand.
  list.next_id = 2;
  const std::string text = *json::to_json(list);
  EXPECT_EQ(text, R"({"version":2,"session_id":"s1","tasks":[{"id":"t-1","subject":"Write",)"
                  R"("status":"pending","created_at":"2026-01-01T00:00:00Z",)"
                  R"("updated_at":"2026-01-01T00:00:00Z"}],"next_id":2})");
  auto back = json::from_json<TaskStoreSchema>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, list);
}

TEST(TaskStoreSchema, MissingNextIdFails) {
  // The 1 seen in a new list comes from empty(); the reader does not supply it for a missing key.
  auto list = json::from_json<TaskStoreSchema>(R"({"version":2,"session_id":"s","tasks":[]})");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message.rfind("missing field `next_id`", 0), 0u);
}

}  // namespace
}  // namespace mirvak::kernel::model
