/*
 * Turns a tool call into a short label and, where one qualifies, a cleaned relative path. The name
 * is lower-cased and looked up in a fixed table, while the "path" argument is checked and rebuilt
 * component by component. The two results are independent: a refused or absent path still leaves
 * the label. No state is kept, and the file system is never consulted, so paths are judged by
 * their text alone.
 */
#include "app/companion/projection/tool_target.hpp"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "kernel/text/utf8.hpp"

namespace mirvak::app::companion::projection {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale; bytes of multi-byte characters stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// C0 controls, DEL and the C1 controls; bytes that do not decode count as control characters too.
bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Whole characters are decoded because a continuation byte can fall in the C1 range: "À" is C3
    // 80, and a bytewise test would take the 80 for a control character.
    const auto decoded = kernel::text::decode_utf8(text, pos);
    if (!decoded.valid) return true;
    const char32_t c = decoded.code_point;
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
    pos += decoded.length;
  }
  return false;
}

std::optional<std::string> admitted_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  // Refuses two dots anywhere, so a harmless name like "a..b" is left out too.
  if (path.find("..") != std::string_view::npos) return std::nullopt;
  if (has_control_character(path)) return std::nullopt;
  std::string joined;
  std::size_t start = 0;
  // Each round takes one component. "./src//main.cpp" yields ".", "src", "" and "main.cpp", and
  // comes out as "src/main.cpp".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      if (!joined.empty()) joined.push_back('/');
      joined.append(component);
      // The limit applies to the joined form, so dropped components do not count towards it.
      if (joined.size() > kMaxToolPathBytes) return std::nullopt;
    }
    start = end + 1;
  }
  // Paths such as "." or "./" have no component left and give no path.
  if (joined.empty()) return std::nullopt;
  return joined;
}

}  // namespace

std::string describe_tool_action(std::string_view tool_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kLabels = {{
      {"read", "Read file"},
      {"read_file", "Read file"},
      {"write", "Write file"},
      {"write_file", "Write file"},
      {"edit", "Edit file"},
      {"edit_file", "Edit file"},
      {"bash", "Run command"},
      {"shell", "Run command"},
      {"run_shell_command", "Run command"},
      {"grep", "Search files"},
      {"glob", "Inspect workspace"},
      {"list_dir", "Inspect workspace"},
      {"request_user_input", "Request user input"},
      {"mcp_list_tools", "List MCP tools"},
      {"mcp_call", "Call MCP tool"},
  }};
  const std::string name = ascii_lower(tool_name);
  for (const auto& [known, label] : kLabels) {
    // "Read_File" matches "read_file", but "read_files" matches nothing and gets the general
    // label.
    if (name == known) return std::string(label);
  }
  return "Tool action";
}

ToolTarget describe_tool_target(std::string_view tool_name, const nlohmann::json& args) {
  ToolTarget target{describe_tool_action(tool_name), std::nullopt};
  if (!args.is_object()) return target;
  const auto path = args.find("path");
  if (path == args.end() || !path->is_string()) return target;
  target.path = admitted_path(path->get_ref<const std::string&>());
  return target;
}

}  // namespace mirvak::app::companion::projection
