// Tool labels and the approval card texts shown on the phone.
#include "app/companion/projection/approval_card.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace mirvak::app::companion::session {
namespace {

using nlohmann::json;

// Runs one table through approval_card and compares the whole optional card, so wording, line
// breaks and the second field all count. Three results are possible: a descriptive card, an
// "Approval unavailable" card whose second field is false, and no card at all.
TEST(ApprovalCard, CardTable) {
  test_support::TempDir ws;
  // The file must exist before the table runs: write_file says "Overwrite" for src/existing.txt
  // and "Create" for src/new.txt, so the verb depends on what is on disk in the workspace.
  ws.write("src/existing.txt", "old");
  // Absolute paths in the table are built from this root. Those under it come back relative, as
  // root + "/src/existing.txt" shows src/existing.txt, while root + "/../sibling/f" starts with
  // the root yet is refused because it climbs out of it.
  const auto root = ws.path().string();
  struct Case {
    std::string tool;
    json args;
    // Empty where no card can be built: a required argument is missing, blank or of the wrong
    // type, or the tool has no card text, as with task_create.
    std::optional<ApprovalCard> card;
  };
  // Ends the write and edit cards that are granted a description. Only sizes reach the text, never
  // the content or the replaced strings.
  const std::string hidden = "\nContent hidden from projections";
  // Line counts cover a last line without a newline: "one line" is 1 line and 8 bytes, "a\nb\n" is
  // 2 lines and 4 bytes, empty content is 0 and 0. File refusals name just the last path
  // component, so /etc/passwd becomes passwd, while refused search roots name nothing. A null path
  // for grep counts as absent, but the number 3 gives no card. list_dir uses json::object()
  // because empty braces would make a null value. The literal "a\x01" is split from "b" since the
  // hex escape would otherwise swallow the b.
  const std::vector<Case> cases = {
      {"write_file",
       {{"path", "src/new.txt"}, {"content", "one line"}},
       ApprovalCard{"Write file: src/new.txt\nCreate complete file · 1 line · 8 bytes" + hidden}},
      {"write_file",
       {{"path", root + "/src/existing.txt"}, {"content", "a\nb\n"}},
       ApprovalCard{"Write file: src/existing.txt\nOverwrite complete file · 2 lines · 4 bytes" + hidden}},
      {"WRITE",
       {{"path", "./src/./x.txt"}, {"content", ""}},
       ApprovalCard{"Write file: src/x.txt\nCreate complete file · 0 lines · 0 bytes" + hidden}},
      {"write_file",
       {{"path", "/etc/passwd"}, {"content", "x"}},
       ApprovalCard{"Approval unavailable · File is outside the admitted workspace: passwd", false}},
      {"write_file",
       {{"path", "../up.txt"}, {"content", "x"}},
       ApprovalCard{"Approval unavailable · File is outside the admitted workspace: up.txt", false}},
      {"write_file",
       {{"path", root + "/../sibling/f"}, {"content", "x"}},
       ApprovalCard{"Approval unavailable · File is outside the admitted workspace: f", false}},
      {"write_file",
       {{"path",
         "a\x01"
         "b"},
        {"content", "x"}},
       ApprovalCard{"Approval unavailable · File is outside the admitted workspace: a\x01"
                    "b",
                    false}},
      {"write_file",
       {{"path", std::string(241, 'p')}, {"content", "x"}},
       ApprovalCard{"Approval unavailable · File is outside the admitted workspace: " + std::string(241, 'p'), false}},
      {"write_file", {{"path", "src/a.txt"}}, std::nullopt},
      {"write_file", {{"content", "x"}}, std::nullopt},
      {"edit",
       {{"path", "src/a.txt"}, {"old_text", "abc"}, {"new_text", "abcdef"}},
       ApprovalCard{"Edit file: src/a.txt\nReplace one match · 3 bytes → 6 bytes" + hidden}},
      {"edit_file",
       {{"path", "a.txt"}, {"old_text", ""}, {"new_text", "z"}, {"replace_all", true}},
       ApprovalCard{"Edit file: a.txt\nReplace all matches · 0 bytes → 1 bytes" + hidden}},
      {"edit", {{"path", "a.txt"}, {"old_text", "x"}}, std::nullopt},
      {"edit",
       {{"path", "/outside/a.txt"}, {"old_text", "x"}, {"new_text", "y"}},
       ApprovalCard{"Approval unavailable · File is outside the admitted workspace: a.txt", false}},
      {"read_file", {{"path", " notes/todo.md "}}, ApprovalCard{"Read workspace file: notes/todo.md"}},
      {"read_file",
       {{"path", "/var/log/syslog"}},
       ApprovalCard{"Approval unavailable · File is outside the admitted workspace: syslog", false}},
      {"read_file", {{"path", 7}}, std::nullopt},
      {"grep", {{"pattern", "TODO"}}, ApprovalCard{"Search workspace files"}},
      {"grep", {{"pattern", "TODO"}, {"path", "src"}}, ApprovalCard{"Search workspace files · root: src"}},
      {"grep", {{"pattern", "TODO"}, {"path", nullptr}}, ApprovalCard{"Search workspace files"}},
      {"grep", {{"pattern", "  "}}, std::nullopt},
      {"grep", {{"pattern", "x"}, {"path", 3}}, std::nullopt},
      {"glob",
       {{"pattern", "**/*.rs"}, {"path", "/tmp"}},
       ApprovalCard{"Approval unavailable · Workspace is outside the admitted root", false}},
      {"glob", {{"pattern", "*.md"}, {"path", root + "/docs"}}, ApprovalCard{"Inspect workspace files · root: docs"}},
      {"list_dir", json::object(), ApprovalCard{"List workspace directory"}},
      {"list_dir",
       {{"path", "../.."}},
       ApprovalCard{"Approval unavailable · Workspace is outside the admitted root", false}},
      {"bash",
       {{"command", "rm -rf build"}},
       ApprovalCard{"Run a command\nReview required · Command text is hidden from projections"}},
      {"shell", {{"cmd", "ls"}}, std::nullopt},
      {"mcp_call",
       {{"server", "docs.v2"}, {"tool", "search_all"}},
       ApprovalCard{"Call MCP tool: docs.v2 · search_all"}},
      {"mcp_call", {{"server", "docs v2"}, {"tool", "search"}}, std::nullopt},
      {"mcp_call", {{"server", "docs"}}, std::nullopt},
      {"task_create", {{"title", "x"}}, std::nullopt},
      {"request_user_input", {{"question", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A mismatch does not stop the loop, so one run reports each failing row, identified by its
    // tool and arguments.
    EXPECT_EQ(approval_card(c.tool, c.args, ws.path()), c.card) << c.tool << " " << c.args.dump();
  }
}

// Labels depend on the tool name alone, so no workspace or arguments are needed. Several names
// share one label, READ matches like read_file, and a name without its own label, such as
// task_create, falls back to "Tool action".
TEST(ApprovalCard, ToolLabels) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"read_file", "Read file"},
      {"READ", "Read file"},
      {"write_file", "Write file"},
      {"write", "Write file"},
      {"edit_file", "Edit file"},
      {"edit", "Edit file"},
      {"bash", "Run command"},
      {"run_shell_command", "Run command"},
      {"shell", "Run command"},
      {"grep", "Search files"},
      {"glob", "Inspect workspace"},
      {"list_dir", "Inspect workspace"},
      {"request_user_input", "Request user input"},
      {"mcp_list_tools", "List MCP tools"},
      {"mcp_call", "Call MCP tool"},
      {"task_create", "Tool action"},
  };
  // The tool name is added to the failure text because rows with equal labels could not be told
  // apart by the label.
  for (const auto& [tool, label] : cases) EXPECT_EQ(tool_label(tool), label) << tool;
}

}  // namespace
}  // namespace mirvak::app::companion::session
