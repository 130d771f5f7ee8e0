// What happens around a tool call beyond running it: refused actions, attested file effects,
// recovery routes and route diagnostics, with the digests that any holder can recompute.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/json/fwd.hpp"

namespace mirvak::kernel::json {
class Writer;
class Reader;
struct Node;
}  // namespace mirvak::kernel::json

namespace mirvak::kernel::model {

/// Whether a tool only reads ("observation") or may change the workspace or the session.
enum class EffectClass { observation, non_observation };
/// "observation" or "non_observation".
[[nodiscard]] std::string_view effect_class_name(EffectClass effect);

/// One access a scope grants: "read" or "write", with its path patterns.
struct ToolActionAllowance {
  std::string access;
  std::vector<std::string> targets;
  friend bool operator==(const ToolActionAllowance&, const ToolActionAllowance&) = default;
};

/// A refused action of a scoped tool. Its compact JSON is the refused call's observation.
struct ToolActionBoundary {
  std::string kind;
  std::string code;
  std::string scope_id;
  std::string access;
  std::string tool;
  std::optional<std::string> target;
  std::vector<ToolActionAllowance> allowances;

  friend bool operator==(const ToolActionBoundary&, const ToolActionBoundary&) = default;
};

/// How a call names its target.
struct ToolTargetSelector {
  std::string scope;
  std::optional<std::string> relative;
  friend bool operator==(const ToolTargetSelector&, const ToolTargetSelector&) = default;
};

/// What a recovery route may do; its only kind is "policy_eligible_target".
struct RecoveryAuthorization {
  bool dispatch_policy_recheck_required = true;
  friend bool operator==(const RecoveryAuthorization&, const RecoveryAuthorization&) = default;
};

/// One repair route a tool offers; `projection_digest` covers every other field.
struct ToolRecoveryAffordance {
  std::string kind;
  std::string effect;
  std::string tool;
  std::string target;
  ToolTargetSelector arguments;
  std::vector<std::string> model_must_supply;
  std::string scope_digest;
  std::string projection_digest;
  RecoveryAuthorization authorization;

  /// A route with effect "non_observation", an authorization that requires the dispatch
  /// policy recheck, and its projection digest computed.
  [[nodiscard]] static std::expected<ToolRecoveryAffordance, error::Error> policy_eligible_non_observation_route(
      std::string kind, std::string tool, std::string target, ToolTargetSelector arguments,
      std::vector<std::string> model_must_supply, std::string scope_digest);
  /// Recomputes the projection digest; false when it differs or cannot be computed.
  [[nodiscard]] bool projection_digest_is_valid() const;
  /// The digest under "mirvak/tool-recovery-affordance/v1" of every field but the digest.
  [[nodiscard]] std::expected<std::string, error::Error> compute_projection_digest() const;

  friend bool operator==(const ToolRecoveryAffordance&, const ToolRecoveryAffordance&) = default;
};

/// What one tool call did to one workspace artifact (tagged "kind": "artifact").
struct ToolEffectAttestationData {
  std::string relative_path;
  std::optional<std::string> before_digest;
  std::string after_digest;
  std::uint64_t bytes = 0;
  std::string workspace_snapshot_digest;
  std::string evidence_digest;
  friend bool operator==(const ToolEffectAttestationData&, const ToolEffectAttestationData&) = default;
};

/// An attestation, built only from an artifact's facts or read back from JSON (reading never
/// recomputes the digests; `verify_tool_effect_attestation` does).
class ToolEffectAttestation {
 public:
  /// An empty attestation, to be read into.
  ToolEffectAttestation() = default;
  /// Fails with the tool error "artifact effect evidence is invalid" for a path that is empty,
  /// longer than 4096 bytes, absolute or climbing out, or a digest that is not 64 hex digits.
  [[nodiscard]] static std::expected<ToolEffectAttestation, error::Error> from_artifact(
      std::string relative_path, std::optional<std::string> before_digest, std::string after_digest,
      std::uint64_t bytes);
  /// Wraps data read from JSON, unchecked.
  [[nodiscard]] static ToolEffectAttestation from_stored(ToolEffectAttestationData data) {
    return ToolEffectAttestation(std::move(data));
  }

  [[nodiscard]] const ToolEffectAttestationData& data() const { return data_; }

  friend bool operator==(const ToolEffectAttestation&, const ToolEffectAttestation&) = default;

 private:
  explicit ToolEffectAttestation(ToolEffectAttestationData data) : data_(std::move(data)) {}
  ToolEffectAttestationData data_;
};

/// Rebuilds the attestation from its inputs; "tool effect attestation digest mismatch" when
/// anything differs.
[[nodiscard]] std::expected<void, error::Error> verify_tool_effect_attestation(
    const ToolEffectAttestation& attestation);

/// The tool list the model sees while a recovery route is in force.
struct RecoveryToolDefinitionProjection {
  std::string owner_tool;
  std::vector<std::string> route_projection_digests;
  std::string toolset_digest;
  std::string canonical_order_digest;
  std::string effective_order_digest;
  friend bool operator==(const RecoveryToolDefinitionProjection&, const RecoveryToolDefinitionProjection&) = default;
};

/// Why a call must go to another tool; never stored, only rendered.
struct ToolRouteDiagnostic {
  std::string instruction;
  std::string code;
  std::string owner_tool;
  std::string required_tool;
  std::string forbidden_tool;
  std::string rejected_action;

  /// The blocked-call observation (a sorted-key JSON object) for the refused tool's name.
  [[nodiscard]] std::string observation(std::string_view rejected_tool) const;
  friend bool operator==(const ToolRouteDiagnostic&, const ToolRouteDiagnostic&) = default;
};

MIRVAK_JSON_DECLARE(ToolActionAllowance);
MIRVAK_JSON_DECLARE(ToolActionBoundary);
MIRVAK_JSON_DECLARE(ToolTargetSelector);
MIRVAK_JSON_DECLARE(ToolRecoveryAffordance);
MIRVAK_JSON_DECLARE(RecoveryToolDefinitionProjection);

// Single-kind tagged records: {"status":"policy_eligible_target",...} and {"kind":"artifact",...}.
void json_write(json::Writer& w, const RecoveryAuthorization& value);
bool json_read(json::Reader& r, const json::Node& node, RecoveryAuthorization& out);
std::string_view json_expecting(json::Tag<RecoveryAuthorization>);
void json_write(json::Writer& w, const ToolEffectAttestation& value);
bool json_read(json::Reader& r, const json::Node& node, ToolEffectAttestation& out);
std::string_view json_expecting(json::Tag<ToolEffectAttestation>);

}  // namespace mirvak::kernel::model
