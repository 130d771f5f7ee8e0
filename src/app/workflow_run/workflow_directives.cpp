// The directives a task text may open with: an explicit restart or an acceptance repair.
#include <algorithm>

#include "app/workflow_run/execution_selection.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::workflow_run {

namespace {

// Splits the opening directives off a task text and validates them. parse_workflow_directives
// strips a restart first and then looks for a repair at the start of what is left, so a text
// holding both is recognised and refused at the end. The helpers split words, check stage ids and
// measure the feedback.
constexpr std::string_view kRestartDirective = "@restart-workflow";
constexpr std::string_view kRepairDirective = "@repair-stage:";
constexpr std::size_t kMaxFeedbackChars = 4096;

bool is_selection_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_selection_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
}

// The words are views into text, which must outlive them. Runs of whitespace produce no empty
// words.
std::vector<std::string_view> selection_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_selection_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_selection_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::size_t selection_char_count(std::string_view text) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). For é, stored as C3 A9, C3
  // counts and A9 does not, giving 1.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::expected<WorkflowDirectives, Error> parse_workflow_directives(std::string_view user_task) {
  WorkflowDirectives out;
  std::string_view task = kernel::text::trim(user_task);
  auto words = selection_words(task);
  auto restarts = std::count(words.begin(), words.end(), kRestartDirective);
  // Only whole words match, so a directive with a character attached is plain text. "fix it
  // @restart-workflow" has one match that is not in front and fails. front() is reached only with
  // one match, hence with a non-empty list.
  if (restarts > 1 || (restarts == 1 && words.front() != kRestartDirective)) {
    return fail_with(ErrorCode::Failed, "Workflow restart directive must appear exactly once at task start");
  }
  if (restarts == 1) {
    task = kernel::text::trim(task.substr(kRestartDirective.size()));
    if (task.empty()) return fail_with(ErrorCode::Failed, "Workflow restart requires a non-empty task");
    out.restart = true;
  }
  // Taken after the restart is stripped but before the repair is parsed, so for a repair the task
  // still contains its directive.
  out.task = std::string(task);

  // A repair directive further inside the text is not recognised and stays part of the task.
  if (task.starts_with(kRepairDirective)) {
    std::string_view rest = task.substr(kRepairDirective.size());
    std::size_t end = 0;
    while (end < rest.size() && !is_selection_space(rest[end])) ++end;
    // "@repair-stage:build fix the test" gives stage "build" and feedback "fix the test". A space
    // right after the colon leaves the stage empty and is refused.
    std::string_view stage = rest.substr(0, end);
    if (stage.empty() || !std::all_of(stage.begin(), stage.end(), is_selection_id_char)) {
      return fail_with(ErrorCode::Failed, "Workflow acceptance repair has an invalid stage id");
    }
    std::string_view feedback = kernel::text::trim(rest.substr(end));
    if (feedback.empty() || selection_char_count(feedback) > kMaxFeedbackChars) {
      return fail_with(ErrorCode::Failed, "Workflow acceptance repair feedback is empty or exceeds 4096 characters");
    }
    // The hash covers the trimmed feedback, so surrounding whitespace does not change it.
    out.repair = AcceptanceRepair{std::string(stage), std::string(feedback), kernel::util::sha256_hex(feedback)};
  }
  if (out.restart && out.repair) {
    return fail_with(ErrorCode::Failed, "Workflow restart cannot be combined with an acceptance repair directive");
  }
  return out;
}
}  // namespace mirvak::app::workflow_run
