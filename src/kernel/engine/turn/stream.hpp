// Folding streamed deltas into one answer, and the two checks made on a finished answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/model/message.hpp"
#include "kernel/model/llm_error.hpp"
#include "kernel/ports/llm_provider.hpp"

namespace mirvak::kernel::engine {

/// Tool-call indexes of a streamed reply are below this; one answer never holds that many calls.
inline constexpr std::uint32_t kMaxStreamedToolCalls = 1024;
/// What one streamed reply may hold in all (text, reasoning, tool names and arguments): a model that
/// never stops must not take the machine's memory with it.
inline constexpr std::size_t kMaxStreamedReplyBytes = std::size_t{64} << 20;
/// The text deltas one streamed reply may hold: each is an event of the log and a piece of the
/// transcript, so a stream of tiny deltas would write far more than its text (a 1-byte delta is a
/// log line of some 300 bytes). No model streams this many pieces of one visible answer.
inline constexpr std::size_t kMaxStreamedTextDeltas = std::size_t{1} << 17;

/// Accumulates the deltas of one streamed attempt.
class StreamedChatBuilder {
 public:
  /// Folds one delta in; returns its content text (empty when it has none) for display. A
  /// tool-call index at or above `kMaxStreamedToolCalls`, a delta that would take the reply past
  /// `kMaxStreamedReplyBytes`, or a text delta past `kMaxStreamedTextDeltas`, makes the reply
  /// malformed: a permanent model error naming the bound, before the delta changes anything.
  std::expected<std::string, ports::LlmError> push_delta(const ports::ResponseDelta& delta);
  /// One choice (index 0) with the folded message, which is moved out of the builder. Tool-call
  /// slots that never got both an id and a function part are dropped.
  [[nodiscard]] model::ChatResponse finish_with_usage(std::string id, std::string model) &&;

  [[nodiscard]] const std::optional<model::TokenUsage>& usage() const { return usage_; }
  [[nodiscard]] const std::optional<std::string>& finish_reason() const { return finish_reason_; }

 private:
  struct Slot {
    std::optional<std::string> id;
    std::optional<std::string> type;
    bool has_function = false;
    std::optional<std::string> name;
    std::optional<std::string> arguments;
  };

  std::size_t held_bytes_ = 0;
  std::size_t text_deltas_ = 0;
  std::string content_;
  std::string reasoning_;
  std::optional<std::string> role_;
  std::vector<Slot> slots_;
  std::optional<model::TokenUsage> usage_;
  std::optional<std::string> finish_reason_;
};

/// Gives every tool call the id "mirvak-{attempt}-{choice index field}-{choice position}-{call
/// position}"; the model's own ids are discarded.
void normalize_tool_call_ids(model::ChatResponse& response, std::string_view attempt_id);

/// With a finish reason on the first choice: true exactly for "length". Without one: true when
/// usage is present, the provider's output maximum is known and the completion reached it.
[[nodiscard]] bool response_hit_output_limit(const model::ChatResponse& response,
                                             const std::optional<model::TokenUsage>& usage,
                                             std::optional<std::uint32_t> max_output_tokens);

}  // namespace mirvak::kernel::engine
