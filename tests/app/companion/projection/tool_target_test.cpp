// Tool labels and the paths a tool call may show on the phone.
#include "app/companion/projection/tool_target.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace mirvak::app::companion::projection {
namespace {

// Matching takes the entire name once its ASCII letters are lowered: READ_File finds read_file,
// but reader and file_reader contain a known name and still get the fallback. Nothing is trimmed
// either, so "bash " with a trailing space is unknown.
TEST(ToolTargetLabels, WholeNamesAfterAsciiLowerCasing) {
  struct LabelRow {
    const char* name;
    const char* label;
  };
  const LabelRow rows[] = {
      {"read_file", "Read file"},
      {"READ_File", "Read file"},
      {"read", "Read file"},
      {"file_reader", "Tool action"},
      {"reader", "Tool action"},
      {"Write", "Write file"},
      {"edit_file", "Edit file"},
      {"bash", "Run command"},
      {"run_shell_command", "Run command"},
      {"grep", "Search files"},
      {"glob", "Inspect workspace"},
      {"list_dir", "Inspect workspace"},
      {"request_user_input", "Request user input"},
      {"mcp_list_tools", "List MCP tools"},
      {"MCP_CALL", "Call MCP tool"},
      {"", "Tool action"},
      {"bash ", "Tool action"},
  };
  for (const auto& row : rows) EXPECT_EQ(describe_tool_action(row.name), row.label) << row.name;
}

// Paths are judged on the arguments alone, with no workspace on disk. Empty segments and "."
// segments are dropped before the result is shown, so "./src//main.cpp" gives src/main.cpp and
// "./" leaves nothing to show.
TEST(ToolTargetPaths, OnlyRelativeWorkspacePathsWithinTheLimit) {
  struct PathRow {
    nlohmann::json args;
    std::optional<std::string> path;
  };
  // Sized so that "x/" brings it to 241, one byte past the limit. The accepted neighbour is 243
  // bytes as typed and 240 after cleaning, which shows that the limit applies to the cleaned path.
  const std::string long_component(239, 'a');
  const PathRow rows[] = {
      {{{"path", "./src//main.cpp"}}, "src/main.cpp"},
      {{{"path", "a/./b/"}}, "a/b"},
      {{{"path", "notes.md"}}, "notes.md"},
      {{{"path", "../secret"}}, std::nullopt},
      {{{"path", "a/b..c"}}, std::nullopt},  // any ".." at all
      {{{"path", "/etc/passwd"}}, std::nullopt},
      {{{"path", "a\x01.txt"}}, std::nullopt},
      {{{"path", "a\xc2\x85.txt"}}, std::nullopt},  // a C1 control
      {{{"path", "caf\xc3\xa9.txt"}}, "caf\xc3\xa9.txt"},
      {{{"path", "./"}}, std::nullopt},
      {{{"path", ""}}, std::nullopt},
      {{{"path", "x/" + long_component}}, std::nullopt},                            // 241 bytes once joined
      {{{"path", "./x//" + std::string(238, 'a')}}, "x/" + std::string(238, 'a')},  // 240 bytes
      {{{"path", 7}}, std::nullopt},
      {{{"file", "a.txt"}}, std::nullopt},
      {nlohmann::json::array({"a.txt"}), std::nullopt},
  };
  for (const auto& row : rows) {
    const auto target = describe_tool_target("write_file", row.args);
    // The label must survive a refused path: a target without a path still says which action is
    // meant.
    EXPECT_EQ(target.label, "Write file");
    EXPECT_EQ(target.path, row.path) << row.args.dump();
  }
}

}  // namespace
}  // namespace mirvak::app::companion::projection
