// Record declarations of the interaction log and the response digest.
#include "app/companion/wire/interaction_records.hpp"

#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::companion::wire {

namespace json = kernel::json;

// Maps the phone interaction log to and from JSON and computes the digest that ties a resolution
// to its response. Three tagged unions are nested: a fact holds either a request or a response,
// and each of these has a "kind" of its own inside the fact's. The digest is taken over the text
// written from the response schema, so changing a tag, key or field order there also changes the
// digests of responses already logged.
MIRVAK_JSON_DECLARE(InteractionRequest) {
  static const auto schema = json::tagged_union<InteractionRequest>(
      "InteractionRequest", "kind",
      {
          json::variant<StructuredUserInputInteraction>(
              "structuredUserInput", "StructuredUserInput",
              {json::field<&StructuredUserInputInteraction::request>("request")}),
          json::variant<McpElicitationInteraction>("mcpElicitation", "McpElicitation",
                                                   {json::field<&McpElicitationInteraction::request>("request")}),
      });
  return schema;
}

// The tag structuredUserInput also exists among the requests; the two do not clash because each
// union has its own schema. Decline and cancel have no fields, so the tag alone tells them apart,
// in the text and in the digest.
MIRVAK_JSON_DECLARE(InteractionResponse) {
  static const auto schema = json::tagged_union<InteractionResponse>(
      "InteractionResponse", "kind",
      {
          json::variant<StructuredUserInputAnswers>("structuredUserInput", "StructuredUserInput",
                                                    {json::field<&StructuredUserInputAnswers::answers>("answers")}),
          json::variant<McpAccept>("mcpAccept", "McpAccept", {json::field<&McpAccept::content>("content")}),
          json::variant<McpDecline>("mcpDecline", "McpDecline", {}),
          json::variant<McpCancel>("mcpCancel", "McpCancel", {}),
          json::variant<Abandoned>("abandoned", "Abandoned", {json::field<&Abandoned::reason>("reason")}),
      });
  return schema;
}

MIRVAK_JSON_DECLARE(InteractionFact) {
  static const auto schema = json::tagged_union<InteractionFact>(
      "InteractionFact", "kind",
      {
          json::variant<RequestOpened>(
              "requestOpened", "RequestOpened",
              {json::field<&RequestOpened::session_id>("sessionId"),
               json::field<&RequestOpened::request_id>("requestId"), json::field<&RequestOpened::request>("request")}),
          json::variant<RequestResolved>("requestResolved", "RequestResolved",
                                         {json::field<&RequestResolved::session_id>("sessionId"),
                                          json::field<&RequestResolved::request_id>("requestId"),
                                          json::field<&RequestResolved::response_id>("responseId"),
                                          json::field<&RequestResolved::payload_sha256>("payloadSha256"),
                                          json::field<&RequestResolved::response>("response")}),
      });
  return schema;
}

std::expected<InteractionFact, Error> read_interaction_fact(std::string_view line) {
  // Only the shape is read here. Comparing payload_sha256 with response_digest is left to the
  // caller.
  auto fact = json::from_json<InteractionFact>(line);
  if (!fact) return fail_with(ErrorCode::InvalidRecord, std::move(fact.error().message));
  return std::move(*fact);
}

std::expected<std::string, Error> write_interaction_fact(const InteractionFact& fact) {
  auto text = json::to_json(fact);
  if (!text) return fail_with(ErrorCode::Failed, std::move(text.error().message));
  return std::move(*text);
}

std::expected<std::string, Error> response_digest(const InteractionResponse& response) {
  // The hashed text covers the response with its tag but not the session or request id, so two
  // mcpDecline responses to different requests have the same digest.
  auto text = json::to_json(response);
  if (!text) return fail_with(ErrorCode::Failed, std::move(text.error().message));
  return kernel::util::sha256_hex(*text);
}

}  // namespace mirvak::app::companion::wire
