// Reply cleaning: reasoning text before "</think>" and Markdown fences around the JSON.
#include "workflow_compiler/json_fences.hpp"

#include "kernel/text/whitespace.hpp"

namespace mirvak::workflow_compiler {

// Works on a view of the reply and copies only on return, so each step just moves the ends of that
// view.
std::string strip_json_fences(std::string_view reply) {
  using kernel::text::trim;
  constexpr std::string_view kThinkEnd = "</think>";
  constexpr std::string_view kFence = "```";
  std::string_view s = trim(reply);
  if (auto at = s.rfind(kThinkEnd); at != std::string_view::npos) s = trim(s.substr(at + kThinkEnd.size()));
  // Tested before the bare fence, which also matches here and would leave "json" at the head of
  // the text.
  if (s.starts_with("```json")) {
    s.remove_prefix(7);
  } else if (s.starts_with(kFence)) {
    s.remove_prefix(kFence.size());
  } else {
    return std::string(s);
  }
  s = trim(s);
  while (s.ends_with(kFence)) s.remove_suffix(kFence.size());
  return std::string(trim(s));
}

}  // namespace mirvak::workflow_compiler
