// The compile request's texts: the compiler system prompt and the user prompt in its two forms.
#pragma once

#include "workflow_compiler/stage_candidates.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace mirvak::workflow_compiler {

/// The one-line system prompt of every compile request.
[[nodiscard]] std::string_view compiler_system_prompt();

/// True when every candidate (and there is at least one) has Contract, Prompt and Gates sections,
/// so the model only has to echo the host-bound skeleton.
[[nodiscard]] bool uses_exact_skeleton(const std::vector<StageCandidate>& candidates);

/// The user prompt: the exact-skeleton form when `uses_exact_skeleton`, else the full form with the
/// schema, the example, the advisory stage list and the source verbatim.
[[nodiscard]] std::string build_compile_prompt(std::string_view workflow_id, std::string_view source,
                                               const std::vector<StageCandidate>& candidates);

}  // namespace mirvak::workflow_compiler
