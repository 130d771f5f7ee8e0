// The JSON record of a projection item.
#include "mobile_projection/mobile_projection.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"

namespace mirvak::frontends::mobile_projection {

namespace json = kernel::json;

// Describes how the item, its checkpoint and its kind map to JSON, and writes an item as text.
// Each schema is a function-local static, built on the first call and then reused. The item's
// record has fields of the kind and checkpoint types, which have schemas of their own here.
MIRVAK_JSON_DECLARE(MobileProjectionKind) {
  static const auto schema = json::enumeration<MobileProjectionKind>(
      "MobileProjectionKind",
      {"sessionHeader", "sessionStatus", "committedUserMessage", "finalAssistantMessage", "toolActivitySummary",
       "approvalCard", "approvalResult", "errorRecoveryNotice", "projectionCheckpoint", "projectionReset"});
  return schema;
}

MIRVAK_JSON_DECLARE(ProjectionCheckpoint) {
  static const auto schema = json::record<ProjectionCheckpoint>(
      "ProjectionCheckpoint",
      {json::field<&ProjectionCheckpoint::epoch>("epoch"), json::field<&ProjectionCheckpoint::seq>("seq")});
  return schema;
}

MIRVAK_JSON_DECLARE(MobileProjection) {
  using P = MobileProjection;
  static const auto schema = json::record<P>(
      "MobileProjection",
      {json::field<&P::kind>("kind"), json::field<&P::session_id>("session_id"),
       json::field<&P::fact_txn_id>("fact_txn_id", json::null_when_absent), json::field<&P::command_id>("command_id"),
       json::field<&P::correlation_id>("correlation_id"), json::field<&P::payload_sha256>("payload_sha256"),
       json::field<&P::approved>("approved"), json::field<&P::mobile_actionable>("mobile_actionable"),
       json::field<&P::lease_version>("lease_version"), json::field<&P::seq>("seq"), json::field<&P::body>("body"),
       json::field<&P::truncation>("truncation", json::null_when_absent),
       json::field<&P::redaction>("redaction", json::null_when_absent),
       json::field<&P::checkpoint>("checkpoint", json::null_when_absent)});
  return schema;
}

std::string to_json_text(const MobileProjection& item) {
  // Bodies are cut at character boundaries from valid text; lossy writing only guards odd input.
  return json::to_json_lossy(item);
}

}  // namespace mirvak::frontends::mobile_projection
