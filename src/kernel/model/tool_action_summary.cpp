// Action and observation summaries of tool calls.
#include "kernel/model/tool_action_summary.hpp"

#include <array>
#include <span>

#include "kernel/model/value_preview.hpp"
#include "kernel/text/lines.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::kernel::model {
namespace {

// The width limits the value's preview; the key and equals sign are added outside it.
constexpr std::size_t kActionWidth = 96;
// Smaller than kActionWidth because the fallback puts two members on one row.
constexpr std::size_t kMemberWidth = 40;
constexpr std::size_t kObservationWidth = 96;

// The arrays are static, so the returned span stays valid after the call. Their order is a
// priority: the caller takes the first key that is present, so grep arguments holding both path
// and pattern are summed up by pattern. A name not listed here gets the broader kAny list.
std::span<const std::string_view> preferred_keys(std::string_view name) {
  static constexpr std::array<std::string_view, 2> kBash = {"cmd", "command"};
  static constexpr std::array<std::string_view, 1> kPath = {"path"};
  static constexpr std::array<std::string_view, 2> kSearch = {"pattern", "path"};
  static constexpr std::array<std::string_view, 1> kTitle = {"title"};
  static constexpr std::array<std::string_view, 3> kTask = {"taskId", "task_id", "id"};
  static constexpr std::array<std::string_view, 8> kAny = {"path",  "cmd",    "command", "pattern",
                                                           "title", "taskId", "task_id", "id"};
  if (name == "bash") return kBash;
  if (name == "read_file" || name == "write_file" || name == "edit" || name == "list_dir") return kPath;
  if (name == "grep" || name == "glob") return kSearch;
  if (name == "task_create") return kTitle;
  if (name == "task_update" || name == "task_get") return kTask;
  return kAny;
}

}  // namespace

std::string summarize_tool_action(std::string_view name, const nlohmann::json& args) {
  if (!args.is_object()) return "args=" + value_preview(args, kActionWidth);
  for (std::string_view key : preferred_keys(name)) {
    const auto it = args.find(std::string(key));
    // Presence decides, not content: a preferred key that holds null still wins over the later
    // ones.
    if (it != args.end()) return std::string(key) + "=" + value_preview(*it, kActionWidth);
  }
  if (args.empty()) return "tool=" + std::string(name);
  std::string out;
  int shown = 0;
  for (const auto& [key, value] : args.items()) {  // members in key order
    // With members c, a and b, none of them preferred, a and b are shown and c is dropped.
    if (shown == 2) break;
    if (shown++ > 0) out += ' ';
    out += key + "=" + value_preview(value, kMemberWidth);
  }
  return out;
}

std::string summarize_tool_observation(std::string_view result_preview) {
  for (std::string_view line : text::split_lines(result_preview)) {
    const std::string_view trimmed = text::trim(line);
    // Blank lines are skipped, so a blank line followed by "  done " gives "done". Empty or
    // all-blank text runs out of lines and becomes "ok".
    if (!trimmed.empty()) return shorten_preview(std::string(trimmed), kObservationWidth);
  }
  return "ok";
}

}  // namespace mirvak::kernel::model
