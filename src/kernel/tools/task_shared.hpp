// The rules of the session task list, shared by the four task tools: how a task is shown, when two
// subjects are the same, and each tool's change or reading of a list the caller holds locked.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kernel/model/task.hpp"
#include "kernel/model/tool.hpp"
#include "kernel/model/tool_args.hpp"

namespace mirvak::kernel::tools {

/// True for "pending", "in_progress", "completed" and "deleted".
[[nodiscard]] bool is_task_status(std::string_view status) noexcept;

/// The comparison key of a subject: trimmed, lower-cased, every run of white space one space.
/// Two subjects are similar when their keys are equal.
[[nodiscard]] std::string normalize(std::string_view subject);

/// The form the tools show a task in: camel-case keys, "description" and "activeForm" only when
/// present (a value tree, so its keys come out sorted).
[[nodiscard]] nlohmann::json task_to_json(const model::TaskItem& task);

// The operations below take the list under the session's task lock and `now` (`now_iso_str`) as
// the time of every change they make. A rule violation is a reply that changes nothing; bad
// arguments are `Error::tool` failures.

[[nodiscard]] model::ToolResult create_task(model::TaskStoreSchema& list, const model::TaskCreateArgs& args,
                                            const std::string& now);
[[nodiscard]] model::ToolResult update_task(model::TaskStoreSchema& list, const model::TaskUpdateArgs& args,
                                            const std::string& now);
[[nodiscard]] model::ToolResult get_task(const model::TaskStoreSchema& list, const model::TaskGetArgs& args);
/// Reads a copy: the caller releases the lock before formatting.
[[nodiscard]] model::ToolResult list_tasks(const model::TaskStoreSchema& list, const model::TaskListArgs& args);

}  // namespace mirvak::kernel::tools
