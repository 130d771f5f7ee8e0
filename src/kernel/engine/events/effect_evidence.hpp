// What a tool that claims to change one workspace file actually did to it: a baseline before the
// run, a comparison after, and an attestation or a rejected claim.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/model/feedback.hpp"
#include "kernel/model/tool.hpp"
#include "kernel/model/tool_context.hpp"

namespace mirvak::kernel::engine {

/// Files above this size are not digested.
inline constexpr std::uint64_t kHostObservationLimit = 8'388'608;

struct ArtifactState {
  std::string sha256;
  std::uint64_t bytes = 0;
  friend bool operator==(const ArtifactState&, const ArtifactState&) = default;
};

namespace effect_baseline {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
struct RejectedClaim {
  std::string digest;
  friend bool operator==(const RejectedClaim&, const RejectedClaim&) = default;
};
struct Artifact {
  std::filesystem::path target;
  std::string relative_path;
  /// Absent when the file did not exist before the run.
  std::optional<ArtifactState> before;
  friend bool operator==(const Artifact&, const Artifact&) = default;
};
}  // namespace effect_baseline

using EffectBaseline = std::variant<effect_baseline::None, effect_baseline::RejectedClaim, effect_baseline::Artifact>;

struct EffectEvidence {
  std::vector<model::ToolEffectAttestation> attestations;
  std::vector<std::string> rejected_claim_digests;
  friend bool operator==(const EffectEvidence&, const EffectEvidence&) = default;
};

/// SHA-256 over "mirvak/rejected-tool-effect-claim/v2", a zero byte and the failure text; lower-case hex.
[[nodiscard]] std::string rejected_claim_digest(std::string_view failure_text);

/// Takes the baseline of the file a "workspace_artifact_sha256_v1" tool names in its "path"
/// argument; none for any other contract. Never fails: a failure is a rejected claim.
[[nodiscard]] EffectBaseline prepare_effect_evidence(const model::Tool& tool, const nlohmann::json& arguments,
                                                     const model::ToolContext& context,
                                                     const model::PreparedToolAction* prepared);

/// Compares the file with its baseline. Never fails: a failure is a rejected claim.
[[nodiscard]] EffectEvidence collect_effect_evidence(const EffectBaseline& baseline, const model::ToolContext& context);

}  // namespace mirvak::kernel::engine
