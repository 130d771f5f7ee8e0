// The built-in system prompt. Its texts are what the model is told; change them with care.
#include "kernel/engine/context/system_prompt.hpp"

#include <algorithm>

#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/ports/clock.hpp"

namespace mirvak::kernel::engine {

namespace {

// Builds the opening text of a session's system prompt from fixed passages and the session's
// setup. `meta_for` runs first and copies the setup out of the engine context;
// `build_system_prompt` then writes that record's workspace, model and approval mode into the
// prompt. The tool names are read from the registry, not from the record's `tools`, so both calls
// need the same registry in the same state for prompt and record to agree.
constexpr std::string_view kIdentity =
    "You are mirvak, a clean-room terminal coding agent working in the user's workspace.\n";

// Each piece starts with a newline and the last one ends without one, so the section closes the
// tool line before it and leaves its own last line for the builder to end.
constexpr std::string_view kTaskSection =
    "\nTask management uses a V2 CRUD model. Use the four `task_*` tools:"
    "\n- `task_create` to add a new task (subject, optional description, optional activeForm). Auto-dedup; "
    "auto-id."
    "\n- `task_update` to change a task's status, subject, description, or activeForm."
    "\n- `task_get` to retrieve one task by id."
    "\n- `task_list` to list tasks, optionally filtered by status (default: hides deleted)."
    "\nRules:"
    "\n- For non-trivial multi-step implementation, create a concise durable task plan before broad "
    "inspection, keep one task in progress, and use task state to advance from investigation to "
    "implementation and verification. Keep plan steps outcome-oriented and independently verifiable. Do not "
    "make exhaustive repository inspection a standalone milestone. Do not create tasks for simple work."
    "\n- Mark tasks `in_progress` as you start them and `completed` immediately when done \u2014 do not batch "
    "completions."
    "\n- Completed tasks are immutable (status and subject locked)."
    "\n- In-progress tasks: subject is locked; description/activeForm remain editable."
    "\n- Only one task may be in_progress at a time; complete it before starting the next task.";

constexpr std::string_view kClosing =
    "For implementation requests, inspect only as much as needed to act safely. Once you have enough "
    "evidence to act, make concrete workspace changes and verify them. Do not substitute repeated or broader "
    "inspection for delivery. Continue until the task is complete or a real blocker prevents further "
    "progress. Be concise. Use tools for any non-trivial work. End with one concise final message when the "
    "task is complete.";

}  // namespace

// `context` is not read here; what the prompt says of the setup comes from `meta`.
std::string build_system_prompt(const EngineContext& /*context*/, const model::ToolRegistry& registry,
                                const SessionMeta& meta) {
  // The record copied these from the context when the front end made it.
  std::string prompt(kIdentity);
  prompt += "Workspace: " + meta.workspace + "\n";
  prompt += "Model: " + meta.model + "\n";
  prompt += "Approval: " + meta.approval_mode + " (yolo = no prompts)\n";
  prompt += "Available tools: ";
  const auto names = registry.names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) prompt += ", ";
    prompt += names[i];
  }
  const auto again = registry.names();
  // One name with the prefix brings in the whole section: "task_get" does, "task" does not.
  if (std::any_of(again.begin(), again.end(), [](const std::string& n) { return n.starts_with("task_"); })) {
    prompt += kTaskSection;
  }
  // Ends whichever line is open, the tool list or the last task rule, so that the closing text
  // starts on a line of its own.
  prompt += "\n";
  prompt += kClosing;
  return prompt;
}

SessionMeta meta_for(const EngineContext& context, const model::ToolRegistry& registry) {
  SessionMeta meta;
  meta.session_id = context.session_id;
  meta.model = context.model;
  meta.workspace = context.workspace.string();
  meta.approval_mode = context.approval_mode;
  meta.tools = registry.names();
  // A context without a clock falls back to the system clock, so `created_at` is set either way.
  meta.created_at = context.clock ? context.clock->now() : std::chrono::system_clock::now();
  return meta;
}

}  // namespace mirvak::kernel::engine
