// The assistant-text path of the terminal sink: hides reasoning between "<think>" and "</think>"
// (also across chunks), holds the start of a response until it is known to be free of reasoning,
// and hands out whole lines.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::frontends::repl {

/// The most of a response's start held back while no reasoning tag has been seen.
inline constexpr std::size_t kReasoningHoldLimit = 1024;

/// Thread safety: a plain value; the sink guards it with its own lock.
class ReasoningFilter {
 public:
  /// Feeds one chunk of streamed text; returns the lines completed by it, without their line
  /// ends, blank ones left out.
  [[nodiscard]] std::vector<std::string> push(std::string_view chunk);

  /// The response ended: held text is released (or dropped when it was reasoning closed without
  /// an opening tag), the reasoning state is reset and the incomplete last line is flushed too.
  /// `await_next_start` tells whether the next response's start is held again.
  [[nodiscard]] std::vector<std::string> end_response(bool await_next_start);

  [[nodiscard]] bool awaiting_response_start() const { return awaiting_start_; }

 private:
  std::string filter(std::string_view chunk);
  void close_tag(std::string& out);
  std::vector<std::string> take_lines(bool flush);

  std::string tag_;               // an open "<..." not yet known to be a reasoning tag
  bool in_reasoning_ = false;
  bool opening_seen_ = false;
  bool closing_without_opening_ = false;
  bool awaiting_start_ = true;
  std::string holding_;           // the response's start, hidden until known to be free of reasoning
  std::string line_;              // the incomplete last line
};

}  // namespace mirvak::frontends::repl
