// The task list rules: similar subjects, one task in progress, completed tasks frozen, subjects
// locked once work starts, soft delete.
#include "kernel/tools/task_shared.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "kernel/json/pretty.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/text/lowercase.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;
using model::TaskItem;
using model::TaskStoreSchema;

// The order is load-bearing: list_tasks counts by index into this array and prints counts[0] to
// counts[3] under fixed labels. The text in invalid_status spells out the same four names by hand,
// so a new status has to be added in all three places.
constexpr std::array<std::string_view, 4> kStatuses{"pending", "in_progress", "completed", "deleted"};

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The list's refusals come before any change to it.
std::unexpected<Error> refuse_task(std::string text) { return std::unexpected(Error::tool_not_executed(text)); }

std::unexpected<Error> invalid_status(std::string_view status) {
  return refuse_task("invalid status " + in_quotes(status) +
                     "; must be one of: pending, in_progress, completed, deleted");
}

std::unexpected<Error> blank_task_id() { return refuse_task("taskId is required and must be a non-empty string"); }

// Callers return this text as an ordinary result, not as an error, unlike the refusals built by
// refuse_task.
std::string not_found(std::string_view id) {
  return "Task " + in_quotes(id) + " not found. Use task_list to see available tasks.";
}

// Ids are compared exactly: " t-1" is not "t-1".
TaskItem* find(std::vector<TaskItem>& tasks, std::string_view id) {
  // The pointer leads into the vector itself, so it holds only until a task is added or removed.
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const TaskItem& t) { return t.id == id; });
  return it == tasks.end() ? nullptr : &*it;
}

// The first live task other than `self` whose subject is similar to `key`.
const TaskItem* similar(const std::vector<TaskItem>& tasks, const std::string& key, const TaskItem* self) {
  // `key` must already have gone through normalize, since only the stored subject is normalized
  // here. `self` is matched by address, so it has to be an element of this same vector; null
  // leaves no task out. Completed tasks still block a similar subject, deleted ones do not.
  for (const TaskItem& t : tasks) {
    if (&t != self && t.status != "deleted" && normalize(t.subject) == key) return &t;
  }
  return nullptr;
}

// A field that was not sent asks for no change; one sent where the task has none counts as a
// change, even when it is an empty string.
bool same_or_absent(const std::optional<std::string>& sent, const std::optional<std::string>& current) {
  return !sent || (current && *sent == *current);
}

}  // namespace

bool is_task_status(std::string_view status) noexcept {
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

// Builds the key that similar subjects share: whitespace runs become one space, the ends are
// trimmed and letters are lowered. "  Fix \t the BUG " becomes "fix the bug".
std::string normalize(std::string_view subject) {
  std::string out;
  bool gap = false;
  for (std::size_t pos = 0; pos < subject.size();) {
    const text::DecodedScalar d = text::decode_utf8(subject, pos);
    if (d.valid && text::is_unicode_whitespace(d.code_point)) {
      // A gap is only remembered here and written before the next visible character, so trailing
      // whitespace never reaches the output; while nothing has been written yet, leading
      // whitespace is forgotten too.
      gap = !out.empty();
    } else {
      if (gap) out.push_back(' ');
      gap = false;
      // Bytes that do not decode are copied as they stand, so subjects differing only in broken
      // bytes stay different.
      out.append(subject.substr(pos, d.length));
    }
    pos += d.length;
  }
  return text::to_lower(out);
}

nlohmann::json task_to_json(const TaskItem& task) {
  nlohmann::json out = {{"id", task.id},
                        {"subject", task.subject},
                        {"status", task.status},
                        {"createdAt", task.created_at},
                        {"updatedAt", task.updated_at}};
  // Absent optional fields are left out of the object instead of being written as null.
  if (task.description) out["description"] = *task.description;
  if (task.active_form) out["activeForm"] = *task.active_form;
  return out;
}

model::ToolResult create_task(TaskStoreSchema& list, const model::TaskCreateArgs& args, const std::string& now) {
  const std::string subject(text::trim(args.subject));
  if (subject.empty()) return refuse_task("subject must be a non-empty string");
  // A duplicate is answered with a normal reply that names the existing task; nothing is added and
  // no id is used up.
  if (const TaskItem* twin = similar(list.tasks, normalize(subject), nullptr)) {
    return "Task creation rejected: a task with similar subject already exists (id: " + in_quotes(twin->id) +
           ", status: " + twin->status + "). Reuse the existing task instead of creating a duplicate.";
  }
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  // The id is built from the counter before it advances: next_id 7 gives "t-7" and leaves 8.
  // Deleted tasks stay in the list, so their ids are not handed out again.
  std::string id = "t-" + std::to_string(list.next_id);
  // The counter stops at its largest value; handing out its id a second time would make two tasks
  // answer to one id.
  if (list.next_id == kLast && find(list.tasks, id) != nullptr) {
    return refuse_task("no task ids left: " + id + " is the last one");
  }
  list.tasks.push_back(TaskItem{id, subject, "pending", args.description, args.active_form, now, now});
  // At the largest value the counter stays put, because adding one would wrap it to 0. The last id
  // can therefore be given once, and the check above refuses the next create.
  if (list.next_id != kLast) ++list.next_id;
  return "Task " + in_quotes(id) + " created with status pending: " + subject;
}

model::ToolResult update_task(TaskStoreSchema& list, const model::TaskUpdateArgs& args, const std::string& now) {
  // The arguments are checked before the lookup, so a bad status is reported even when the id is
  // unknown too.
  if (text::is_blank(args.task_id)) return blank_task_id();
  if (args.status && !is_task_status(*args.status)) return invalid_status(*args.status);
  if (!args.status && !args.subject && !args.description && !args.active_form) {
    return refuse_task("at least one field (status, subject, description, activeForm) must be provided");
  }
  // A blank subject would leave a task that creation could never have made.
  if (args.subject && text::is_blank(*args.subject)) {
    return refuse_task("subject must be a non-empty string");
  }
  TaskItem* task = find(list.tasks, args.task_id);
  if (task == nullptr) return not_found(args.task_id);
  const std::string& id = task->id;

  // Sending a completed task its present values again is harmless and leaves its updated time
  // alone. Anything else is turned down, deletion included.
  if (task->status == "completed") {
    const bool unchanged = (!args.status || *args.status == "completed") &&
                           (!args.subject || text::trim(*args.subject) == task->subject) &&
                           same_or_absent(args.description, task->description) &&
                           same_or_absent(args.active_form, task->active_form);
    if (unchanged) return "Task " + in_quotes(id) + " is already completed; no change needed.";
    return "Task " + in_quotes(id) + " is completed and immutable. Cannot modify status or content of completed tasks.";
  }
  // An absent status compares unequal to any text, so an update without a status passes this test
  // and the next.
  if (task->status == "in_progress" && args.status == "pending") {
    return "Task " + in_quotes(id) + " is in_progress and cannot revert to pending. Complete it or delete it instead.";
  }
  if (args.status == "in_progress" && task->status != "in_progress") {
    // The task being updated is not in progress at this point, so any match in the loop is another
    // task.
    for (const TaskItem& other : list.tasks) {
      if (other.status != "in_progress") continue;
      return "Task " + in_quotes(id) + " cannot move to in_progress because task " + in_quotes(other.id) +
             " is already in_progress. Complete task " + in_quotes(other.id) + " first.";
    }
  }

  // Every decision looks at the task as it was before this call.
  std::vector<std::string> warnings;
  // The new subject is held back until the decision is made. A pending task sent a new subject
  // together with status in_progress gets both, since its status still reads pending here.
  std::optional<std::string> subject;
  // A rejected subject only adds a warning; the other fields of the call still apply. Passing the
  // task as `self` lets "fix bug" become "Fix bug" without clashing with itself.
  if (args.subject) {
    std::string trimmed(text::trim(*args.subject));
    if (trimmed == task->subject) {
      // no change
    } else if (task->status != "pending") {
      warnings.push_back("Subject change rejected: task " + in_quotes(id) + " is " + task->status +
                         ", subject can only be changed while pending.");
    } else if (const TaskItem* twin = similar(list.tasks, normalize(trimmed), task)) {
      warnings.push_back("Subject change rejected: similar subject exists in task " + in_quotes(twin->id) + ".");
    } else {
      subject = std::move(trimmed);
    }
  }
  // Read before the status is assigned: a deleted task brought back by this call still ignores a
  // description or active form sent with it.
  const bool live = task->status != "deleted";
  bool changed = false;
  if (subject) {
    task->subject = std::move(*subject);
    changed = true;
  }
  // Sending the same description again still counts as a change and moves the updated time,
  // whereas an equal subject or status does not.
  if (live && args.description) {
    task->description = args.description;
    changed = true;
  }
  if (live && args.active_form) {
    task->active_form = args.active_form;
    changed = true;
  }
  if (args.status && *args.status != task->status) {
    task->status = *args.status;
    changed = true;
  }
  if (changed) task->updated_at = now;

  // The reply is built after the assignments, so it names the new status, or the old one when none
  // was sent.
  std::string reply = "Task " + in_quotes(args.task_id) + " updated to " + task->status + ".";
  if (!warnings.empty()) {
    reply += '\n';
    for (std::size_t i = 0; i < warnings.size(); ++i) reply += (i ? "\n" : "") + warnings[i];
  }
  return reply;
}

model::ToolResult get_task(const TaskStoreSchema& list, const model::TaskGetArgs& args) {
  if (text::is_blank(args.task_id)) return blank_task_id();
  for (const TaskItem& task : list.tasks) {
    // Deleted tasks are found as well; only the unfiltered listing hides them.
    if (task.id != args.task_id) continue;
    auto text = json::value_text(task_to_json(task));
    if (!text) return std::unexpected(Error::tool("serialize task: " + text.error().message));
    return std::move(*text);
  }
  return not_found(args.task_id);
}

model::ToolResult list_tasks(const TaskStoreSchema& list, const model::TaskListArgs& args) {
  if (args.status && !is_task_status(*args.status)) return invalid_status(*args.status);
  nlohmann::json selected = nlohmann::json::array();
  std::array<std::size_t, kStatuses.size()> counts{};
  for (const TaskItem& task : list.tasks) {
    // Without a filter deleted tasks are hidden; they show only when the status "deleted" is asked
    // for.
    const bool wanted = args.status ? task.status == *args.status : task.status != "deleted";
    if (wanted) selected.push_back(task_to_json(task));
    // The counts cover the whole list, whatever the filter. With two pending tasks and one
    // deleted, an unfiltered call shows "Tasks (2)" above a progress line of 2 pending and 1
    // deleted.
    for (std::size_t i = 0; i < kStatuses.size(); ++i) counts[i] += task.status == kStatuses[i] ? 1 : 0;
  }
  // A list holding nothing but deleted tasks also gets the "No tasks" reply, without a progress
  // line.
  if (selected.empty()) {
    if (!args.status) return std::string("No tasks in the task list. Use task_create to add tasks.");
    return "No tasks found with status " + in_quotes(*args.status) + ".";
  }
  auto array = json::value_text(selected);
  if (!array) return std::unexpected(Error::tool("serialize task list: " + array.error().message));
  std::string header = "Tasks (" + std::to_string(selected.size()) + ")";
  if (args.status) header += " [status=" + *args.status + "]";
  header += ":";
  const std::string progress = "[progress: " + std::to_string(counts[0]) + " pending, " + std::to_string(counts[1]) +
                               " in_progress, " + std::to_string(counts[2]) + " completed, " +
                               std::to_string(counts[3]) + " deleted]";
  return header + "\n" + progress + "\n" + json::pretty_json(*array);
}

}  // namespace mirvak::kernel::tools
