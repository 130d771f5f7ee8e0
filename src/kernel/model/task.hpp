// The session task list: the document "tasks.json" and its items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json/fwd.hpp"

namespace mirvak::kernel::model {

struct TaskItem {
  std::string id;
  std::string subject;
  /// "pending", "in_progress", "completed" or "deleted"; the task tools check it.
  std::string status;
  std::optional<std::string> description;
  std::optional<std::string> active_form;
  std::string created_at;
  std::string updated_at;
  friend bool operator==(const TaskItem&, const TaskItem&) = default;
};

struct TaskStoreSchema {
  std::uint8_t version = 2;
  std::string session_id;
  std::vector<TaskItem> tasks;
  std::uint64_t next_id = 1;

  /// A new list: version 2, no tasks, next id 1.
  [[nodiscard]] static TaskStoreSchema empty(std::string session_id);
  friend bool operator==(const TaskStoreSchema&, const TaskStoreSchema&) = default;
};

MIRVAK_JSON_DECLARE(TaskItem);
MIRVAK_JSON_DECLARE(TaskStoreSchema);

}  // namespace mirvak::kernel::model
