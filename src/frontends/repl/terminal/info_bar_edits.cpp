// Live info-bar edits.
#include "frontends/repl/terminal/info_bar_edits.hpp"

#include <array>

#include "frontends/repl/terminal/chrome.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::frontends::repl {
namespace {

constexpr std::string_view kActivity = " | activity:";
constexpr std::string_view kSurface = " | surface:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void replace_state_word(std::string& text, std::string_view word) {
  // The longer word first: "awaiting reconciliation" is never read as a shorter one.
  constexpr std::array<std::string_view, 6> kWords = {
      "awaiting reconciliation", "attention", "approval", "running", "failed", "idle"};
  for (const auto known : kWords) {
    if (text.starts_with(known)) {
      text.replace(0, known.size(), word);
      return;
    }
  }
}

void replace_figure(std::string& text, std::string_view key, std::uint32_t value) {
  const auto at = text.find(key);
  if (at == std::string::npos) return;
  const std::size_t start = at + key.size();
  std::size_t end = start;
  while (end < text.size() && is_digit(text[end])) ++end;
  if (end == start) return;
  text.replace(start, end - start, std::to_string(value));
}

void replace_context_tokens(std::string& text, std::uint32_t input_tokens, std::uint32_t output_tokens) {
  const auto at = text.find(" | ctx ");
  if (at == std::string::npos) return;
  const std::size_t start = at + 3;
  const auto tools = text.find(" | tools:", start);
  const std::size_t end = tools == std::string::npos ? text.size() : tools;
  text.replace(start, end - start,
               "ctx in~" + std::to_string(input_tokens) + "tok out~" + std::to_string(output_tokens) + "tok");
}

std::string refit_info_bar(std::string_view text, std::size_t width) {
  if (width == 0) return std::string(text);
  const auto at = text.find(kSurface);
  if (at == std::string_view::npos) return fit_to_width(text, width);
  std::string_view main = text.substr(0, at);
  std::string_view suffix = text.substr(at);
  while (!suffix.empty() && suffix.back() == ' ') suffix.remove_suffix(1);
  while (!main.empty() && main.back() == ' ') main.remove_suffix(1);
  const std::size_t room = suffix.size() < width ? width - suffix.size() : 0;
  std::string out(kernel::text::truncate_bytes(main, room));
  out += suffix;
  return fit_to_width(out, width);
}

std::optional<std::string> activity_segment(const std::vector<std::string>& running) {
  if (running.empty()) return std::nullopt;
  if (running.size() == 1) return "activity:tool " + running.front() + " running";
  return "activity:tools " + running.front() + " running +" + std::to_string(running.size() - 1);
}

void set_activity_segment(std::string& text, const std::optional<std::string>& segment) {
  if (const auto at = text.find(kActivity); at != std::string::npos) {
    const auto next = text.find(" | ", at + kActivity.size());
    text.erase(at, (next == std::string::npos ? text.size() : next) - at);
  }
  if (!segment) return;
  const std::string insert = " | " + *segment;
  if (const auto surface = text.find(kSurface); surface != std::string::npos) {
    text.insert(surface, insert);
    return;
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  text += insert;
}

}  // namespace mirvak::frontends::repl
