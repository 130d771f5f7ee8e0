// Recognising a workflow request ("@workflow:" and "@task:" markers) in a prompt.
#include "kernel/engine/workflow/workflow_entry.hpp"

#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"

#include <vector>

namespace mirvak::kernel::engine {

namespace {

// Turns a prompt into a WorkflowEntry or an error text. parse_entry collects the ids behind both
// markers with marker_values; without a workflow id it hands the prompt back untouched, even when
// a task marker is present. Otherwise it requires exactly one id of each sort, cuts both markers
// out and lets collapse_whitespace close the gaps they leave. An id consists of ASCII letters,
// digits, dots, hyphens and underscores, so it ends at the first other character.
bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// Every non-empty identifier that directly follows `marker`, in order of appearance.
std::vector<std::string> marker_values(std::string_view text, std::string_view marker) {
  std::vector<std::string> values;
  std::size_t pos = 0;
  while ((pos = text.find(marker, pos)) != std::string_view::npos) {
    std::size_t start = pos + marker.size();
    std::size_t end = start;
    while (end < text.size() && is_id_char(text[end])) ++end;
    // A marker with no id character right behind it is skipped, not reported: "@task: R-1" yields
    // nothing, and parse_entry then sees no task.
    if (end > start) values.emplace_back(text.substr(start, end - start));
    pos = end;
  }
  return values;
}

void remove_all(std::string& text, const std::string& needle) {
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) text.erase(pos, needle.size());
}

// Words split on Unicode white space, joined by single blanks.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  std::size_t word_start = std::string_view::npos;
  auto flush = [&](std::size_t end) {
    // Without an open word there is nothing to copy, so leading, trailing and repeated blanks
    // leave no trace in the result.
    if (word_start == std::string_view::npos) return;
    if (!out.empty()) out.push_back(' ');
    out.append(text.substr(word_start, end - word_start));
    word_start = std::string_view::npos;
  };
  while (pos < text.size()) {
    auto decoded = kernel::text::decode_utf8(text, pos);
    // Bytes that do not decode count as part of a word and are copied unchanged.
    if (decoded.valid && kernel::text::is_unicode_whitespace(decoded.code_point)) {
      flush(pos);
    } else if (word_start == std::string_view::npos) {
      word_start = pos;
    }
    pos += decoded.length;
  }
  flush(text.size());
  return out;
}

}  // namespace

std::expected<WorkflowEntry, std::string> parse_entry(std::string_view text) {
  auto workflows = marker_values(text, "@workflow:");
  auto tasks = marker_values(text, "@task:");
  if (workflows.empty()) return WorkflowEntry{WorkflowEntry::Kind::Plain, std::string(text), {}, {}};
  if (workflows.size() > 1) return std::unexpected(std::string("multiple @workflow markers (ambiguous)"));
  if (tasks.empty()) return std::unexpected(std::string("workflow requires a @task:<req-id>"));
  if (tasks.size() > 1) return std::unexpected(std::string("multiple @task markers (ambiguous)"));
  // The requirement id is substituted into paths, argument vectors and working folders.
  const std::string& req = tasks.front();
  // Calling front() relies on marker_values never returning an empty id.
  if (req == "." || req == ".." || req.front() == '-') {
    return std::unexpected("requirement id '" + req +
                           "' is not allowed: it may not be \".\" or \"..\" nor start with \"-\"");
  }

  std::string rest(text);
  remove_all(rest, "@workflow:" + workflows.front());
  remove_all(rest, "@task:" + tasks.front());
  return WorkflowEntry{WorkflowEntry::Kind::Workflow, collapse_whitespace(rest), workflows.front(), tasks.front()};
}

}  // namespace mirvak::kernel::engine
