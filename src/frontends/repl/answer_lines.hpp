// The lines of one answer as it streams: each line once it is complete, the incomplete last one
// apart, and blank lines kept between text but not before its first line or after its last.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::frontends::repl {

/// Thread safety: a plain value; the sink guards it with its own lock.
class AnswerLines {
 public:
  /// Answer text (reasoning already removed), in the order it arrives.
  void append(std::string_view text);
  /// The lines completed since the last call, without line ends; a blank line comes out only once
  /// text follows it (a following line, or an incomplete last line that is not blank).
  [[nodiscard]] std::vector<std::string> take_complete();
  /// The incomplete last line as it stands, without a carriage return at its end.
  [[nodiscard]] std::string_view partial() const;
  /// The answer is over: what `take_complete` gives, then the incomplete line unless it is blank;
  /// trailing blank lines are dropped and the next answer starts afresh.
  [[nodiscard]] std::vector<std::string> finish();

 private:
  std::string buffer_;              // text after the last line taken
  std::size_t pending_blanks_ = 0;  // blank lines waiting for text to follow them
  bool started_ = false;            // a line with text has been taken
};

}  // namespace mirvak::frontends::repl
