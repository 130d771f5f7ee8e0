// Registers the workspace tools as factories of the default tool set.
#include "kernel/tools/workspace_tools.hpp"

#include <memory>

#include "kernel/model/tool_registry.hpp"
#include "kernel/tools/agent_run.hpp"
#include "kernel/tools/bash.hpp"
#include "kernel/tools/edit.hpp"
#include "kernel/tools/glob.hpp"
#include "kernel/tools/goal_tools.hpp"
#include "kernel/tools/grep.hpp"
#include "kernel/tools/list_dir.hpp"
#include "kernel/tools/playwright/playwright_test_tool.hpp"
#include "kernel/tools/read.hpp"
#include "kernel/tools/task_tools.hpp"
#include "kernel/tools/write.hpp"

namespace mirvak::kernel::tools {

// Only factories are stored here; no tool is constructed until one of them is called. The names
// are distinct, so no line replaces another, and their order carries no meaning within this
// function.
void register_workspace_tools() {
  using model::set_default_tool_factory;
  // Each factory captures nothing and makes a new instance per call. The instance is const, so
  // those who share it cannot change it through the pointer.
  set_default_tool_factory("bash", [] { return std::make_shared<const BashTool>(); });
  // The type sits in the nested `playwright` namespace, hence the qualifier.
  set_default_tool_factory("playwright_test", [] { return std::make_shared<const playwright::PlaywrightTestTool>(); });
  set_default_tool_factory("read_file", [] { return std::make_shared<const ReadTool>(); });
  // `WriteTool::name()` returns this same text from a separate literal, so a rename has to change
  // both places.
  set_default_tool_factory("write_file", [] { return std::make_shared<const WriteTool>(); });
  set_default_tool_factory("edit", [] { return std::make_shared<const EditTool>(); });
  set_default_tool_factory("grep", [] { return std::make_shared<const GrepTool>(); });
  set_default_tool_factory("glob", [] { return std::make_shared<const GlobTool>(); });
  set_default_tool_factory("list_dir", [] { return std::make_shared<const ListDirTool>(); });
  set_default_tool_factory("get_goal", [] { return std::make_shared<const GetGoalTool>(); });
  set_default_tool_factory("create_goal", [] { return std::make_shared<const CreateGoalTool>(); });
  set_default_tool_factory("update_goal", [] { return std::make_shared<const UpdateGoalTool>(); });
  set_default_tool_factory("task_create", [] { return std::make_shared<const TaskCreateTool>(); });
  set_default_tool_factory("task_update", [] { return std::make_shared<const TaskUpdateTool>(); });
  set_default_tool_factory("task_get", [] { return std::make_shared<const TaskGetTool>(); });
  set_default_tool_factory("task_list", [] { return std::make_shared<const TaskListTool>(); });
  // A further built-in tool needs its own line in this function and its header included above.
  set_default_tool_factory("agent_run", [] { return std::make_shared<const AgentRunTool>(); });
}

}  // namespace mirvak::kernel::tools
