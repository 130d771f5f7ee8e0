// Record declaration of the v1 phone command.
#include "app/companion/wire/mobile_wire_command.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"

namespace mirvak::app::companion::wire::v1 {

namespace json = kernel::json;

// Reads a v1 phone command from JSON into one of four structs, picked by the "kind" tag. The
// schema is built once and read_mobile_wire_command is its user here; no writer stands beside it.
// These structs live in the v1 namespace, apart from the v2 types that share names such as
// ApprovalDecision and ProjectionAck but have other fields.
MIRVAK_JSON_DECLARE(MobileWireCommand) {
  // No variant is given deny_unknown_fields, which is why extra keys from a phone are skipped
  // here, while the v2 schema refuses them.
  static const auto schema = json::tagged_union<MobileWireCommand>(
      "MobileWireCommand", "kind",
      {
          json::variant<MobileInput>(
              "mobileInput", "MobileInput",
              {json::field<&MobileInput::command_id>("commandId"), json::field<&MobileInput::session_id>("sessionId"),
               json::field<&MobileInput::prompt>("prompt"), json::field<&MobileInput::payload_sha256>("payloadSha256"),
               json::field<&MobileInput::expected_lease_version>("expectedLeaseVersion")}),
          json::variant<ApprovalDecision>("approvalDecision", "ApprovalDecision",
                                          {json::field<&ApprovalDecision::session_id>("sessionId"),
                                           json::field<&ApprovalDecision::correlation_id>("correlationId"),
                                           json::field<&ApprovalDecision::decision_id>("decisionId"),
                                           json::field<&ApprovalDecision::allow>("allow")}),
          json::variant<ProjectionAck>("projectionAck", "ProjectionAck",
                                       {json::field<&ProjectionAck::session_id>("sessionId"),
                                        json::field<&ProjectionAck::fact_txn_id>("factTxnId")}),
          json::variant<ProjectionReplayRequest>(
              "projectionReplayRequest", "ProjectionReplayRequest",
              {json::field<&ProjectionReplayRequest::session_id>("sessionId"),
               json::field<&ProjectionReplayRequest::epoch>("epoch"),
               json::field<&ProjectionReplayRequest::after_seq>("afterSeq"),
               json::field<&ProjectionReplayRequest::full_snapshot>("fullSnapshot")}),
      });
  return schema;
}

std::expected<MobileWireCommand, Error> read_mobile_wire_command(std::string_view bytes) {
  // Success means the shape is right and no more: the prompt is not hashed against payload_sha256
  // and the lease version is not compared here.
  auto command = json::from_json<MobileWireCommand>(bytes);
  // The code is Failed rather than the InvalidRecord used for log lines, since these bytes are a
  // command and not a stored record.
  if (!command) return fail_with(ErrorCode::Failed, std::move(command.error().message));
  return std::move(*command);
}

}  // namespace mirvak::app::companion::wire::v1
