// Live info-bar edits.
#include "frontends/repl/terminal/info_bar_edits.hpp"

#include <array>

namespace mirvak::frontends::repl {
namespace {

constexpr std::string_view kActivity = " | activity:";
constexpr std::string_view kSurface = " | surface:";
constexpr std::string_view kGoal = " | goal:";
constexpr std::string_view kNoPromptsMode = " mode=yolo ";
constexpr std::string_view kAskMode = " mode=ask ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The figures come before the goal, which is last and holds outside text.
std::string_view before_goal(std::string_view text) { return text.substr(0, text.find(kGoal)); }

}  // namespace

void replace_state_word(std::string& text, std::string_view word) {
  // The longer word first: "awaiting reconciliation" is never read as a shorter one.
  constexpr std::array<std::string_view, 7> kWords = {
      "awaiting reconciliation", "side answer", "attention", "approval", "running", "failed", "idle"};
  for (const auto known : kWords) {
    if (text.starts_with(known)) {
      text.replace(0, known.size(), word);
      break;
    }
  }
  // The mode says whether calls wait for an approval: one does while the state says so.
  const std::string_view from = word == "approval" ? kNoPromptsMode : kAskMode;
  const std::string_view to = word == "approval" ? kAskMode : kNoPromptsMode;
  if (const auto at = before_goal(text).find(from); at != std::string::npos) text.replace(at, from.size(), to);
}

void replace_figure(std::string& text, std::string_view key, std::uint32_t value) {
  const auto at = before_goal(text).find(key);
  if (at == std::string::npos) return;
  const std::size_t start = at + key.size();
  std::size_t end = start;
  while (end < text.size() && is_digit(text[end])) ++end;
  if (end == start) return;
  text.replace(start, end - start, std::to_string(value));
}

void replace_context_tokens(std::string& text, std::uint32_t input_tokens, std::uint32_t output_tokens) {
  const auto at = before_goal(text).find(" | ctx ");
  if (at == std::string::npos) return;
  const std::size_t start = at + 3;
  // The ctx segment ends where the next one starts, whichever the fitting to the width kept.
  const auto next = text.find(" | ", start);
  const std::size_t end = next == std::string::npos ? text.size() : next;
  text.replace(start, end - start,
               "ctx in~" + std::to_string(input_tokens) + "tok out~" + std::to_string(output_tokens) + "tok");
}

std::optional<std::string> activity_segment(const std::vector<std::string>& running) {
  if (running.empty()) return std::nullopt;
  if (running.size() == 1) return "activity:tool " + running.front() + " running";
  return "activity:tools " + running.front() + " running +" + std::to_string(running.size() - 1);
}

void set_activity_segment(std::string& text, const std::optional<std::string>& segment) {
  // The goal is last and holds outside text: nothing is looked for inside it.
  const auto goal = text.find(kGoal);
  const std::string_view before_goal = std::string_view(text).substr(0, goal);
  if (const auto at = before_goal.find(kActivity); at != std::string::npos) {
    const auto next = text.find(" | ", at + kActivity.size());
    text.erase(at, (next == std::string::npos ? text.size() : next) - at);
  }
  if (!segment) return;
  const std::string insert = " | " + *segment;
  const auto goal_now = text.find(kGoal);
  const auto surface = std::string_view(text).substr(0, goal_now).find(kSurface);
  if (surface != std::string::npos) {
    text.insert(surface, insert);
    return;
  }
  if (goal_now != std::string::npos) {
    text.insert(goal_now, insert);
    return;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  text += insert;
}

}  // namespace mirvak::frontends::repl
