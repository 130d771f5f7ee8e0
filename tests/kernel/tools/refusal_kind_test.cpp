// Refusals of the tools that change things: every one that comes before the first change is a
// not-executed error (the session goes on after it), and it changes nothing.
#include <stdlib.h>

#include <set>

#include <gtest/gtest.h>

#include "kernel/engine/session/session.hpp"
#include "kernel/model/task.hpp"
#include "kernel/tools/bash.hpp"
#include "kernel/tools/edit.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/task_tools.hpp"
#include "kernel/tools/write.hpp"
#include "support/expected/tool_texts.hpp"
#include "support/temp_dir.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::ErrorKind;
using nlohmann::json;
using testing::dispatch;
using testing::text_of;
using testing::Workspace;
namespace fs = std::filesystem;

std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

TEST(ToolRefusals, WriteFileRefusesBeforeTouchingAnything) {
  Workspace ws;
  ws.write("kept.txt", "kept");
  struct Case {
    std::string name;
    json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"path of the wrong type",
       {{"path", 5}, {"content", "x"}},
       "tool invalid write_file arguments: invalid type: integer `5`, expected a string"},
      {"missing content", {{"path", "f"}}, "tool invalid write_file arguments: missing field `content`"},
      {"content over the cap",
       {{"path", "new/f"}, {"content", std::string(1'000'001, 'a')}},
       "tool content too large: 1000001 bytes (max 1000000)"},
      {"escape through a missing folder",
       {{"path", "new/../../outside/f"}, {"content", "x"}},
       "tool path escapes workspace: \"" + ws.canonical() + "/new/../../outside/f\""},
      {"escape by an absolute path", {{"path", (ws.base() / "abs.txt").string()}, {"content", "x"}}, ""},
      // The operating system would read "new\0/f" as "new": the path is refused whole.
      {"NUL byte",
       {{"path", std::string("new\0/f", 6)}, {"content", "x"}},
       "tool path contains a NUL byte: \"new\\0/f\""},
      {"NUL byte in a name",
       {{"path", std::string("a\0b", 3)}, {"content", "x"}},
       "tool path contains a NUL byte: \"a\\0b\""},
      {"no file name", {{"path", "new/.."}, {"content", "x"}}, ""},
  };
  const auto before = tree(ws.base());
  for (const auto& c : cases) {
    const auto result = dispatch(WriteTool{}, c.args, ws.context());
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::ToolNotExecuted) << c.name << ": " << text_of(result);
    if (!c.text.empty()) {
      EXPECT_EQ(text_of(result), c.text) << c.name;
    }
  }
  EXPECT_EQ(tree(ws.base()), before) << "a refused write created or changed something";
  EXPECT_EQ(ws.read("kept.txt"), "kept");
}

// The protected area is checked on where the file would go, before its missing folders exist.
TEST(ToolRefusals, ProtectedPathIsRefusedBeforeItsFoldersAreCreated) {
  Workspace ws;
  ws.write(".mirvak/notes.txt", "n");
  std::optional<test_support::ScopedEnv> protection;
  protection.emplace("MIRVAK_PROTECTED_ACCEPTANCE", "1");
  const auto result =
      dispatch(WriteTool{}, {{"path", ".mirvak/acceptance/new/deep/spec.ts"}, {"content", "x"}}, ws.context());
  protection.reset();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ErrorKind::ToolNotExecuted);
  EXPECT_EQ(result.error().message(), test_support::expected::kProtectedAssetMessage);
  EXPECT_FALSE(fs::exists(ws.at(".mirvak/acceptance")));
}

TEST(ToolRefusals, EditBashAndTaskToolsRefuseAsNotExecuted) {
  Workspace ws;
  auto session = std::make_shared<engine::Session>(
      engine::Session::new_session("s1", ws.root(), model::TaskStoreSchema::empty("s1"), /*resumed=*/false));
  model::ToolContext context = ws.context();
  context.session = session;
  ASSERT_TRUE(dispatch(TaskCreateTool{}, {{"subject", "first"}}, context));
  const auto list_before = session->task_store();

  struct Case {
    std::string name;
    const model::Tool& tool;
    json args;
    std::string text;
  };
  const EditTool edit;
  const BashTool bash;
  const TaskCreateTool create;
  const TaskUpdateTool update;
  const std::vector<Case> cases = {
      {"edit of a missing file", edit, {{"path", "missing.txt"}, {"old_text", "a"}, {"new_text", "b"}}, ""},
      {"edit with a wrong type", edit, {{"path", "f"}, {"old_text", 1}, {"new_text", "b"}}, ""},
      {"bash without a command", bash, {{"timeout_secs", 1}}, "tool invalid bash arguments: missing field `command`"},
      {"blank subject", create, {{"subject", "   "}}, "tool subject must be a non-empty string"},
      {"blank task id",
       update,
       {{"taskId", " "}, {"status", "completed"}},
       "tool taskId is required and must be a non-empty string"},
      {"unknown status",
       update,
       {{"taskId", "t-1"}, {"status", "done"}},
       "tool invalid status \"done\"; must be one of: pending, in_progress, completed, deleted"},
      {"nothing to change",
       update,
       {{"taskId", "t-1"}},
       "tool at least one field (status, subject, description, activeForm) must be provided"},
      {"blank new subject", update, {{"taskId", "t-1"}, {"subject", " "}}, "tool subject must be a non-empty string"},
  };
  for (const auto& c : cases) {
    const auto result = dispatch(c.tool, c.args, context);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::ToolNotExecuted) << c.name << ": " << text_of(result);
    if (!c.text.empty()) {
      EXPECT_EQ(text_of(result), c.text) << c.name;
    }
  }
  EXPECT_EQ(session->task_store(), list_before);
  EXPECT_EQ(tree(ws.root()), std::set<std::string>{});
}

}  // namespace
}  // namespace mirvak::kernel::tools
