// Reading single trace events: messages, stack locations, request headers and URL display.
#include <array>

#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/playwright/diagnostics/evidence_access.hpp"
#include "kernel/tools/playwright/diagnostics/trace_diagnostics.hpp"
#include "kernel/tools/playwright/file_facts.hpp"
#include "kernel/tools/playwright/result.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {

using Json = nlohmann::json;

// Turns parts of single trace events into short display values and checks names taken from a page.
// The functions share no state and can be called in any order; what is missing or has the wrong
// type yields nothing, or 0 for a line or column. URLs lose their private parts, and a stack
// location is given only for a regular file inside the workspace.
std::string sanitize_url(std::string_view text) {
  text = text.substr(0, text.find('#'));
  text = text.substr(0, text.find('?'));
  std::string out;
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const std::string_view scheme = text.substr(0, sep);
    const std::string lower = ascii_lowered(scheme);
    if (lower == "http" || lower == "https") {
      const std::string_view after = text.substr(sep + 3);
      const auto slash = after.find('/');
      std::string_view authority = after.substr(0, slash);
      // User information never leaves the archive.
      if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
      out = std::string(scheme) + "://" + std::string(authority) +
            std::string(slash == std::string_view::npos ? std::string_view{} : after.substr(slash));
    } else {
      out = std::string(scheme) + ":[redacted]";
    }
  } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
    // Without "://" everything after the first colon is hidden, so "data:text/html,hi" becomes
    // "data:[redacted]".
    out = std::string(text.substr(0, colon)) + ":[redacted]";
  } else {
    out = std::string(text);
  }
  return truncate(text::utf8_lossy(out), 300);
}

std::optional<std::string> trace_message(const Json& event) {
  using Path = std::array<std::string_view, 4>;
  // Shorter paths leave their remaining slots empty, and the first empty key ends the lookup. The
  // order of the list decides which message wins when an event has several.
  static constexpr std::array<Path, 5> kPaths{Path{"message"}, Path{"error", "message"}, Path{"params", "message"},
                                              Path{"params", "error", "message"},
                                              Path{"params", "error", "error", "message"}};
  for (const auto& path : kPaths) {
    const Json* node = &event;
    for (const auto key : path) {
      if (key.empty() || node == nullptr) break;
      node = json_member(*node, key);
    }
    // A value that is not a string does not end the search: with a number under "message", the
    // text under "error/message" is still found.
    if (node != nullptr && node->is_string()) return node->get<std::string>();
  }
  return std::nullopt;
}

std::optional<std::string> trace_stack_location(const Json& event, std::string_view workspace,
                                                std::string_view working_directory) {
  const Json* stack = json_array(event, "stack");
  if (stack == nullptr || stack->empty()) return std::nullopt;
  // Only the first frame counts; if its file is unusable, later frames are not tried.
  const Json& frame = stack->front();
  const std::string* file = json_string(frame, "file");
  if (file == nullptr || file->empty()) return std::nullopt;
  const std::string path = file->starts_with('/') ? *file : join_path(working_directory, *file);
  const auto root = canonical_path(workspace);
  const auto canonical = canonical_path(path);
  // Both paths are made canonical before the prefix test, since a raw path with ".." could start
  // with the workspace and still lead out of it.
  if (!root || !canonical || !path_starts_with(*canonical, *root)) return std::nullopt;
  const auto facts = stat_path(*canonical);
  if (!facts || !facts->regular) return std::nullopt;
  std::string relative = relative_below(*root, *canonical).value_or(*canonical);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  const auto number = [&](std::string_view key) {
    const Json* m = json_member(frame, key);
    return m != nullptr ? json_unsigned(*m).value_or(0) : 0;
  };
  return text::utf8_lossy(relative) + ":" + std::to_string(number("line")) + ":" + std::to_string(number("column"));
}

std::optional<std::string> request_header(const Json& request, std::string_view name) {
  const Json* headers = json_array(request, "headers");
  if (headers == nullptr) return std::nullopt;
  for (const auto& header : *headers) {
    const std::string* header_name = json_string(header, "name");
    if (header_name == nullptr || !ascii_iequals(*header_name, name)) continue;
    const std::string* value = json_string(header, "value");
    // The first header with the name decides, even if a later duplicate has a usable value.
    if (value == nullptr) return std::nullopt;
    return *value;
  }
  return std::nullopt;
}

bool is_valid_tag_name(std::string_view tag) {
  if (tag.empty() || tag.size() > 40) return false;
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // The first character has a stricter rule than the rest: "h1" passes, "1h" and "-x" do not.
  if (!letter(tag.front())) return false;
  for (char c : tag) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

bool is_valid_element_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id) {
    // Unlike a tag name, an id may begin with a digit or a sign, so "1:a" is accepted.
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace mirvak::kernel::tools::playwright::diagnostics
