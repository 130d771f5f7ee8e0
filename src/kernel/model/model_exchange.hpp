// The frames of one recorded model exchange and the context that ties it to a session turn.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/json/fwd.hpp"
#include "kernel/model/shared_texts.hpp"

namespace mirvak::kernel::model {

/// How the context of the request was packed. Every field may be missing on reading.
struct ContextLineage {
  std::optional<std::string> strategy_digest;
  std::optional<std::string> projection_digest;
  SharedTexts dropped_group_ids;
  SharedTexts dropped_unit_ids;
  std::optional<std::uint32_t> context_tokens;
  std::optional<std::uint32_t> context_window;
  friend bool operator==(const ContextLineage&, const ContextLineage&) = default;
};

/// Which session, turn and request an exchange belongs to.
struct ExchangeContext {
  std::uint8_t schema_version = 1;
  std::string session_id;
  std::optional<std::string> parent_session_id;
  std::uint32_t turn = 0;
  std::string request_id;
  std::optional<std::string> logical_request_id;
  std::optional<std::string> attempt_id;
  std::optional<std::uint32_t> attempt_index;
  std::string model;
  ContextLineage context;

  /// A request made outside an engine turn: turn 0, a fresh random request id, empty lineage.
  [[nodiscard]] static ExchangeContext standalone(std::string_view session_id, std::string model);
  friend bool operator==(const ExchangeContext&, const ExchangeContext&) = default;
};

/// Written as "completed", "http_error", "transport_error", "parse_error", "cancelled".
enum class ExchangeOutcome { completed, http_error, transport_error, parse_error, cancelled };
[[nodiscard]] std::string_view exchange_outcome_name(ExchangeOutcome outcome);

struct RequestFrame {
  std::uint8_t schema_version = 1;
  std::string exchange_id;
  ExchangeContext context;
  std::string adapter;
  std::string method;
  std::string endpoint_class;
  std::string content_type;
  std::string body_sha256;
  std::string body_hex;
  friend bool operator==(const RequestFrame&, const RequestFrame&) = default;
};

struct ResponseChunkFrame {
  std::uint8_t schema_version = 1;
  std::string exchange_id;
  std::uint64_t sequence = 0;
  std::string bytes_sha256;
  std::string bytes_hex;
  friend bool operator==(const ResponseChunkFrame&, const ResponseChunkFrame&) = default;
};

struct CompletedFrame {
  std::uint8_t schema_version = 1;
  std::string exchange_id;
  /// Written as null when absent; a missing key reads as absent.
  std::optional<std::uint16_t> status;
  ExchangeOutcome outcome = ExchangeOutcome::completed;
  friend bool operator==(const CompletedFrame&, const CompletedFrame&) = default;
};

struct FailedFrame {
  std::uint8_t schema_version = 1;
  std::string exchange_id;
  std::string failure_class;
  ExchangeOutcome outcome = ExchangeOutcome::transport_error;
  friend bool operator==(const FailedFrame&, const FailedFrame&) = default;
};

/// Tagged by "kind": "request", "response_chunk", "completed", "failed".
struct ModelExchangeFrame : std::variant<RequestFrame, ResponseChunkFrame, CompletedFrame, FailedFrame> {
  using variant::variant;
};

MIRVAK_JSON_DECLARE(ContextLineage);
MIRVAK_JSON_DECLARE(ExchangeContext);
MIRVAK_JSON_DECLARE(ExchangeOutcome);
MIRVAK_JSON_DECLARE(ModelExchangeFrame);

/// What the model client hands to the recorder when it opens an exchange.
struct ExchangeRequest {
  std::string adapter;
  std::string method;
  std::string endpoint_class;
  std::string content_type;
  std::string body;
};

}  // namespace mirvak::kernel::model
