// Reading a workflow source: its stage headings, their bodies, the authored sections and the runtime
// tokens that the compiler decides without the model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::workflow_compiler {

/// One stage of the source, in source order.
struct StageCandidate {
  std::string id;
  /// The lines after the heading up to the next heading, each followed by "\n".
  std::string body;
};

struct SourceStages {
  std::vector<StageCandidate> candidates;
  /// The text before the first heading, trimmed.
  std::string preamble;
};

/// Splits a source at its "### " headings. Two headings with the same id give two candidates.
[[nodiscard]] SourceStages extract_stage_candidates(std::string_view source);

/// The stage id of a heading's text: trimmed, lower-cased, white-space runs joined with "-".
[[nodiscard]] std::string stage_id_of_heading(std::string_view heading_text);

/// The trimmed text of the first "#### Prompt", "#### Gates" or "#### Contract" section, or absent.
[[nodiscard]] std::optional<std::string> explicit_prompt(const StageCandidate& candidate);
[[nodiscard]] std::optional<std::string> explicit_gates(const StageCandidate& candidate);
[[nodiscard]] std::optional<std::string> explicit_contract(const StageCandidate& candidate);

/// The "Runtime boundary:" value of a stage (continued over lines while it ends with ","), or "".
[[nodiscard]] std::string runtime_boundary(const StageCandidate& candidate);
/// The boundary split at white space, ",", "." and "`", empty pieces dropped.
[[nodiscard]] std::vector<std::string> runtime_tokens(const StageCandidate& candidate);

/// True when the runtime tokens hold "gate_first=true".
[[nodiscard]] bool gate_first(const StageCandidate& candidate);
/// The first "restart_after_unchanged_gate_failures=N" token whose N is an unsigned 32-bit number.
[[nodiscard]] std::optional<std::uint32_t> restart_after_unchanged_gate_failures(const StageCandidate& candidate);

/// The first candidate with this id, or nullptr.
[[nodiscard]] const StageCandidate* find_candidate(const std::vector<StageCandidate>& candidates, std::string_view id);

}  // namespace mirvak::workflow_compiler
