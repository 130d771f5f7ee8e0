// The session task list as the journal tells it: the finished task_create and task_update calls
// replayed through the task tools' own rules.
#pragma once

#include <optional>
#include <span>

#include "kernel/model/journal_entry.hpp"
#include "kernel/model/task.hpp"

namespace mirvak::kernel::tools {

/// `base` with every task_create and task_update call of `entries` whose terminal record says it
/// completed applied in journal order, each at its record's time. Other entries change nothing.
[[nodiscard]] model::TaskStoreSchema replay_task_calls(model::TaskStoreSchema base,
                                                       std::span<const model::JournalEntryFull> entries);

/// The list a session goes on with: `journal` (the replayed list) wins over `stored` (what
/// "tasks.json" held, none when it was absent or unreadable), except that a task the stored list
/// holds with the same content keeps its stored times, and the stored session id is kept.
[[nodiscard]] model::TaskStoreSchema settle_task_list(const std::optional<model::TaskStoreSchema>& stored,
                                                      model::TaskStoreSchema journal);

}  // namespace mirvak::kernel::tools
