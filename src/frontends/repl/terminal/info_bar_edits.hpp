// Live edits of the info-bar text between two full recomputations: the state word, the turn,
// request and tool figures, the token estimates and the running-tool activity.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::frontends::repl {

/// Replaces the leading state word ("awaiting reconciliation", "side answer", "idle", "running",
/// "approval", "attention", "failed") with `word`; a text without one is unchanged.
void replace_state_word(std::string& text, std::string_view word);

/// Replaces the decimal digits right after `key` ("turn:", "req:", "tools:"); unchanged when the
/// key is missing or no digit follows it. The goal's objective is never searched.
void replace_figure(std::string& text, std::string_view key, std::uint32_t value);

/// Replaces the ctx text (from the "ctx" of the first " | ctx " up to the next " | ", or the end)
/// by "ctx in~{}tok out~{}tok". The goal's objective is never searched.
void replace_context_tokens(std::string& text, std::uint32_t input_tokens, std::uint32_t output_tokens);

/// No running tool: none; one: "activity:tool {} running"; more: "activity:tools {} running +{}".
[[nodiscard]] std::optional<std::string> activity_segment(const std::vector<std::string>& running);

/// Removes any activity segment, then writes " | " and `segment` before " | surface:", else before
/// " | goal:", else at the end. Nothing inside the goal's objective is taken for a segment.
void set_activity_segment(std::string& text, const std::optional<std::string>& segment);

}  // namespace mirvak::frontends::repl
