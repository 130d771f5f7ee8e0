// What the input side says on rows of the transcript (the help text, what a closing session waits
// for), and what it asks of the session to say it.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::frontends::repl {

/// Both empty for a reader without a session around it, which then draws its help itself and says
/// nothing while the session closes.
struct ReaderNotices {
  /// What a closing waits for ("the running turn", "the workflow run"); none when nothing runs.
  std::function<std::optional<std::string>()> running;
  /// Writes rows of the transcript, beside an answer that streams.
  std::function<void(std::string_view)> say;
  /// How many lines typed before the closing are still to run after what it waits for; none: zero.
  std::function<std::size_t()> queued;
  /// Told once a closing was acknowledged, so that what the session waits for is not said twice.
  std::function<void()> acknowledged;
};

}  // namespace mirvak::frontends::repl
