// The streamed-answer builder: last value wins for whole fields, text fields are appended.
#include "kernel/engine/turn/stream.hpp"

#include <string>

namespace mirvak::kernel::engine {

namespace {

// A streamed reply only exists after a 2xx answer; a malformed one is reported under that status.
constexpr std::uint16_t kMalformedReplyStatus = 200;

// Adds up the string sizes one delta brings, for the size bound in push_delta. Content "Hi" plus a
// fragment with id "c1" and arguments "{}" gives 6. An id counts each time it arrives, although a
// later one replaces it in the slot.
std::size_t delta_bytes(const ports::ResponseDelta& delta) {
  std::size_t bytes = 0;
  if (delta.content) bytes += delta.content->size();
  if (delta.reasoning_content) bytes += delta.reasoning_content->size();
  if (delta.tool_calls) {
    for (const auto& fragment : *delta.tool_calls) {
      if (fragment.id) bytes += fragment.id->size();
      if (!fragment.function) continue;
      if (fragment.function->name) bytes += fragment.function->name->size();
      if (fragment.function->arguments) bytes += fragment.function->arguments->size();
    }
  }
  return bytes;
}

}  // namespace

// The checks come first and only read; the folding after them has no rejecting path. A new check
// belongs above the first write, or a refused delta would be left half folded in.
std::expected<std::string, ports::LlmError> StreamedChatBuilder::push_delta(const ports::ResponseDelta& delta) {
  // The slot list grows to the index the server sends: bound it before anything is allocated.
  if (delta.tool_calls) {
    for (const auto& fragment : *delta.tool_calls) {
      if (fragment.index < kMaxStreamedToolCalls) continue;
      return std::unexpected(ports::LlmError::permanent("malformed reply: tool call index " +
                                                            std::to_string(fragment.index) + " is not below " +
                                                            std::to_string(kMaxStreamedToolCalls),
                                                        kMalformedReplyStatus));
    }
  }
  const std::size_t bytes = delta_bytes(delta);
  // Every addition to held_bytes_ passes this test first, so the subtraction cannot wrap. With
  // 67108860 bytes held, a delta of 4 bytes still fits and one of 5 is refused.
  if (bytes > kMaxStreamedReplyBytes - held_bytes_) {
    return std::unexpected(ports::LlmError::permanent("malformed reply: the streamed reply exceeds its bound of " +
                                                          std::to_string(kMaxStreamedReplyBytes) + " bytes (64 MiB)",
                                                      kMalformedReplyStatus));
  }
  const bool has_text = delta.content && !delta.content->empty();
  // The count rises by one at a time, so equality is enough: text delta 131072 is accepted and the
  // next one refused. Deltas without visible text still pass at the limit.
  if (has_text && text_deltas_ == kMaxStreamedTextDeltas) {
    return std::unexpected(ports::LlmError::permanent("malformed reply: the streamed reply exceeds its bound of " +
                                                          std::to_string(kMaxStreamedTextDeltas) + " text deltas",
                                                      kMalformedReplyStatus));
  }
  if (has_text) ++text_deltas_;
  held_bytes_ += bytes;
  if (delta.role) role_ = *delta.role;
  std::string shown;
  if (delta.content) {
    content_ += *delta.content;
    shown = *delta.content;
  }
  if (delta.reasoning_content) reasoning_ += *delta.reasoning_content;
  if (delta.tool_calls) {
    for (const auto& fragment : *delta.tool_calls) {
      // Indexes may arrive out of order: index 2 coming first creates slots 0, 1 and 2, and gaps
      // that stay empty are dropped at the end. Resizing can move the slots, so the reference is
      // taken afterwards.
      if (slots_.size() <= fragment.index) slots_.resize(static_cast<std::size_t>(fragment.index) + 1);
      Slot& slot = slots_[fragment.index];
      if (fragment.id) slot.id = *fragment.id;
      if (fragment.type) slot.type = *fragment.type;
      if (fragment.function) {
        // Set even when the function part has neither name nor arguments; with an id, such a call
        // is kept with empty strings.
        slot.has_function = true;
        // Appended in place: a copy of what came before for every fragment would be quadratic.
        if (fragment.function->name) {
          if (!slot.name) slot.name.emplace();
          slot.name->append(*fragment.function->name);
        }
        if (fragment.function->arguments) {
          if (!slot.arguments) slot.arguments.emplace();
          slot.arguments->append(*fragment.function->arguments);
        }
      }
    }
  }
  if (delta.usage) usage_ = *delta.usage;
  if (delta.finish_reason) finish_reason_ = *delta.finish_reason;
  return shown;
}

// Usage is not put into the response. It and the finish reason are not moved from, so both
// accessors still answer after this call.
model::ChatResponse StreamedChatBuilder::finish_with_usage(std::string id, std::string model) && {
  model::ResponseMessage message;
  message.role = role_.value_or("assistant");
  if (!content_.empty()) message.content = std::move(content_);
  if (!reasoning_.empty()) message.reasoning_content = std::move(reasoning_);
  std::vector<model::ToolCall> calls;
  for (auto& slot : slots_) {
    // Skipping a slot closes the gap: if only slots 0 and 2 are complete, they become calls 0 and
    // 1.
    if (!slot.id || !slot.has_function) continue;
    model::ToolCall call;
    call.id = std::move(*slot.id);
    call.type = slot.type.value_or("function");
    call.function.name = std::move(slot.name).value_or("");
    call.function.arguments = std::move(slot.arguments).value_or("");
    calls.push_back(std::move(call));
  }
  if (!calls.empty()) message.tool_calls = std::move(calls);

  model::ChatResponse response;
  response.id = std::move(id);
  response.model = std::move(model);
  model::Choice choice;
  choice.index = 0;
  choice.message = std::move(message);
  choice.finish_reason = finish_reason_;
  response.choices.push_back(std::move(choice));
  return response;
}

// Ids are built from places alone, and the position keeps them distinct even if two choices carry
// the same index field. For attempt "a7", the second call of the first choice, with index 0, gets
// "mirvak-a7-0-0-1".
void normalize_tool_call_ids(model::ChatResponse& response, std::string_view attempt_id) {
  for (std::size_t position = 0; position < response.choices.size(); ++position) {
    auto& choice = response.choices[position];
    if (!choice.message.tool_calls) continue;
    auto& calls = *choice.message.tool_calls;
    for (std::size_t call = 0; call < calls.size(); ++call) {
      calls[call].id = "mirvak-" + std::string(attempt_id) + "-" + std::to_string(choice.index) + "-" +
                       std::to_string(position) + "-" + std::to_string(call);
    }
  }
}

bool response_hit_output_limit(const model::ChatResponse& response, const std::optional<model::TokenUsage>& usage,
                               std::optional<std::uint32_t> max_output_tokens) {
  // A finish reason settles the question by itself: "stop" gives false even when the token count
  // has reached the maximum.
  if (!response.choices.empty() && response.choices.front().finish_reason) {
    return *response.choices.front().finish_reason == "length";
  }
  // Reaching the maximum counts as hitting it: with a limit of 4096, 4096 completion tokens give
  // true and 4095 give false.
  return usage.has_value() && max_output_tokens.has_value() && usage->completion_tokens >= *max_output_tokens;
}

}  // namespace mirvak::kernel::engine
