// The text of every transcript row: the line form of an event view and the rows of the card form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/model/event_enums.hpp"

namespace mirvak::kernel::model {
struct EventView;
struct ToolPlanSummary;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::ports {

/// How a tool run ended, as a card or result row shows it.
struct ToolStatus {
  enum class Kind : std::uint8_t { Ok, Failed, TimedOut, Named };
  Kind kind = Kind::Ok;
  std::uint64_t after_ms = 0;  // only for TimedOut
  std::string word;            // only for Named

  static ToolStatus ok() { return {Kind::Ok, 0, {}}; }
  static ToolStatus failed() { return {Kind::Failed, 0, {}}; }
  static ToolStatus timed_out(std::uint64_t after_ms) { return {Kind::TimedOut, after_ms, {}}; }
  /// A status the call itself reported ("exit 2") or a refusal ("denied").
  static ToolStatus named(std::string word) { return {Kind::Named, 0, std::move(word)}; }

  /// "ok", "failed", "timed_out 2s" or the named word.
  [[nodiscard]] std::string text() const;
};

struct ToolCard {
  ToolStatus status;
  std::string name;
  std::string action;
  std::string observation;
};

/// The totals of one user turn for its end row.
struct TurnSummary {
  std::optional<std::string> started_at;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t turn = 0;
  std::uint32_t tokens_in = 0;
  std::uint32_t tokens_out = 0;
  std::uint32_t requests = 0;
  std::uint32_t tools = 0;
  std::uint32_t errors = 0;
  model::TurnStatus status = model::TurnStatus::Success;
};

/// The line-form row of `view` at `detail` (0..3), or none below the view's level.
[[nodiscard]] std::optional<std::string> render_event_line(const model::EventView& view, std::uint8_t detail);

[[nodiscard]] std::string render_turn_start_line(std::uint32_t number, std::string_view started_at,
                                                 std::string_view input, std::size_t width);
[[nodiscard]] std::string render_request_start_header(std::uint32_t req, std::string_view model, std::uint32_t messages,
                                                      std::uint32_t tool_defs,
                                                      std::optional<std::uint32_t> context_tokens,
                                                      std::optional<std::uint32_t> context_window,
                                                      std::optional<std::uint32_t> max_output_tokens);
[[nodiscard]] std::string render_request_response_header(std::uint32_t req, std::uint32_t content_chars,
                                                         std::uint32_t tool_calls,
                                                         std::optional<std::uint64_t> elapsed_ms);
[[nodiscard]] std::string render_request_tool_plan(std::uint32_t req, std::string_view name, std::string_view action,
                                                   std::size_t width);
[[nodiscard]] std::vector<std::string> render_request_tool_plan_batch(std::uint32_t req,
                                                                      const std::vector<model::ToolPlanSummary>& plans,
                                                                      std::size_t width);
[[nodiscard]] std::vector<std::string> render_request_tool_card(std::uint32_t req, const ToolCard& card,
                                                                std::size_t width);
[[nodiscard]] std::string render_request_tool_result(std::uint32_t req, std::string_view name, const ToolStatus& status,
                                                     std::string_view observation, std::size_t width);
[[nodiscard]] std::string render_turn_end_line(const TurnSummary& summary);

/// Colour modes: 0 styles only when standard output is a terminal, 1 always, 2 or more never.
inline constexpr std::uint8_t kColorAuto = 0;
inline constexpr std::uint8_t kColorAlways = 1;
inline constexpr std::uint8_t kColorNever = 2;

/// `row` ready to print in colour mode `color`; mode 0 asks whether standard output is a terminal.
[[nodiscard]] std::string render_display_line_styled(std::string_view row, std::uint8_t color);

/// `row` wrapped in red when it speaks of a failure ("err", "timed_out", "denied", "attention"),
/// else in dim; unchanged when `styled` is false.
[[nodiscard]] std::string style_display_line(std::string_view row, bool styled);

}  // namespace mirvak::kernel::ports
