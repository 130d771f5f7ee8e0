// Separating reasoning text from answer text, in streamed and complete replies.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/model/message.hpp"
#include "kernel/ports/llm_provider.hpp"

namespace mirvak::adapters::openai_compat {

/// Splits text on "<think>" and "</think>" as it arrives, holding back at most a partial tag.
struct ReasoningTagSplitter {
  std::string buffer;
  bool in_reasoning = false;
};

/// Content text and reasoning text.
using SplitText = std::pair<std::string, std::string>;

[[nodiscard]] SplitText split_reasoning_tags(ReasoningTagSplitter& splitter, std::string_view text);
/// Takes what is held back: reasoning inside a section or when it is a prefix of "<think>".
[[nodiscard]] SplitText finish_reasoning_tags(ReasoningTagSplitter& splitter);
/// Appends `text` when it is not empty, creating the optional text when absent.
void append_optional_text(std::optional<std::string>& target, std::string_view text);

/// Applies the profile's reasoning wire format to a complete reply; `keep` keeps reasoning text.
void normalize_buffered_reasoning(kernel::model::ChatResponse& response,
                                  const kernel::ports::ModelContextProfile& profile, bool keep);

/// Wraps a stream so its chunks follow the profile's reasoning wire format.
[[nodiscard]] std::unique_ptr<kernel::ports::ChatStream> normalize_reasoning_stream(
    std::unique_ptr<kernel::ports::ChatStream> inner, const kernel::ports::ModelContextProfile& profile, bool keep);

}  // namespace mirvak::adapters::openai_compat
