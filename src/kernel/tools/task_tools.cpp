// The four task tools: descriptions, schemas, and the step from a call to the locked list.
#include "kernel/tools/task_tools.hpp"

#include <optional>
#include <string_view>

#include "kernel/model/tool_args.hpp"
#include "kernel/ports/tool_session.hpp"
#include "kernel/tools/now.hpp"
#include "kernel/tools/task_shared.hpp"
#include "kernel/tools/tool_arguments.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;
using model::TaskStoreSchema;
using Json = nlohmann::json;

// Puts the session's task list behind four tools the model can call. A call's JSON is decoded into
// a typed record, a session is required, and the list and record go to the matching operation
// declared in task_shared.hpp, whose result is the reply. Create, update and get run that
// operation inside the session's with_task_store callback, while list reads a copy from
// task_store(). The schemas come from the small builders here, so they share one shape: string
// properties in a closed object with at most one required key.
Json status_enum() { return Json::array({"pending", "in_progress", "completed", "deleted"}); }

// The braces build a JSON object, not an array, because each element is a pair whose first item is
// a string.
Json string_property(std::string_view description) { return {{"type", "string"}, {"description", description}}; }

// With a name, "required" becomes a one-element array, so task_get ends up with
// "required":["taskId"]. With nullopt the key is left out altogether, and a call with {} fits the
// schema.
Json object_schema(Json properties, std::optional<std::string_view> required) {
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (required) schema["required"] = Json::array({*required});
  return schema;
}

// Decodes the arguments, then runs `op` on the session's list with the lock held.
template <class Args, class Op>
model::ToolResult on_locked_list(std::string_view tool, const Json& arguments, const model::ToolContext& context,
                                 Op op) {
  // Decoding comes before the session check, so a call with bad arguments is answered as not
  // executed even when there is no session.
  auto args = decode_arguments<Args>(tool, arguments);
  if (!args) return std::unexpected(args.error());
  if (!context.session) return std::unexpected(Error::session(std::string(tool) + " requires session in ToolContext"));
  // The callback borrows op and args from this frame, so it has to finish before with_task_store
  // returns. This function is not a coroutine, which keeps the locked work free of suspension
  // points.
  return context.session->with_task_store([&](TaskStoreSchema& list) { return op(list, *args); });
}

}  // namespace

// task_create

std::string TaskCreateTool::name() const { return "task_create"; }

std::string TaskCreateTool::description() const {
  return "Create a new task in the session task list. Use this tool for:\n"
         "- Complex multi-step tasks requiring 3+ distinct actions\n"
         "- User-provided task lists (numbered or comma-separated)\n"
         "- Non-trivial operations that benefit from progress tracking\n"
         "- Explicit requests for task organization\n"
         "Do NOT use for: single straightforward tasks; trivial tasks completable in < 3 steps; purely "
         "conversational or informational requests.\n"
         "The task ID is auto-assigned (e.g. \"t-1\", \"t-2\"). Use task_update to change status.";
}

// There is no id property and the object is closed, so a caller cannot propose an id; that matches
// the description, which says ids are assigned.
Json TaskCreateTool::parameters_schema() const {
  Json subject = string_property("Short task title (1 line). Becomes immutable identity once task starts.");
  // One character is enough for the schema, and a blank counts as one; normalize, by contrast,
  // trims white space when subjects are compared.
  subject["minLength"] = 1;
  return object_schema(
      {{"subject", std::move(subject)},
       {"description", string_property("Optional longer description, acceptance criteria, or context.")},
       {"activeForm", string_property("Optional present-tense verb phrase shown in UI while in_progress.")}},
      "subject");
}

// Creating and updating change the list, so both are non_observation; the two reading tools are
// observation.
model::EffectClass TaskCreateTool::effect_class() const { return model::EffectClass::non_observation; }

// The parameters are taken by value because the body first runs when the awaitable is awaited. By
// then a caller's temporaries could be gone, whereas the coroutine frame keeps its own copies.
boost::asio::awaitable<model::ToolResult> TaskCreateTool::dispatch_json(Json arguments,
                                                                        model::ToolContext context) const {
  // The time is read before the lock is requested, so waiting for the lock is not part of the
  // stamp. The lambda may capture it by reference because on_locked_list returns before this frame
  // ends.
  const std::string now = now_iso_str();
  co_return on_locked_list<model::TaskCreateArgs>(
      "task_create", arguments, context,
      [&](TaskStoreSchema& list, const model::TaskCreateArgs& args) { return create_task(list, args, now); });
}

// task_update

std::string TaskUpdateTool::name() const { return "task_update"; }

// These rules are text for the model; dispatch_json only forwards the call, and update_task
// decides what is allowed. A rule that changes there has to change here too, or the model is told
// something else.
std::string TaskUpdateTool::description() const {
  return "Update a task's status, subject, or metadata.\n"
         "Status transitions:\n"
         "- pending -> in_progress (when starting work)\n"
         "- in_progress -> completed (when done)\n"
         "- any -> deleted (soft-delete, removes from list)\n"
         "Rules:\n"
         "- completed tasks are immutable (cannot change status or subject)\n"
         "- in_progress tasks: subject is locked, but description/activeForm can change\n"
         "- pending tasks: fully editable\n"
         "- Only one task may be in_progress at a time; complete the active task before starting another\n"
         "Mark tasks completed IMMEDIATELY after finishing. Do not batch completions.";
}

// Only taskId is required, so {"taskId":"t-1","status":"completed"} is a full call that names just
// the field to change.
Json TaskUpdateTool::parameters_schema() const {
  Json status = string_property("New status. Omit to keep current status.");
  // The list includes "deleted", which is how a task is removed: there is no separate delete tool.
  status["enum"] = status_enum();
  Json subject = string_property("New subject. Only allowed while status is \"pending\".");
  subject["minLength"] = 1;
  return object_schema({{"taskId", string_property("The task ID returned by task_create (e.g. \"t-1\").")},
                        {"status", std::move(status)},
                        {"subject", std::move(subject)},
                        {"description", string_property("Replace description.")},
                        {"activeForm", string_property("Replace activeForm.")}},
                       "taskId");
}

model::EffectClass TaskUpdateTool::effect_class() const { return model::EffectClass::non_observation; }

boost::asio::awaitable<model::ToolResult> TaskUpdateTool::dispatch_json(Json arguments,
                                                                        model::ToolContext context) const {
  const std::string now = now_iso_str();
  co_return on_locked_list<model::TaskUpdateArgs>(
      "task_update", arguments, context,
      [&](TaskStoreSchema& list, const model::TaskUpdateArgs& args) { return update_task(list, args, now); });
}

// task_get

std::string TaskGetTool::name() const { return "task_get"; }

std::string TaskGetTool::description() const {
  return "Retrieve the full details of a single task by its ID.\n"
         "The task is returned as JSON including id, subject, status, optional description, optional "
         "activeForm, createdAt and updatedAt.\n"
         "Soft-deleted tasks are still returned so you can inspect history; check the status field.";
}

Json TaskGetTool::parameters_schema() const {
  return object_schema({{"taskId", string_property("The task ID to retrieve (e.g. \"t-1\").")}}, "taskId");
}

model::EffectClass TaskGetTool::effect_class() const { return model::EffectClass::observation; }

// No time stamp is taken, since get_task receives the list as const and has no change to date.
boost::asio::awaitable<model::ToolResult> TaskGetTool::dispatch_json(Json arguments, model::ToolContext context) const {
  co_return on_locked_list<model::TaskGetArgs>(
      "task_get", arguments, context,
      [](TaskStoreSchema& list, const model::TaskGetArgs& args) { return get_task(list, args); });
}

// task_list

std::string TaskListTool::name() const { return "task_list"; }

std::string TaskListTool::description() const {
  return "List all tasks in the session task list.\n"
         "By default, soft-deleted tasks are excluded.\n"
         "Optionally pass status=\"pending\"|\"in_progress\"|\"completed\"|\"deleted\" to filter.\n"
         "The output includes a one-line progress summary at the top.";
}

// Nothing is required: {} asks for the tasks that are not deleted, and naming the status "deleted"
// is the way to list the others.
Json TaskListTool::parameters_schema() const {
  Json status = string_property("Filter by status. Omit for all non-deleted tasks.");
  status["enum"] = status_enum();
  return object_schema({{"status", std::move(status)}}, std::nullopt);
}

model::EffectClass TaskListTool::effect_class() const { return model::EffectClass::observation; }

boost::asio::awaitable<model::ToolResult> TaskListTool::dispatch_json(Json arguments,
                                                                      model::ToolContext context) const {
  // Arguments are read directly here, not through decode_arguments. A failure is therefore a json
  // error with the decoder's bare text, without the "invalid task_list arguments:" prefix and not
  // marked as not executed.
  auto args = model::TaskListArgs::read(arguments);
  if (!args) co_return std::unexpected(Error::json(args.error().message));
  if (!context.session) co_return std::unexpected(Error::session("task_list requires session in ToolContext"));
  // A copy, so the lock is not held while the listing is formatted.
  const TaskStoreSchema list = context.session->task_store();
  // The reply describes the list as it was when copied; a change made by another call after that
  // does not appear.
  co_return list_tasks(list, *args);
}

}  // namespace mirvak::kernel::tools
