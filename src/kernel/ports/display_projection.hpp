// Turns the event views of one session into transcript rows, in the line form (standard output)
// or the card form (the REPL).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/model/event_view.hpp"
#include "kernel/ports/row_renderers.hpp"

namespace mirvak::kernel::ports {

struct ApprovalCounts {
  std::uint32_t requested = 0;
  std::uint32_t approved = 0;
  std::uint32_t denied = 0;
  /// The first line of the latest denial's reason.
  std::optional<std::string> denied_reason;
};

/// Thread safety: a plain value; `push` and `flush` need exclusive access (each sink guards its
/// projector with its own lock).
class DisplayProjector {
 public:
  /// The line form with approvals summarised (the standard-output sink's projector).
  DisplayProjector() = default;

  /// The card form, approvals not summarised (the REPL's projector).
  [[nodiscard]] static DisplayProjector compact_transcript();

  /// The rows for `view` at `detail` (0..3), in display order; possibly none.
  [[nodiscard]] std::vector<std::string> push(const model::EventView& view, std::uint8_t detail);

  /// The approvals row of what was counted since the last one, if any.
  [[nodiscard]] std::vector<std::string> flush();
  /// The card form's end row of the user turn, once its owner knows the turn ended: a "turn_finished"
  /// only prepares it, since a steer or an output-limit continuation may still add requests to the
  /// turn. No rows when the turn's last step gave no reply without tool calls and no model error, or
  /// when the row is out already. The next user turn's "turn_input" brings out a row still held.
  [[nodiscard]] std::vector<std::string> end_turn();
  /// The card form's number of the open or last user turn (its "turn {} start" row); 0 before any.
  [[nodiscard]] std::uint32_t turn_ordinal() const { return turn_ordinal_; }

 private:
  using ToolKey = std::pair<std::uint32_t, std::string>;

  void push_card(const model::EventView& view, std::vector<std::string>& rows, bool failures_only);
  void push_request(std::uint32_t turn, std::string_view model, std::uint32_t messages, std::uint32_t tool_defs,
                    std::optional<std::uint32_t> context_tokens, std::optional<std::uint32_t> context_window,
                    std::optional<std::uint32_t> max_output_tokens, std::vector<std::string>& rows);
  void push_tool_call(std::uint32_t turn, const std::string& name, const std::string& action,
                      std::vector<std::string>& rows);
  std::uint32_t request_number(std::uint32_t turn);
  void end_turn_into(std::vector<std::string>& rows);
  std::optional<std::string> take_turn_start_row(const std::optional<std::string>& started_at);
  bool take_batch_plan_slot(const ToolKey& key);
  std::vector<std::string> render_tool_card_rows(std::uint32_t turn, const std::string& name, const ToolStatus& status,
                                                 const std::string& observation);

  std::optional<std::string> pending_input_;
  std::optional<std::string> turn_started_at_;
  std::map<std::string, ApprovalCounts> approvals_;
  std::map<std::uint32_t, std::uint32_t> request_numbers_;
  std::map<ToolKey, std::vector<std::string>> pending_plans_;
  std::map<ToolKey, std::uint32_t> batch_plan_slots_;
  std::map<ToolKey, std::uint32_t> batch_result_slots_;
  std::uint32_t turn_ordinal_ = 0;
  std::uint32_t requests_ = 0;
  std::uint32_t context_tokens_sum_ = 0;
  std::uint32_t output_tokens_estimate_ = 0;
  std::uint32_t tools_ = 0;
  std::uint32_t errors_ = 0;
  /// The open user turn's time so far: the sum of its engine turns' times.
  std::uint64_t turn_elapsed_ms_ = 0;
  bool compact_ = false;
  bool turn_open_ = false;
  bool turn_has_terminal_response_ = false;
  bool summarize_approvals_ = true;
  /// The "turn_finished" whose end row waits for `end_turn`.
  std::optional<model::EventView::TurnFinished> pending_end_;
  /// Of the engine turn under way: its reply had no tool calls; it gave the final answer.
  bool replied_without_calls_ = false;
  bool final_seen_ = false;
  /// The next request asks the model to go on with an answer cut at the output limit.
  bool continuation_next_ = false;
};

}  // namespace mirvak::kernel::ports
