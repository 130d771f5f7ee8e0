// The companion's interaction log records: a question or MCP elicitation opened for the phone, its
// resolution, and the digest that binds a resolution to its response.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/error/error.hpp"
#include "kernel/json/fwd.hpp"
#include "kernel/ports/human_interaction.hpp"

namespace mirvak::app::companion::wire {

struct StructuredUserInputInteraction {
  kernel::ports::StructuredUserInputRequest request;
  friend bool operator==(const StructuredUserInputInteraction&, const StructuredUserInputInteraction&) = default;
};
struct McpElicitationInteraction {
  kernel::ports::McpElicitationRequest request;
  friend bool operator==(const McpElicitationInteraction&, const McpElicitationInteraction&) = default;
};
/// What a hosted session asked: "structuredUserInput" or "mcpElicitation".
using InteractionRequest = std::variant<StructuredUserInputInteraction, McpElicitationInteraction>;

struct StructuredUserInputAnswers {
  nlohmann::json answers;
  friend bool operator==(const StructuredUserInputAnswers&, const StructuredUserInputAnswers&) = default;
};
struct McpAccept {
  nlohmann::json content;
  friend bool operator==(const McpAccept&, const McpAccept&) = default;
};
struct McpDecline {
  friend bool operator==(const McpDecline&, const McpDecline&) = default;
};
struct McpCancel {
  friend bool operator==(const McpCancel&, const McpCancel&) = default;
};
struct Abandoned {
  std::string reason;
  friend bool operator==(const Abandoned&, const Abandoned&) = default;
};
/// How a request ended: "structuredUserInput", "mcpAccept", "mcpDecline", "mcpCancel" or "abandoned".
using InteractionResponse = std::variant<StructuredUserInputAnswers, McpAccept, McpDecline, McpCancel, Abandoned>;

struct RequestOpened {
  std::string session_id;
  std::string request_id;
  InteractionRequest request;
  friend bool operator==(const RequestOpened&, const RequestOpened&) = default;
};
struct RequestResolved {
  std::string session_id;
  std::string request_id;
  std::string response_id;
  std::string payload_sha256;  // response_digest(response)
  InteractionResponse response;
  friend bool operator==(const RequestResolved&, const RequestResolved&) = default;
};
/// One line of "mobile-interactions-v1/interactions.jsonl".
using InteractionFact = std::variant<RequestOpened, RequestResolved>;

MIRVAK_JSON_DECLARE(InteractionRequest);
MIRVAK_JSON_DECLARE(InteractionResponse);
MIRVAK_JSON_DECLARE(InteractionFact);

/// One log line as a fact; the error is the reader's message.
[[nodiscard]] std::expected<InteractionFact, Error> read_interaction_fact(std::string_view line);
/// A fact as one compact JSON line, without the line end.
[[nodiscard]] std::expected<std::string, Error> write_interaction_fact(const InteractionFact& fact);

/// Lower-case hexadecimal SHA-256 of the response's compact form, or the writer's error.
[[nodiscard]] std::expected<std::string, Error> response_digest(const InteractionResponse& response);

}  // namespace mirvak::app::companion::wire
