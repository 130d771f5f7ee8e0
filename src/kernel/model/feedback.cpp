// Digests and texts of action boundaries, effect attestations, recovery affordances and route
// diagnostics.
#include "kernel/model/feedback.hpp"

#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"

#include "kernel/model/value_text.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::model {
namespace {

// Computes the digests that bind recovery routes and file effects to their fields, renders route
// diagnostics, and defines the JSON forms of these types. Each digest is made the same way: the
// fields go into a JSON tree, value_tree_text turns the tree into text, and tagged_digest hashes
// that text under one of the tags here. Checking repeats the computation and compares the results.
// Reading JSON does no such check, so a route or attestation that was read needs
// projection_digest_is_valid or verify_tool_effect_attestation before its digests are relied on.
constexpr std::string_view kAffordanceTag = "mirvak/tool-recovery-affordance/v1";
// The tags are part of the digest format: changing one makes digests already stored under it stop
// matching.
constexpr std::string_view kSnapshotTag = "mirvak/workspace-artifact-snapshot/v1";
constexpr std::string_view kEvidenceTag = "mirvak/tool-effect-evidence/v1";
// Counted in bytes, not characters, and inclusive: a path of 4096 bytes passes and one of 4097
// fails.
constexpr std::size_t kMaxArtifactPathBytes = 4096;

// Upper and lower case both pass, but the text is later hashed as given, so the same digest in
// another case leads to different attestation digests.
bool is_hex64_any_case(std::string_view text) { return util::is_sha256_hex_any_case(text); }

// Relative, inside the workspace: no root and no ".." component ("." is fine).
bool is_confined_relative_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxArtifactPathBytes) return false;
  if (path.front() == '/') return false;
  std::size_t start = 0;
  while (start <= path.size()) {
    // The last component has no slash after it, so find returns npos, and min turns that into the
    // path length. Without this, end + 1 would wrap to 0 and the loop would start over for ever.
    // For "a/.." the components are [0,1) "a" and [2,4) "..", and the second one rejects the path.
    const std::size_t end = std::min(path.find('/', start), path.size());
    // Compares the whole component, so names that merely begin with two dots, such as "..b", pass.
    if (path.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// Writes null for an absent text so that it keeps its slot: the facts become [path, null, after,
// bytes] and not a list of three.
nlohmann::json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view effect_class_name(EffectClass effect) {
  switch (effect) {
    case EffectClass::observation:
      return "observation";
    case EffectClass::non_observation:
      return "non_observation";
  }
  // Reached only by a value outside the enumerators, which then counts as the class that may
  // change things. The switch has no default, so compilers can warn when a new enumerator is not
  // handled.
  return "non_observation";
}

std::expected<std::string, error::Error> ToolRecoveryAffordance::compute_projection_digest() const {
  nlohmann::json selector = {{"scope", arguments.scope}};
  // An absent relative is left out rather than written as null, so it gives another digest than an
  // empty string does: {"scope":"s"} against {"scope":"s","relative":""}.
  if (arguments.relative) selector["relative"] = *arguments.relative;
  // The default nlohmann object sorts its keys, so the order of entries here does not matter, but
  // each key and value does: any change to them invalidates the projection digests already stored.
  // A field newly added to the struct must be entered here as well, or the digest will not cover
  // it.
  const nlohmann::json tree = {
      {"schema_version", 1},
      {"kind", kind},
      {"effect", effect},
      {"tool", tool},
      {"target", target},
      {"arguments", std::move(selector)},
      {"model_must_supply", model_must_supply},
      {"scope_digest", scope_digest},
      {"authorization",
       {{"status", "policy_eligible_target"},
        {"dispatch_policy_recheck_required", authorization.dispatch_policy_recheck_required}}},
  };
  auto text = value_tree_text(tree);
  if (!text) return std::unexpected(std::move(text.error()));
  return util::tagged_digest(kAffordanceTag, *text);
}

std::expected<ToolRecoveryAffordance, error::Error> ToolRecoveryAffordance::policy_eligible_non_observation_route(
    std::string kind, std::string tool, std::string target, ToolTargetSelector arguments,
    std::vector<std::string> model_must_supply, std::string scope_digest) {
  ToolRecoveryAffordance affordance{
      .kind = std::move(kind),
      .effect = std::string(effect_class_name(EffectClass::non_observation)),
      .tool = std::move(tool),
      .target = std::move(target),
      .arguments = std::move(arguments),
      .model_must_supply = std::move(model_must_supply),
      .scope_digest = std::move(scope_digest),
      .projection_digest = {},
      .authorization = RecoveryAuthorization{.dispatch_policy_recheck_required = true},
  };
  // Runs after the other fields are set, because it reads them from the affordance; the parameters
  // have been moved from by now. Changing a covered field later makes projection_digest_is_valid
  // return false.
  auto digest = affordance.compute_projection_digest();
  if (!digest) return std::unexpected(std::move(digest.error()));
  affordance.projection_digest = std::move(*digest);
  return affordance;
}

bool ToolRecoveryAffordance::projection_digest_is_valid() const {
  auto digest = compute_projection_digest();
  return digest && *digest == projection_digest;
}

std::expected<ToolEffectAttestation, error::Error> ToolEffectAttestation::from_artifact(
    std::string relative_path, std::optional<std::string> before_digest, std::string after_digest,
    std::uint64_t bytes) {
  // Everything is checked before anything is hashed. An absent before digest is accepted, and the
  // byte count is taken as given.
  if (!is_confined_relative_path(relative_path) || !is_hex64_any_case(after_digest) ||
      (before_digest && !is_hex64_any_case(*before_digest))) {
    return std::unexpected(error::Error::tool("artifact effect evidence is invalid"));
  }
  // An array has no keys, so position alone tells the facts apart and the order is part of the
  // digest format.
  nlohmann::json facts = nlohmann::json::array({relative_path, optional_text(before_digest), after_digest, bytes});
  auto snapshot_text = value_tree_text(facts);
  if (!snapshot_text) return std::unexpected(std::move(snapshot_text.error()));
  std::string snapshot = util::tagged_digest(kSnapshotTag, *snapshot_text);
  // Chains the two digests: the snapshot covers four facts, the evidence covers those four plus
  // the snapshot. The push must stay between the two value_tree_text calls, or both would hash the
  // same list.
  facts.push_back(snapshot);
  auto evidence_text = value_tree_text(facts);
  if (!evidence_text) return std::unexpected(std::move(evidence_text.error()));
  std::string evidence = util::tagged_digest(kEvidenceTag, *evidence_text);
  // The parameters are moved only now, since the facts above were copied from them.
  return ToolEffectAttestation(ToolEffectAttestationData{
      .relative_path = std::move(relative_path),
      .before_digest = std::move(before_digest),
      .after_digest = std::move(after_digest),
      .bytes = bytes,
      .workspace_snapshot_digest = std::move(snapshot),
      .evidence_digest = std::move(evidence),
  });
}

// Passes the stored facts through from_artifact again, so a malformed path or digest fails with
// that method's error and not as a mismatch. A default-built attestation fails this way because
// its path is empty.
std::expected<void, error::Error> verify_tool_effect_attestation(const ToolEffectAttestation& attestation) {
  const ToolEffectAttestationData& stored = attestation.data();
  auto rebuilt = ToolEffectAttestation::from_artifact(stored.relative_path, stored.before_digest, stored.after_digest,
                                                      stored.bytes);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
  // The path, the two file digests and the byte count were just copied from stored, so a
  // difference can only lie in the snapshot or evidence digest.
  if (rebuilt->data() != stored) {
    return std::unexpected(error::Error::tool("tool effect attestation digest mismatch"));
  }
  return {};
}

std::string ToolRouteDiagnostic::observation(std::string_view rejected_tool) const {
  const nlohmann::json tree = {
      {"schema_version", 1},
      {"status", "blocked"},
      {"category", "tool_route_required"},
      {"code", code},
      {"owner_tool", owner_tool},
      {"required_tool", required_tool},
      {"forbidden_tool", forbidden_tool},
      {"rejected_tool", rejected_tool},
      {"rejected_action", rejected_action},
      {"instruction", instruction},
  };
  // Diagnostic texts come from tool code and command lines; a text that is not UTF-8 must
  // not lose the whole observation.
  auto text = value_tree_text(tree);
  if (text) return std::move(*text);
  // Writes compact JSON with each invalid UTF-8 sequence replaced by U+FFFD. The default error
  // handler would throw here instead.
  return tree.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace mirvak::kernel::model

// ---- JSON forms -------------------------------------------------------------------------------

namespace mirvak::kernel::model {
namespace {

struct PolicyEligibleTarget {
  bool dispatch_policy_recheck_required = true;
};
// A one-item variant with a type of its own, which gives tagged_union an alternative to tag and
// the declaration below a type to attach its schema to.
struct AuthorizationForm : std::variant<PolicyEligibleTarget> {};

struct AttestationForm : std::variant<ToolEffectAttestationData> {};

MIRVAK_JSON_DECLARE(AuthorizationForm) {
  // Built on the first call and then shared, as are the other static schemas below.
  static const auto schema = json::tagged_union<AuthorizationForm>(
      "RecoveryAuthorization", "status",
      {json::variant<PolicyEligibleTarget>(
          "policy_eligible_target", "PolicyEligibleTarget",
          {json::field<&PolicyEligibleTarget::dispatch_policy_recheck_required>("dispatch_policy_recheck_required")})});
  return schema;
}

MIRVAK_JSON_DECLARE(AttestationForm) {
  using D = ToolEffectAttestationData;
  static const auto schema = json::tagged_union<AttestationForm>(
      "ToolEffectAttestationData", "kind",
      {json::variant<D>("artifact", "Artifact",
                        {json::field<&D::relative_path>("relative_path"),
                         json::field<&D::before_digest>("before_digest", json::null_when_absent),
                         json::field<&D::after_digest>("after_digest"), json::field<&D::bytes>("bytes"),
                         json::field<&D::workspace_snapshot_digest>("workspace_snapshot_digest"),
                         json::field<&D::evidence_digest>("evidence_digest")})},
      json::accept_index);
  return schema;
}

}  // namespace

void json_write(json::Writer& w, const RecoveryAuthorization& value) {
  AuthorizationForm form;
  form.emplace<0>(PolicyEligibleTarget{value.dispatch_policy_recheck_required});
  json::write(w, form);
}

bool json_read(json::Reader& r, const json::Node& node, RecoveryAuthorization& out) {
  AuthorizationForm form;
  // A failed read returns before out is touched, so the caller's value stays as it was.
  if (!json::read(r, node, form)) return false;
  out.dispatch_policy_recheck_required = std::get<0>(form).dispatch_policy_recheck_required;
  return true;
}

std::string_view json_expecting(json::Tag<RecoveryAuthorization>) {
  return json::Codec<AuthorizationForm>::expecting();
}

void json_write(json::Writer& w, const ToolEffectAttestation& value) {
  AttestationForm form;
  // Copies the whole data, digests included, so writing recomputes nothing.
  form.emplace<0>(value.data());
  json::write(w, form);
}

bool json_read(json::Reader& r, const json::Node& node, ToolEffectAttestation& out) {
  AttestationForm form;
  if (!json::read(r, node, form)) return false;
  // Replaces out as a whole, and only after the read has succeeded. from_stored is the way in
  // because the data member is private.
  out = ToolEffectAttestation::from_stored(std::move(std::get<0>(form)));
  return true;
}

std::string_view json_expecting(json::Tag<ToolEffectAttestation>) { return json::Codec<AttestationForm>::expecting(); }

MIRVAK_JSON_DECLARE(ToolActionAllowance) {
  static const auto schema = json::record<ToolActionAllowance>(
      "ToolActionAllowance",
      {json::field<&ToolActionAllowance::access>("access"), json::field<&ToolActionAllowance::targets>("targets")});
  return schema;
}

// Members are bound by pointer, so one can be renamed in C++ freely, while the quoted keys are the
// stored format and must stay.
MIRVAK_JSON_DECLARE(ToolActionBoundary) {
  using B = ToolActionBoundary;
  static const auto schema =
      json::record<B>("ToolActionBoundary", {json::field<&B::kind>("kind"), json::field<&B::code>("code"),
                                             json::field<&B::scope_id>("scope_id"), json::field<&B::access>("access"),
                                             json::field<&B::tool>("tool"), json::field<&B::target>("target"),
                                             json::field<&B::allowances>("allowances")});
  return schema;
}

MIRVAK_JSON_DECLARE(ToolTargetSelector) {
  static const auto schema = json::record<ToolTargetSelector>(
      "ToolTargetSelector",
      {json::field<&ToolTargetSelector::scope>("scope"), json::field<&ToolTargetSelector::relative>("relative")});
  return schema;
}

// This schema is separate from the tree in compute_projection_digest: a new field belongs in both.
// The digest is read like any other text here, without being compared to the fields.
MIRVAK_JSON_DECLARE(ToolRecoveryAffordance) {
  using A = ToolRecoveryAffordance;
  static const auto schema = json::record<A>(
      "ToolRecoveryAffordance",
      {json::field<&A::kind>("kind"), json::field<&A::effect>("effect"), json::field<&A::tool>("tool"),
       json::field<&A::target>("target"), json::field<&A::arguments>("arguments"),
       json::field<&A::model_must_supply>("model_must_supply"), json::field<&A::scope_digest>("scope_digest"),
       json::field<&A::projection_digest>("projection_digest"), json::field<&A::authorization>("authorization")});
  return schema;
}

// The digests pass through as plain texts; nothing here computes them or checks their form.
MIRVAK_JSON_DECLARE(RecoveryToolDefinitionProjection) {
  using P = RecoveryToolDefinitionProjection;
  static const auto schema = json::record<P>(
      "RecoveryToolDefinitionProjection",
      {json::field<&P::owner_tool>("owner_tool"), json::field<&P::route_projection_digests>("route_projection_digests"),
       json::field<&P::toolset_digest>("toolset_digest"),
       json::field<&P::canonical_order_digest>("canonical_order_digest"),
       json::field<&P::effective_order_digest>("effective_order_digest")});
  return schema;
}

}  // namespace mirvak::kernel::model
