// The info bar: its figures gathered from a session and the sink's counters, and its text fitted
// to the terminal width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/model/task.hpp"

namespace mirvak::kernel::engine {
class Session;
}  // namespace mirvak::kernel::engine

namespace mirvak::frontends::repl {

/// Tasks by status; other statuses are not counted. Counts saturate.
struct TodoProgress {
  std::uint32_t in_progress = 0;
  std::uint32_t pending = 0;
  std::uint32_t completed = 0;
  std::uint32_t deleted = 0;

  [[nodiscard]] static TodoProgress from_tasks(const std::vector<kernel::model::TaskItem>& tasks);
  /// "{in progress}/{in progress + pending + completed}".
  [[nodiscard]] std::string active_total() const;
};

struct ContextWindowSnapshot {
  std::uint64_t estimated_tokens = 0;  ///< the session's message text length / 4
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint64_t messages = 0;
  std::uint64_t dropped_messages = 0;

  /// The estimate from the session's messages; token figures 0.
  [[nodiscard]] static ContextWindowSnapshot from_session(const kernel::engine::Session& session,
                                                          std::uint64_t dropped_messages);
  /// "ctx in~{}tok out~{}tok / {}msgs / dropped {}msgs" once a token figure is non-zero, else
  /// "ctx ~{}tok / {}msgs / dropped {}msgs".
  [[nodiscard]] std::string render() const;
};

/// Everything the info bar shows.
struct InfoBarSnapshot {
  std::string state;  ///< "running", "awaiting reconciliation", "idle"; empty reads as "idle"
  std::string session_id;
  /// The number of the running or last user turn (0 before any) and its model requests so far.
  std::uint32_t turn = 0;
  std::uint32_t requests = 0;
  std::uint32_t tool_results = 0;
  ContextWindowSnapshot context;
  TodoProgress todos;
  std::string surface = "main";
  std::optional<std::string> goal;  ///< "{status}:{objective}"
};

/// The main text, cut (at a character boundary) or padded to `width` characters; whole when
/// `width` is 0.
[[nodiscard]] std::string render_info_bar(const InfoBarSnapshot& snapshot, std::size_t width);

/// " | surface:{}" and " | goal:{}", cut to min(W, L) characters, where L is the larger of H (W / 2
/// when W > 31, else 15) and what the state word and the session leave of the width, so a goal is
/// cut only where the bar has no room left for it; whole when `width` is 0.
[[nodiscard]] std::string render_info_bar_suffix(const InfoBarSnapshot& snapshot, std::size_t width);

/// The stored info-bar text: the main text fitted into what the suffix leaves, trailing spaces
/// removed, the suffix, then fitted to `width`.
[[nodiscard]] std::string compose_info_bar_text(const InfoBarSnapshot& snapshot, std::size_t width);

}  // namespace mirvak::frontends::repl
