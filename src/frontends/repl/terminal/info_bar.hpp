// The info bar: its figures gathered from a session and the sink's counters, and its text fitted
// to the terminal width.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

/// An info-bar text fitted to `width` columns: while it is wider, whole " | " segments are left
/// out, the least telling first: the tools and todos figures, " / dropped 0msgs" of the ctx figures,
/// "surface:main", the session id, the ctx figures, the goal (first shortened to the room left,
/// ending in "…", when a useful part of it fits), the running tools, "surface:side", the mode, the
/// turn and requests; the state word stays. Then padded with spaces to `width`. A width of 0 leaves
/// the text whole.
[[nodiscard]] std::string fit_info_bar(std::string_view text, std::size_t width);

/// The stored info-bar text: the main text with trailing spaces removed, " | surface:{}" and, with
/// a goal, " | goal:{}", fitted to `width` by `fit_info_bar`.
[[nodiscard]] std::string compose_info_bar_text(const InfoBarSnapshot& snapshot, std::size_t width);

}  // namespace mirvak::frontends::repl
