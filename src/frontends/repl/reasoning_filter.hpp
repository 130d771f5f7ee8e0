// The assistant-text path of the terminal sink: hides reasoning between "<think>" and "</think>"
// (also across chunks), and holds a response's start only while it could still open a think block.
#pragma once

#include <string>
#include <string_view>

namespace mirvak::frontends::repl {

/// Thread safety: a plain value; the sink guards it with its own lock.
class ReasoningFilter {
 public:
  /// Feeds one chunk of streamed text; returns the text now known to be answer text (possibly
  /// empty). A response's start is held only while all of it is blank or the start of "<think>".
  [[nodiscard]] std::string push(std::string_view chunk);

  /// The response ended: held text is released (or dropped when it was reasoning closed without
  /// an opening tag), an unfinished tag outside reasoning is text, and the reasoning state is
  /// reset. `await_next_start` tells whether the next response's start is held again.
  [[nodiscard]] std::string end_response(bool await_next_start);

  [[nodiscard]] bool awaiting_response_start() const { return awaiting_start_; }

 private:
  std::string filter(std::string_view chunk);
  void close_tag(std::string& out);

  std::string tag_;  // an open "<..." not yet known to be a reasoning tag
  bool in_reasoning_ = false;
  bool opening_seen_ = false;
  bool closing_without_opening_ = false;
  bool awaiting_start_ = true;
  std::string holding_;  // the response's blank start, hidden until it is known not to open reasoning
};

}  // namespace mirvak::frontends::repl
