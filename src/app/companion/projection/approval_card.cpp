// Tool labels and approval card texts.
#include "app/companion/projection/approval_card.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirvak::app::companion::session {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Returns a view into the caller's buffer, so the source string must outlive it. Input that is all
// whitespace gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // For " a b " the first kept index is 1 and the last is 3, so the length is 3 - 1 + 1 = 3,
  // giving "a b".
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Detects ASCII controls, DEL and the C1 controls U+0080 to U+009F in their two-byte UTF-8 form.
bool has_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 32 || c == 127) return true;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Gives a pointer into args, valid only while args lives unchanged. Null covers a non-object, a
// missing key and a value of another type, so callers need one check.
const std::string* string_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

/// Rust's `str::lines` count: a final line feed ends the last line rather than starting one.
std::size_t line_count(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // "a\nb" has one line feed plus an unfinished line, so 2; "a\nb\n" has two line feeds and also
  // gives 2.
  if (text.back() != '\n') ++lines;
  return lines;
}

// Null is refused here, which is what lets the caller dereference both names after this check. The
// allowed characters exclude spaces and line breaks, so a name cannot change the layout of the
// card.
bool mcp_name(const std::string* s) {
  if (!s || s->empty() || s->size() > 128) return false;
  return std::all_of(s->begin(), s->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// Used for the refusal text, so that it shows just a file name and not the refused directory.
// "/other/notes.txt" gives "notes.txt"; a path ending in a slash has no filename and gives "file".
std::string last_component(std::string_view raw) {
  auto name = std::filesystem::path(std::string(trim(raw))).filename().string();
  return name.empty() ? "file" : name;
}

}  // namespace

// Compares the whole lower-cased name, so "Bash" and "bash" share a label but "bash_tool" falls
// through to the generic one.
std::string tool_label(std::string_view tool_name) {
  const auto name = lower(tool_name);
  if (name == "read_file" || name == "read") return "Read file";
  if (name == "write_file" || name == "write") return "Write file";
  if (name == "edit_file" || name == "edit") return "Edit file";
  if (name == "bash" || name == "run_shell_command" || name == "shell") return "Run command";
  if (name == "grep") return "Search files";
  if (name == "glob" || name == "list_dir") return "Inspect workspace";
  if (name == "request_user_input") return "Request user input";
  if (name == "mcp_list_tools") return "List MCP tools";
  if (name == "mcp_call") return "Call MCP tool";
  return "Tool action";
}

// Reduces an absolute path to its part below the workspace, then filters the components of that or
// of an originally relative path in one shared loop. Works on path text without touching the disk.
std::optional<std::string> admitted_path(std::string_view raw, const std::filesystem::path& workspace) {
  const auto trimmed = trim(raw);
  // Runs after trimming, so a line feed at the end of the raw path is tolerated but one in the
  // middle refuses it.
  if (has_control(trimmed)) return std::nullopt;
  std::filesystem::path path{std::string(trimmed)};
  if (path.is_absolute()) {
    // Lexical, component by component: a ".." left in the rest is refused below.
    auto root = workspace.lexically_normal();
    const auto& inside = path;
    auto r = root.begin();
    auto p = inside.begin();
    // Whole components are compared, so "/work/app2/x" does not match the workspace "/work/app",
    // while "/work/app/src/a.cpp" leaves "src/a.cpp". A workspace written with a trailing slash
    // ends in an empty component, and the loop stops there instead of trying to match it.
    for (; r != root.end() && !r->empty(); ++r, ++p) {
      if (p == inside.end() || *p != *r) return std::nullopt;
    }
    std::filesystem::path rest;
    for (; p != inside.end(); ++p) rest /= *p;
    path = rest;
  }
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const auto text = part.string();
    // Empty components come from a trailing slash. Dropping them and "." turns "./src/a/" into
    // "src/a".
    if (text.empty() || text == ".") continue;
    // Any ".." is refused, even one that would stay inside: "src/../a.cpp" gives nothing rather
    // than "a.cpp".
    if (text == ".." || part.has_root_directory() || part.has_root_name() || text == "/") return std::nullopt;
    parts.push_back(text);
  }
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  // A path naming the workspace itself, or ".", leaves no components and so gives nothing. The
  // limit counts bytes, separators included.
  if (joined.empty() || joined.size() > 240) return std::nullopt;
  return joined;
}

// Has three outcomes: no card when arguments are missing or malformed, a card with actionable
// false when a path is refused, and otherwise an actionable card, which is the struct's default.
std::optional<ApprovalCard> approval_card(std::string_view tool_name, const nlohmann::json& args,
                                          const std::filesystem::path& workspace) {
  const auto name = lower(tool_name);
  if (name == "read_file" || name == "read" || name == "write_file" || name == "write" || name == "edit_file" ||
      name == "edit") {
    const auto* path = string_arg(args, "path");
    if (!path) return std::nullopt;
    const auto admitted = admitted_path(*path, workspace);
    if (!admitted) {
      return ApprovalCard{"Approval unavailable · File is outside the admitted workspace: " + last_component(*path),
                          false};
    }
    // Only the six names tested above reach this point, so a substring search is enough to tell
    // the groups apart; what is left after the write branch is an edit.
    if (name.find("read") != std::string::npos) return ApprovalCard{"Read workspace file: " + *admitted};
    if (name.find("write") != std::string::npos) {
      const auto* content = string_arg(args, "content");
      if (!content) return std::nullopt;
      std::error_code ec;
      // The error_code overload does not throw. If the check fails it returns false, and the card
      // then says "Create". For content "a\nb\n" the card reports 2 lines and 4 bytes.
      const bool exists = std::filesystem::exists(workspace / *admitted, ec);
      const auto lines = line_count(*content);
      return ApprovalCard{"Write file: " + *admitted + "\n" + (exists ? "Overwrite" : "Create") + " complete file · " +
                          std::to_string(lines) + " " + (lines == 1 ? "line" : "lines") + " · " +
                          std::to_string(content->size()) + " bytes\nContent hidden from projections"};
    }
    const auto* old_text = string_arg(args, "old_text");
    const auto* new_text = string_arg(args, "new_text");
    if (!old_text || !new_text) return std::nullopt;
    // The key must be known to exist before operator[] is used on a const JSON object. A
    // replace_all that is not a boolean counts as false.
    const bool all =
        args.contains("replace_all") && args["replace_all"].is_boolean() && args["replace_all"].get<bool>();
    return ApprovalCard{"Edit file: " + *admitted + "\n" + (all ? "Replace all matches" : "Replace one match") + " · " +
                        std::to_string(old_text->size()) + " bytes → " + std::to_string(new_text->size()) +
                        " bytes\nContent hidden from projections"};
  }
  if (name == "grep" || name == "glob" || name == "list_dir") {
    // The pattern is required for grep and glob but is not copied into the card; list_dir needs
    // none.
    if (name != "list_dir") {
      const auto* pattern = string_arg(args, "pattern");
      if (!pattern || trim(*pattern).empty()) return std::nullopt;
    }
    const std::string label = name == "grep"   ? "Search workspace files"
                              : name == "glob" ? "Inspect workspace files"
                                               : "List workspace directory";
    std::optional<std::string> root;
    // A null path is treated like an absent one, giving a card without a root. A path of another
    // non-string type gives no card.
    if (args.is_object() && args.contains("path") && !args["path"].is_null()) {
      const auto* path = string_arg(args, "path");
      if (!path) return std::nullopt;
      root = admitted_path(*path, workspace);
      if (!root) return ApprovalCard{"Approval unavailable · Workspace is outside the admitted root", false};
    }
    if (root) return ApprovalCard{label + " · root: " + *root};
    return ApprovalCard{label};
  }
  if (name == "bash" || name == "run_shell_command" || name == "shell") {
    if (!string_arg(args, "command")) return std::nullopt;
    return ApprovalCard{"Run a command\nReview required · Command text is hidden from projections"};
  }
  if (name == "mcp_call") {
    const auto* server = string_arg(args, "server");
    const auto* tool = string_arg(args, "tool");
    if (!mcp_name(server) || !mcp_name(tool)) return std::nullopt;
    return ApprovalCard{"Call MCP tool: " + *server + " · " + *tool};
  }
  // Having a label does not imply having a card: "request_user_input" is known to tool_label but
  // ends here.
  return std::nullopt;
}

}  // namespace mirvak::app::companion::session
