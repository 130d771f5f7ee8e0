// Chat-completions bodies with sorted keys, written straight from the request: each message's text is
// kept from one request to the next, so a long history is not written again for every step.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kernel/model/message.hpp"

namespace mirvak::adapters::openai_compat {

/// What the body adds to the request's own fields.
struct BodyExtras {
  /// "stream": true and "stream_options": {"include_usage": true}, whatever the request says.
  bool stream = false;
  /// "drop_thinking", when the model keeps reasoning history.
  std::optional<bool> drop_thinking;
  std::optional<std::string> reasoning_effort;
};

/// Writes the body every object of which has its keys in byte order, as a value tree is written:
/// the request's fields and the extras, the temperature widened to a double (0.2 gives
/// 0.20000000298023224), and a tool call whose arguments are not JSON sent with "{}" (its result already
/// says what was wrong, and a server that parses every replayed call would refuse the request).
///
/// The text of each message and of the tool list is remembered until the next body: a message equal
/// to one of the previous body is copied as it was written, and only the new ones are written. Equal
/// messages are written alike, so the body is the same either way.
///
/// Thread safety: `write` may be called from any thread; calls are serialised.
class RequestBodyWriter {
 public:
  /// Fails only when some text is not valid UTF-8, with the writer's message.
  [[nodiscard]] std::expected<std::string, std::string> write(const kernel::model::ChatRequest& request,
                                                              const BodyExtras& extras);

 private:
  struct WrittenMessage {
    kernel::model::Message message;
    std::string text;
  };
  struct WrittenTools {
    std::vector<kernel::model::ToolDef> tools;
    std::string text;
  };

  std::mutex mutex_;
  std::vector<WrittenMessage> messages_;  // those of the last body, in its order
  std::optional<WrittenTools> tools_;
};

}  // namespace mirvak::adapters::openai_compat
