// Reading and writing the gateway's facts and projections; the projection encoding rule.
#include "app/companion/wire/gateway_fact.hpp"

#include <array>

#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"

namespace mirvak::app::companion::wire {

namespace json = kernel::json;

namespace {

// Turns the gateway's log facts into JSON lines and back, and encodes one projection into the
// bytes the phone receives. Static schemas drive both directions, so a field's key is set in one
// table for reading and writing. A queued projection is logged as the body of a projectionQueued
// fact through write_gateway_fact and comes back through read_gateway_fact, while encode is the
// separate path that applies the size limit and the key scan. Reader and writer failures are
// rewrapped as an app Error that keeps the original message.
constexpr json::Flags kOpt = json::null_when_absent;

// Keys that would carry raw model or tool content to the phone.
constexpr std::array<std::string_view, 6> kForbiddenKeys = {"llmRequest",    "llmContext",    "rawCoreEvent",
                                                            "toolArguments", "rawToolResult", "reasoning"};

// Walks arrays and objects depth first and stops at the first hit; a scalar, null or empty
// container gives false. For {"a":[{"reasoning":1}]} the key a does not match, its array is
// entered, and the key inside the element does match, so the result is true.
bool holds_forbidden_key(const nlohmann::json& value) {
  if (value.is_array()) {
    for (const nlohmann::json& item : value) {
      if (holds_forbidden_key(item)) return true;
    }
    return false;
  }
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    for (std::string_view forbidden : kForbiddenKeys) {
      // Keys are compared whole and case-sensitively, and values are not compared:
      // {"kind":"reasoning"} gives false because the word is a value there.
      if (it.key() == forbidden) return true;
    }
    if (holds_forbidden_key(it.value())) return true;
  }
  return false;
}

}  // namespace

MIRVAK_JSON_DECLARE(MirvakAgentProjection) {
  using P = MirvakAgentProjection;
  static const auto schema = json::record<P>("MirvakAgentProjection",
                                             {
                                                 json::field<&P::schema_version>("schemaVersion"),
                                                 json::field<&P::projection_id>("projectionId"),
                                                 json::field<&P::kind>("kind"),
                                                 json::field<&P::session_id>("sessionId", kOpt),
                                                 json::field<&P::turn_id>("turnId", kOpt),
                                                 json::field<&P::item_id>("itemId", kOpt),
                                                 json::field<&P::sequence>("sequence"),
                                                 json::field<&P::durable>("durable"),
                                                 json::field<&P::payload>("payload"),
                                             },
                                             json::deny_unknown_fields);
  return schema;
}

// The projection schema above is declared with deny_unknown_fields; the fact variants here pass no
// such flag.
MIRVAK_JSON_DECLARE(MirvakGatewayFact) {
  static const auto schema = json::tagged_union<MirvakGatewayFact>(
      "MirvakGatewayFact", "kind",
      {
          json::variant<CommandAccepted>("commandAccepted", "CommandAccepted",
                                         {json::field<&CommandAccepted::device_id>("deviceId"),
                                          json::field<&CommandAccepted::command_id>("commandId"),
                                          json::field<&CommandAccepted::payload_sha256>("payloadSha256")}),
          json::variant<CommandFinished>(
              "commandFinished", "CommandFinished",
              {json::field<&CommandFinished::device_id>("deviceId"),
               json::field<&CommandFinished::command_id>("commandId"), json::field<&CommandFinished::state>("state"),
               json::field<&CommandFinished::session_id>("sessionId", kOpt),
               json::field<&CommandFinished::turn_id>("turnId", kOpt), json::field<&CommandFinished::epoch>("epoch"),
               json::field<&CommandFinished::error_class>("errorClass", kOpt)}),
          json::variant<ProjectionQueued>("projectionQueued", "ProjectionQueued",
                                          {json::field<&ProjectionQueued::projection>("projection")}),
          json::variant<ProjectionAcknowledged>("projectionAcknowledged", "ProjectionAcknowledged",
                                                {json::field<&ProjectionAcknowledged::projection_id>("projectionId")}),
      });
  return schema;
}

std::expected<std::string, Error> MirvakAgentProjection::encode() const {
  auto bytes = json::to_json(*this);
  if (!bytes) return fail_with(ErrorCode::Failed, std::move(bytes.error().message));
  // The size is checked first: an oversized projection is refused for its size whatever it holds.
  if (bytes->size() > kMaxProjectionBytes) {
    // The whole record counts, not just the payload: 65536 bytes still pass and 65537 do not.
    return fail_with(ErrorCode::Failed, "Mirvak Agent mobile projection exceeds its size limit");
  }
  // Scanning the payload is enough because it is the one field of free JSON; the other keys are
  // fixed by the schema.
  if (holds_forbidden_key(payload)) return fail_with(ErrorCode::Failed, "projection contains a forbidden field");
  return std::move(*bytes);
}

std::expected<MirvakGatewayFact, Error> read_gateway_fact(std::string_view line) {
  auto fact = json::from_json<MirvakGatewayFact>(line);
  // An unreadable line gives InvalidRecord, while the writers give Failed, so a caller can tell a
  // bad log line from a failed write.
  if (!fact) return fail_with(ErrorCode::InvalidRecord, std::move(fact.error().message));
  return std::move(*fact);
}

std::expected<std::string, Error> write_gateway_fact(const MirvakGatewayFact& fact) {
  // The fact is written as it stands: the limits of encode are not applied to a queued projection
  // on this path.
  auto text = json::to_json(fact);
  if (!text) return fail_with(ErrorCode::Failed, std::move(text.error().message));
  return std::move(*text);
}

}  // namespace mirvak::app::companion::wire
