// Transcript row texts of the line form and the card form.
#include "kernel/ports/row_renderers.hpp"
#include "kernel/util/overloaded.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "kernel/model/event_view.hpp"
#include "kernel/ports/display_format.hpp"

namespace mirvak::kernel::ports {
namespace {

using model::EventView;

// Builds the text of transcript rows from event views and plain figures, keeping no state between
// calls. The line form goes through render_event_line, which picks a builder by the kind of event
// and drops events below their detail level. The card form is a set of separate functions whose
// rows start with "turn N" or "request N"; those that take a width either cut the row or split it
// into several. Styling comes last and looks only at the finished text.
std::string num(std::uint64_t value) { return std::to_string(value); }

// Leaves the bracket open for the caller to close: turn_prefix(3) + "start]" gives "[turn 3
// start]".
std::string turn_prefix(std::uint32_t turn) { return "[turn " + num(turn) + " "; }

// Returns the whole text when there is no line feed. A carriage return is dropped only in front of
// a line feed, so "bad\r\nmore" gives "bad" while a lone "bad\r" keeps its last byte.
std::string first_line(std::string_view text) {
  const auto end = text.find('\n');
  std::string_view line = text.substr(0, end);
  if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// "ctx=1.2k/64k", "ctx=1.2k", "ctx=unknown/64k", or none when neither figure is known.
std::optional<std::string> context_column(std::optional<std::uint32_t> tokens, std::optional<std::uint32_t> window) {
  if (tokens && window) return "ctx=" + format_token_count(*tokens) + "/" + format_token_count(*window);
  if (tokens) return "ctx=" + format_token_count(*tokens);
  if (window) return "ctx=unknown/" + format_token_count(*window);
  return std::nullopt;
}

// Two plans give "read a | grep b"; an empty list gives an empty string.
std::string plans_text(const std::vector<model::ToolPlanSummary>& plans) {
  std::string out;
  for (std::size_t i = 0; i < plans.size(); ++i) {
    if (i > 0) out += " | ";
    out += plans[i].name + " " + plans[i].action;
  }
  return out;
}

// Says how much of the result the chosen detail shows. Levels 0 and 1 add nothing, and anything
// above 3 counts as full.
std::string result_ending(std::uint8_t detail) {
  if (detail == 2) return " [preview]";
  if (detail >= 3) return " [full]";
  return {};
}

// Only the counts come from the event; the handoff fields are fixed words. The tool and LLM error
// counts appear twice, once under errors and once under stats.
std::string session_summary(const EventView::SessionEnd& v) {
  return "[session done] handoff: files: not observed | validation: not observed | services: "
         "unknown | errors: tool_err=" +
         num(v.tool_errors) + " llm_err=" + num(v.llm_errors) +
         " | risks: unknown | next: unknown | stats: turns=" + num(v.turns) + " tools=" + num(v.tool_calls) +
         " tool_err=" + num(v.tool_errors) + " llm_err=" + num(v.llm_errors);
}

// Picks the level by the kind's name: turn_started needs 2, turn_finished 1,
// context_budget_updated 3 and other kinds 1. The first two show turn 0 when the event has no turn
// number.
std::optional<std::string> other_line(const EventView::Other& v, std::uint8_t detail) {
  if (v.kind == "turn_started") {
    if (detail < 2) return std::nullopt;
    return turn_prefix(v.turn.value_or(0)) + "start]";
  }
  if (v.kind == "turn_finished") {
    if (detail < 1) return std::nullopt;
    return turn_prefix(v.turn.value_or(0)) + "done]";
  }
  // Without a turn the prefix is left out, so a kind "x" gives "[turn 4 x]" or just "[x]".
  if (detail < (v.kind == "context_budget_updated" ? 3 : 1)) return std::nullopt;
  if (v.turn) return turn_prefix(*v.turn) + v.kind + "]";
  return "[" + v.kind + "]";
}

using kernel::util::Overloaded;

}  // namespace

std::string ToolStatus::text() const {
  switch (kind) {
    case Kind::Ok:
      return "ok";
    case Kind::Failed:
      return "failed";
    case Kind::TimedOut:
      // 2000 ms gives "timed_out 2s", since no decimal is forced here, unlike the elapsed times in
      // the other rows.
      return "timed_out " + format_seconds(after_ms, /*force_decimal=*/false);
    case Kind::Named:
      return word;
  }
  // Reached only if kind holds a value outside the enumerators, because each case above returns.
  return "ok";
}

// Visits the variant with one lambda per alternative. Each lambda spells out R because std::visit
// needs the same return type from all of them. Builders that skip the `at` helper, such as errors,
// retries, cancellations and the session end, show their row even at detail 0.
std::optional<std::string> render_event_line(const EventView& view, std::uint8_t detail) {
  using R = std::optional<std::string>;
  // Calls make only when the level is reached, so no text is built for a hidden row. With detail
  // 1, at(2, ...) returns none.
  const auto at = [detail](std::uint8_t level, auto&& make) -> R {
    if (detail < level) return std::nullopt;
    return make();
  };
  return std::visit(
      Overloaded{
          [](const EventView::SessionStart&) -> R { return std::nullopt; },
          [&](const EventView::TurnStart& v) -> R { return at(2, [&] { return turn_prefix(v.turn) + "start]"; }); },
          [&](const EventView::TurnStarted& v) -> R {
            return at(2, [&] {
              return turn_prefix(v.turn) + "started] " +
                     (v.started_at ? display_clock_time(*v.started_at) : std::string("unknown"));
            });
          },
          [&](const EventView::TurnInput& v) -> R {
            return at(2, [&] { return turn_prefix(v.turn) + "input] " + v.content_preview; });
          },
          [&](const EventView::LlmRequest& v) -> R {
            return at(1, [&] {
              // With neither figure known the column is left out here, whereas
              // render_request_start_header prints "ctx=unknown".
              const auto ctx = context_column(v.context_tokens, v.context_window);
              return turn_prefix(v.turn) + "llm_request] model=" + v.model + " messages=" + num(v.messages) +
                     " tool_defs=" + num(v.tool_defs) + (ctx ? " " + *ctx : std::string());
            });
          },
          [&](const EventView::LlmResponse& v) -> R {
            return at(1, [&] {
              // The output figure is an estimate made from the character count, not a count
              // reported by the model. The time is left out when it was not measured.
              return turn_prefix(v.turn) + "llm] " + num(v.tool_calls) +
                     " calls, out=" + format_token_count(estimated_output_tokens(v.content_chars)) + "tok" +
                     (v.elapsed_ms ? " " + format_seconds(*v.elapsed_ms, true) : std::string());
            });
          },
          [&](const EventView::LlmError& v) -> R { return turn_prefix(v.turn) + "err llm] " + first_line(v.error); },
          [&](const EventView::LlmRetryScheduled& v) -> R {
            // Not tied to a level, so a scheduled retry shows even at detail 0.
            return turn_prefix(v.turn) + "llm retry] attempt=" + num(v.next_attempt) + "/" + num(v.max_attempts) +
                   " wait=" + num(v.wait_ms) + "ms reason=" + v.reason;
          },
          [&](const EventView::ToolCall& v) -> R {
            return at(1, [&] { return turn_prefix(v.turn) + "call " + v.name + "]"; });
          },
          [&](const EventView::ToolCallSummary& v) -> R {
            return at(1, [&] { return turn_prefix(v.turn) + "call " + v.name + "] " + v.action; });
          },
          [&](const EventView::ToolPlanBatch& v) -> R {
            return at(1, [&] { return turn_prefix(v.turn) + "calls] " + plans_text(v.plans); });
          },
          [&](const EventView::ToolResult& v) -> R {
            return at(1, [&] {
              return turn_prefix(v.turn) + "ok " + v.name + "] " + num(v.latency_ms) + "ms" + result_ending(detail);
            });
          },
          [&](const EventView::ToolResultSummary& v) -> R {
            return at(1, [&] {
              // A summary without a status counts as "ok", which gives rows such as "[turn 2 ok
              // read] 15ms ...".
              return turn_prefix(v.turn) + v.status.value_or("ok") + " " + v.name + "] " + num(v.latency_ms) + "ms " +
                     v.observation + result_ending(detail);
            });
          },
          [&](const EventView::ToolError& v) -> R { return turn_prefix(v.turn) + "err " + v.name + "] " + v.error; },
          [&](const EventView::SessionEnd& v) -> R { return session_summary(v); },
          [&](const EventView::ToolApprovalRequested& v) -> R {
            // Shown at every detail level while the decision below needs level 2. The turn stands
            // at the end here instead of in the usual prefix.
            return "approval: " + v.name + " pending [turn=" + num(v.turn) + "]";
          },
          [&](const EventView::ToolApprovalDecided& v) -> R {
            return at(
                2, [&] { return turn_prefix(v.turn) + "approve " + (v.approved ? "ok" : "denied") + "] " + v.name; });
          },
          [&](const EventView::ToolStarted& v) -> R {
            return at(3, [&] { return turn_prefix(v.turn) + "start " + v.name + "]"; });
          },
          [&](const EventView::ToolProgress& v) -> R {
            return at(1, [&] {
              // Whole seconds, rounded down: 1999 ms shows as 1s and 999 ms as 0s.
              return turn_prefix(v.turn) + "running " + v.name + "] elapsed=" + num(v.elapsed_ms / 1000) + "s";
            });
          },
          [&](const EventView::ToolFinished& v) -> R {
            return at(3, [&] {
              return turn_prefix(v.turn) + "done " + v.name + "] " + num(v.latency_ms) + "ms, " +
                     std::string(model::display_name(v.outcome));
            });
          },
          [&](const EventView::ToolCancelled& v) -> R {
            return turn_prefix(v.turn) + "cancel " + v.name + "] " + num(v.latency_ms) + "ms";
          },
          [&](const EventView::ToolTimedOut& v) -> R {
            // The seconds are rounded down as in the progress row, so 2500 ms shows as 2s.
            return turn_prefix(v.turn) + "timeout " + v.name +
                   "] timed_out status=unknown-service-state after=" + num(v.after_ms / 1000) + "s";
          },
          [&](const EventView::TurnFinished& v) -> R {
            return at(1, [&] {
              return turn_prefix(v.turn) + "done] status=" + std::string(model::display_name(v.status)) +
                     " elapsed=" + format_seconds(v.elapsed_ms, true) + " in=" + num(v.tokens_in) +
                     " out=" + num(v.tokens_out);
            });
          },
          [&](const EventView::FinalResult& v) -> R {
            // Only an incomplete result gets a row; any other status gives none whatever the
            // detail.
            if (v.status != model::FinalStatus::Incomplete) return std::nullopt;
            return "[incomplete] " + v.content;
          },
          [&](const EventView::Other& v) -> R { return other_line(v, detail); },
      },
      view.value);
}

std::string render_turn_start_line(std::uint32_t number, std::string_view started_at, std::string_view input,
                                   std::size_t width) {
  // The cut is made after the whole row is joined, so the turn number and clock time use up part
  // of the width and long input loses its end first.
  return truncate_display(
      "turn " + num(number) + " start " + display_clock_time(started_at) + "  user -> " + std::string(input), width);
}

std::string render_request_start_header(std::uint32_t req, std::string_view model, std::uint32_t messages,
                                        std::uint32_t tool_defs, std::optional<std::uint32_t> context_tokens,
                                        std::optional<std::uint32_t> context_window,
                                        std::optional<std::uint32_t> max_output_tokens) {
  std::string_view shown = model;
  // Shows only the part after the last slash: "a/b/m1" becomes "m1". A name that ends in a slash
  // is kept whole, since cutting it would leave nothing.
  if (const auto slash = model.rfind('/'); slash != std::string_view::npos && slash + 1 < model.size()) {
    shown = model.substr(slash + 1);
  }
  // The context column is always present in this header, with "ctx=unknown" standing in when both
  // figures are missing.
  std::string out = "request " + num(req) + " llm ->  " +
                    context_column(context_tokens, context_window).value_or("ctx=unknown") +
                    "  model=" + std::string(shown) + "  messages=" + num(messages) + "  tool_defs=" + num(tool_defs);
  if (max_output_tokens) out += "  out_budget=" + format_token_count(*max_output_tokens);
  return out;
}

std::string render_request_response_header(std::uint32_t req, std::uint32_t content_chars, std::uint32_t tool_calls,
                                           std::optional<std::uint64_t> elapsed_ms) {
  // Uses the same estimate from characters as the llm row of the line form, so both forms agree on
  // the figure.
  std::string out = "request " + num(req) +
                    " response <-  out=" + format_token_count(estimated_output_tokens(content_chars)) +
                    "  tool_calls=" + num(tool_calls);
  if (elapsed_ms) out += "  " + format_seconds(*elapsed_ms, true);
  return out;
}

std::string render_request_tool_plan(std::uint32_t req, std::string_view name, std::string_view action,
                                     std::size_t width) {
  // Joined first and cut afterwards, so the request number and tool name survive longer than the
  // action text.
  return truncate_display("request " + num(req) + " tool -> " + std::string(name) + "  " + std::string(action), width);
}

std::vector<std::string> render_request_tool_plan_batch(std::uint32_t req,
                                                        const std::vector<model::ToolPlanSummary>& plans,
                                                        std::size_t width) {
  std::string line = "request " + num(req) + " tools -> " + plans_text(plans);
  // A width of 0 means no limit. The measure is display width rather than bytes, and a line that
  // exactly fills the width still stays on one row.
  if (width == 0 || display_width(line) <= width) return {std::move(line)};
  std::vector<std::string> rows;
  // When the joined line is too wide, a count row comes first and then one cut row per plan, so
  // three plans give four rows.
  rows.push_back("request " + num(req) + " tools -> " + num(plans.size()) + " tool(s)");
  for (const auto& plan : plans) {
    rows.push_back(truncate_display("  - " + plan.name + " " + plan.action, width));
  }
  return rows;
}

std::vector<std::string> render_request_tool_card(std::uint32_t req, const ToolCard& card, std::size_t width) {
  const std::string head = "request " + num(req) + " tool <- " + card.name + " " + card.status.text();
  std::string line = head + "  " + card.action + " -> " + card.observation;
  // Same rule as for the plan batch: one row if it fits or the width is 0, otherwise three rows.
  if (width == 0 || display_width(line) <= width) return {std::move(line)};
  // The split rows are returned at full length, so the action and observation text is not cut
  // here.
  return {head, "  action: " + card.action, "  observation: " + card.observation};
}

std::string render_request_tool_result(std::uint32_t req, std::string_view name, const ToolStatus& status,
                                       std::string_view observation, std::size_t width) {
  // Unlike the card, this form gives a single row in every case and loses the end of the
  // observation when space runs out.
  return truncate_display(
      "request " + num(req) + " tool <- " + std::string(name) + " " + status.text() + "  " + std::string(observation),
      width);
}

std::string render_turn_end_line(const TurnSummary& s) {
  std::optional<std::string> end;
  // The end time is derived from the start and the elapsed time, so without a start it reads
  // "unknown" while the elapsed time is still shown.
  if (s.started_at) end = display_end_clock_time(*s.started_at, s.elapsed_ms);
  std::string out = "turn " + num(s.turn) + " end  end=" + end.value_or("unknown") + "  " +
                    format_seconds(s.elapsed_ms, true) + "  ctx in~" + format_token_count(s.tokens_in) + " out~" +
                    format_token_count(s.tokens_out) + "  requests=" + num(s.requests) + "  tools=" + num(s.tools) +
                    "  errors=" + num(s.errors);
  // Success is left unsaid; only another status adds a column.
  if (s.status != model::TurnStatus::Success) {
    out += "  status=" + std::string(model::display_name(s.status));
  }
  return out;
}

std::string style_display_line(std::string_view row, bool styled) {
  if (!styled) return std::string(row);
  // A case-sensitive search anywhere in the row, so "err" also matches "error" and "errors=".
  // Changing the wording of a renderer above can therefore change the colour of its row.
  const bool alarm = row.find("err") != std::string_view::npos || row.find("timed_out") != std::string_view::npos ||
                     row.find("denied") != std::string_view::npos || row.find("attention") != std::string_view::npos;
  std::string out = alarm ? "\x1b[31m" : "\x1b[2m";
  out += row;
  // Resets the style within the row, so the colour does not run on into whatever is printed next.
  out += "\x1b[0m";
  return out;
}

std::string render_display_line_styled(std::string_view row, std::uint8_t color) {
  // The terminal is asked only in automatic mode. Values other than the automatic and always modes
  // leave the row plain.
  const bool styled = color == kColorAlways || (color == kColorAuto && isatty(STDOUT_FILENO) == 1);
  return style_display_line(row, styled);
}

}  // namespace mirvak::kernel::ports
