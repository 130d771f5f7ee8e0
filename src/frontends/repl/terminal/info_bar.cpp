// Info-bar figures and text.
#include "frontends/repl/terminal/info_bar.hpp"

#include <limits>

#include "frontends/repl/terminal/chrome.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::frontends::repl {
namespace {

void bump(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

std::uint32_t saturating_sum(std::initializer_list<std::uint32_t> values) {
  std::uint64_t sum = 0;
  for (auto value : values) sum += value;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// Cut to `width` characters, or padded with spaces to it.
std::string fit_characters(std::string_view text, std::size_t width) {
  const std::size_t length = kernel::text::scalar_count(text);
  if (length >= width) return std::string(kernel::text::truncate_scalars(text, width));
  std::string out(text);
  out.append(width - length, ' ');
  return out;
}

std::string_view trim_trailing_spaces(std::string_view text) {
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

}  // namespace

TodoProgress TodoProgress::from_tasks(const std::vector<kernel::model::TaskItem>& tasks) {
  TodoProgress progress;
  for (const auto& task : tasks) {
    if (task.status == "in_progress")
      bump(progress.in_progress);
    else if (task.status == "pending")
      bump(progress.pending);
    else if (task.status == "completed")
      bump(progress.completed);
    else if (task.status == "deleted")
      bump(progress.deleted);
  }
  return progress;
}

std::string TodoProgress::active_total() const {
  return std::to_string(in_progress) + "/" + std::to_string(saturating_sum({in_progress, pending, completed}));
}

ContextWindowSnapshot ContextWindowSnapshot::from_session(const kernel::engine::Session& session,
                                                          std::uint64_t dropped_messages) {
  ContextWindowSnapshot snapshot;
  std::uint64_t length = 0;
  const auto messages = session.snapshot_messages();
  for (const auto& message : messages) {
    if (message.content) length += message.content->size();
  }
  snapshot.estimated_tokens = length / 4;
  snapshot.messages = messages.size();
  snapshot.dropped_messages = dropped_messages;
  return snapshot;
}

std::string ContextWindowSnapshot::render() const {
  const std::string tail =
      " / " + std::to_string(messages) + "msgs / dropped " + std::to_string(dropped_messages) + "msgs";
  if (input_tokens != 0 || output_tokens != 0) {
    return "ctx in~" + std::to_string(input_tokens) + "tok out~" + std::to_string(output_tokens) + "tok" + tail;
  }
  return "ctx ~" + std::to_string(estimated_tokens) + "tok" + tail;
}

namespace {

// "{state} | session:{id}": what the bar keeps however long the goal is.
std::string info_bar_lead(const InfoBarSnapshot& snapshot) {
  const std::string_view state = snapshot.state.empty() ? std::string_view("idle") : snapshot.state;
  const std::string_view session = std::string_view(snapshot.session_id).substr(0, snapshot.session_id.find('-'));
  std::string text(state);
  text += " | session:";
  text += session;
  return text;
}

}  // namespace

std::string render_info_bar(const InfoBarSnapshot& snapshot, std::size_t width) {
  std::string text = info_bar_lead(snapshot);
  text += " mode=yolo | turn:" + std::to_string(snapshot.turn) + " req:" + std::to_string(snapshot.requests);
  text += " | " + snapshot.context.render();
  text += " | tools:" + std::to_string(snapshot.tool_results);
  text += " todos " + snapshot.todos.active_total();
  if (width == 0) return text;
  return fit_characters(text, width);
}

std::string render_info_bar_suffix(const InfoBarSnapshot& snapshot, std::size_t width) {
  std::string suffix = " | surface:" + snapshot.surface;
  if (snapshot.goal) suffix += " | goal:" + *snapshot.goal;
  if (width == 0) return suffix;
  const std::size_t half = width > 31 ? width / 2 : 15;
  const std::size_t lead = kernel::text::scalar_count(info_bar_lead(snapshot));
  const std::size_t room = lead < width ? width - lead : 0;
  return std::string(kernel::text::truncate_scalars(suffix, std::min(width, std::max(half, room))));
}

std::string compose_info_bar_text(const InfoBarSnapshot& snapshot, std::size_t width) {
  const std::string suffix = render_info_bar_suffix(snapshot, width);
  if (width == 0) return std::string(trim_trailing_spaces(render_info_bar(snapshot, 0))) + suffix;
  const std::size_t suffix_length = kernel::text::scalar_count(suffix);
  const std::size_t main_width = suffix_length > width ? 0 : width - suffix_length;
  std::string text(trim_trailing_spaces(fit_characters(render_info_bar(snapshot, 0), main_width)));
  text += suffix;
  return fit_to_width(text, width);
}

}  // namespace mirvak::frontends::repl
