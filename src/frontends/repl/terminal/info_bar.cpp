// Info-bar figures and text.
#include "frontends/repl/terminal/info_bar.hpp"

#include <limits>

#include "frontends/repl/terminal/chrome.hpp"
#include "frontends/repl/terminal/text_columns.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::frontends::repl {
namespace {

// Stays at the maximum instead of wrapping round to 0.
void bump(std::uint32_t& counter) {
  if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

std::uint32_t saturating_sum(std::initializer_list<std::uint32_t> values) {
  // Added up in 64 bits, so the total is exact before it is capped to 32.
  std::uint64_t sum = 0;
  for (auto value : values) sum += value;
  return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(sum);
}

// Cut to `width` characters, or padded with spaces to it.
std::string fit_characters(std::string_view text, std::size_t width) {
  // Counts characters, not bytes or screen columns; the fitting further down goes by columns.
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
    // A status outside these four is not counted anywhere.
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
  // Deleted tasks are left out of the total: 1 in progress, 2 pending and 3 completed give "1/6",
  // whatever was deleted.
  return std::to_string(in_progress) + "/" + std::to_string(saturating_sum({in_progress, pending, completed}));
}

ContextWindowSnapshot ContextWindowSnapshot::from_session(const kernel::engine::Session& session,
                                                          std::uint64_t dropped_messages) {
  ContextWindowSnapshot snapshot;
  std::uint64_t length = 0;
  const auto messages = session.snapshot_messages();
  for (const auto& message : messages) {
    // A message without content adds no length but still counts in the number of messages.
    if (message.content) length += message.content->size();
  }
  // A rough estimate of four units of length per token, rounded down: 4003 gives 1000.
  snapshot.estimated_tokens = length / 4;
  snapshot.messages = messages.size();
  snapshot.dropped_messages = dropped_messages;
  return snapshot;
}

std::string ContextWindowSnapshot::render() const {
  const std::string tail =
      " / " + std::to_string(messages) + "msgs / dropped " + std::to_string(dropped_messages) + "msgs";
  // Either token count being non-zero is enough to show both in place of the estimate.
  if (input_tokens != 0 || output_tokens != 0) {
    return "ctx in~" + std::to_string(input_tokens) + "tok out~" + std::to_string(output_tokens) + "tok" + tail;
  }
  return "ctx ~" + std::to_string(estimated_tokens) + "tok" + tail;
}

namespace {

// "{state} | session:{id}": what the bar keeps however long the goal is.
std::string info_bar_lead(const InfoBarSnapshot& snapshot) {
  const std::string_view state = snapshot.state.empty() ? std::string_view("idle") : snapshot.state;
  // Keeps the id up to its first dash, so "ab12-cd34" shows as "ab12". Without a dash, find
  // returns npos and substr keeps the whole id.
  const std::string_view session = std::string_view(snapshot.session_id).substr(0, snapshot.session_id.find('-'));
  std::string text(state);
  text += " | session:";
  text += session;
  return text;
}

}  // namespace

// bar_segments takes this text apart again by its separators and by how each piece begins, so a
// changed label or separator here has to be changed there and in part_of too.
std::string render_info_bar(const InfoBarSnapshot& snapshot, std::size_t width) {
  std::string text = info_bar_lead(snapshot);
  // A call that waits for its approval shows that calls are asked for, not run without a prompt.
  text += snapshot.state == "approval" ? " mode=ask" : " mode=yolo";
  text += " | turn:" + std::to_string(snapshot.turn) + " req:" + std::to_string(snapshot.requests);
  text += " | " + snapshot.context.render();
  text += " | tools:" + std::to_string(snapshot.tool_results);
  text += " todos " + snapshot.todos.active_total();
  // Width 0 gives the bare text, which compose_info_bar_text extends before fitting it.
  if (width == 0) return text;
  return fit_characters(text, width);
}

namespace {

// The parts of an info-bar text, in the order they are left out when the bar is too wide.
enum class BarPart : std::uint8_t {
  Other,
  Tools,
  NoneDropped,
  MainSurface,
  Session,
  Context,
  Goal,
  Activity,
  SideSurface,
  Mode,
  Turn,
  // Not in the list fit_info_bar removes from, so the state is never dropped; only the final cut
  // can shorten it.
  State
};

// The text holds no separator; join_segments chooses one from the two neighbouring parts.
struct BarSegment {
  BarPart part = BarPart::Other;
  std::string text;
};

constexpr std::string_view kSeparator = " | ";
// The leading " / " matters for the match: "dropped 10msgs" does not end with this text, so a real
// count is not taken for zero.
constexpr std::string_view kNoneDropped = " / dropped 0msgs";
constexpr std::string_view kBarEllipsis = "\xE2\x80\xA6";  // …
// A goal is shortened rather than left out while this much of it fits, "goal:" and the ellipsis
// included.
constexpr std::size_t kShortestGoal = 16;

// Goes by the start of the piece alone. A piece with an unknown label becomes Other and is the
// first to go when room is short.
BarPart part_of(std::string_view segment) {
  if (segment.starts_with("tools:")) return BarPart::Tools;
  if (segment.starts_with("session:")) return BarPart::Session;
  if (segment.starts_with("mode=")) return BarPart::Mode;
  if (segment.starts_with("ctx ")) return BarPart::Context;
  // The main surface is where input goes unless said otherwise; the side chat must be said.
  if (segment.starts_with("surface:")) return segment == "surface:main" ? BarPart::MainSurface : BarPart::SideSurface;
  if (segment.starts_with("activity:")) return BarPart::Activity;
  if (segment.starts_with("goal:")) return BarPart::Goal;
  if (segment.starts_with("turn:")) return BarPart::Turn;
  return BarPart::Other;
}

// The segments between " | "; "session:{} mode={}" is two, so the mode can outlast the id. A goal
// is the last segment and keeps whatever its objective holds.
std::vector<BarSegment> bar_segments(std::string_view text) {
  std::vector<BarSegment> out;
  bool first = true;
  // The test of first lets an empty text still yield one State segment.
  while (!text.empty() || first) {
    std::string_view piece = text;
    // Once the rest begins with "goal:" it is taken whole, so "goal:a | b" stays one segment
    // though it holds a separator.
    const auto goal_at = text.starts_with("goal:") ? std::string_view::npos : text.find(kSeparator);
    if (goal_at != std::string_view::npos) piece = text.substr(0, goal_at);
    text = goal_at == std::string_view::npos ? std::string_view() : text.substr(goal_at + kSeparator.size());
    if (first) {
      out.push_back({BarPart::State, std::string(piece)});
      first = false;
      continue;
    }
    if (piece.starts_with("session:")) {
      // "session:ab12 mode=ask" becomes "session:ab12" and "mode=ask"; the + 1 below skips the
      // blank between them. Without a mode, the npos keeps the whole piece.
      const auto mode = piece.find(" mode=");
      out.push_back({BarPart::Session, std::string(piece.substr(0, mode))});
      if (mode != std::string_view::npos) out.push_back({BarPart::Mode, std::string(piece.substr(mode + 1))});
      continue;
    }
    // "dropped 0msgs" tells nothing: it goes before the ctx figures do.
    if (piece.starts_with("ctx ") && piece.ends_with(kNoneDropped)) {
      out.push_back({BarPart::Context, std::string(piece.substr(0, piece.size() - kNoneDropped.size()))});
      // Skips the " / " in front, which join_segments puts back only when the ctx figures stand
      // right before it.
      out.push_back({BarPart::NoneDropped, std::string(kNoneDropped.substr(3))});
      continue;
    }
    out.push_back({part_of(piece), std::string(piece)});
  }
  return out;
}

std::string join_segments(const std::vector<BarSegment>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) {
      const BarPart before = segments[i - 1].part;
      // The special joints depend on both neighbours: with the session gone, the mode follows the
      // state as "idle | mode=ask", with the ordinary separator.
      if (before == BarPart::Session && segments[i].part == BarPart::Mode) {
        out += ' ';
      } else if (before == BarPart::Context && segments[i].part == BarPart::NoneDropped) {
        out += " / ";
      } else {
        out += kSeparator;
      }
    }
    out += segments[i].text;
  }
  return out;
}

std::string pad_to_columns(std::string text, std::size_t width) {
  const std::size_t columns = text_columns(text);
  if (columns < width) text.append(width - columns, ' ');
  return text;
}

}  // namespace

// Leaves out one kind of segment after another until the bar fits, then pads it. For "idle |
// turn:2 req:5 | tools:7", 29 columns, and a width of 20, dropping the tools leaves 19 columns and
// one blank is added.
std::string fit_info_bar(std::string_view text, std::size_t width) {
  // Padding from an earlier fitting would otherwise count as part of the last segment and push out
  // parts that fit.
  text = trim_trailing_spaces(text);
  if (width == 0) return std::string(text);
  auto segments = bar_segments(text);
  std::string joined = join_segments(segments);
  // Follows the order of BarPart without State. A new part has to be added here as well, or it is
  // never left out.
  constexpr BarPart kOrder[] = {BarPart::Other,       BarPart::Tools,   BarPart::NoneDropped, BarPart::MainSurface,
                                BarPart::Session,     BarPart::Context, BarPart::Goal,        BarPart::Activity,
                                BarPart::SideSurface, BarPart::Mode,    BarPart::Turn};
  for (const BarPart part : kOrder) {
    if (text_columns(joined) <= width) break;
    // The width is tested again after each removal, so of several segments of one kind only as
    // many go as needed, from the left.
    for (auto it = segments.begin(); it != segments.end() && text_columns(joined) > width;) {
      if (it->part != part) {
        ++it;
        continue;
      }
      if (part == BarPart::Goal) {
        // The room the goal has once everything else stays: shortened when enough of it fits.
        const std::size_t others = text_columns(joined) - text_columns(it->text);
        const std::size_t room = others < width ? width - others : 0;
        // The bar is too wide at this point, so the goal is wider than its room. At width 40 with
        // 20 columns of other text it keeps up to 19 columns and the ellipsis; with 25 columns of
        // other text the room is 15 and it is dropped whole.
        if (room >= kShortestGoal) {
          it->text = std::string(leading_columns(it->text, room - 1)) + std::string(kBarEllipsis);
          joined = join_segments(segments);
          break;
        }
      }
      // erase returns the segment after the removed one, so the iterator is not advanced here. The
      // text is joined anew because the separators depend on the neighbours.
      it = segments.erase(it);
      joined = join_segments(segments);
    }
  }
  // Reached when the state alone is still too wide; it is cut without an ellipsis.
  if (text_columns(joined) > width) joined = std::string(leading_columns(joined, width));
  return pad_to_columns(std::move(joined), width);
}

std::string compose_info_bar_text(const InfoBarSnapshot& snapshot, std::size_t width) {
  // Rendered without a width so that fitting happens once, at the end, with the surface and the
  // goal included.
  std::string text(trim_trailing_spaces(render_info_bar(snapshot, 0)));
  text += " | surface:" + snapshot.surface;
  // The goal has to come last, since bar_segments takes everything from "goal:" on as its text.
  if (snapshot.goal) text += " | goal:" + *snapshot.goal;
  return fit_info_bar(text, width);
}

}  // namespace mirvak::frontends::repl
