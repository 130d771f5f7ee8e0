// The v2 gateway's log records (one per line of "mobile-gateway-v2/gateway.jsonl") and the projection
// record sent to the phone, with the encoding rule every outgoing projection passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/error/error.hpp"
#include "kernel/json/fwd.hpp"

namespace mirvak::app::companion::wire {

/// Largest projection the phone accepts, in bytes of its compact form.
inline constexpr std::size_t kMaxProjectionBytes = 65536;

struct MirvakAgentProjection {
  std::uint16_t schema_version = 2;
  std::string projection_id;
  std::string kind;  // a plain field, not a tag
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::optional<std::string> item_id;
  std::uint64_t sequence = 0;
  bool durable = false;
  nlohmann::json payload;

  /// The compact bytes sent to the phone. Fails with "Mirvak Agent mobile projection exceeds its size
  /// limit" above 65536 bytes, and with "projection contains a forbidden field" when a key of the
  /// payload, at any depth, names raw model or tool content.
  [[nodiscard]] std::expected<std::string, Error> encode() const;

  friend bool operator==(const MirvakAgentProjection&, const MirvakAgentProjection&) = default;
};

struct CommandAccepted {
  std::string device_id;
  std::string command_id;
  std::string payload_sha256;
  friend bool operator==(const CommandAccepted&, const CommandAccepted&) = default;
};
struct CommandFinished {
  std::string device_id;
  std::string command_id;
  std::string state;
  std::optional<std::string> session_id;
  std::optional<std::string> turn_id;
  std::uint64_t epoch = 0;
  std::optional<std::string> error_class;
  friend bool operator==(const CommandFinished&, const CommandFinished&) = default;
};
struct ProjectionQueued {
  MirvakAgentProjection projection;
  friend bool operator==(const ProjectionQueued&, const ProjectionQueued&) = default;
};
struct ProjectionAcknowledged {
  std::string projection_id;
  friend bool operator==(const ProjectionAcknowledged&, const ProjectionAcknowledged&) = default;
};

using MirvakGatewayFact = std::variant<CommandAccepted, CommandFinished, ProjectionQueued, ProjectionAcknowledged>;

MIRVAK_JSON_DECLARE(MirvakAgentProjection);
MIRVAK_JSON_DECLARE(MirvakGatewayFact);

/// One log line (without its line end) as a fact; the error is the reader's message.
[[nodiscard]] std::expected<MirvakGatewayFact, Error> read_gateway_fact(std::string_view line);
/// A fact as one compact JSON line, without the line end.
[[nodiscard]] std::expected<std::string, Error> write_gateway_fact(const MirvakGatewayFact& fact);

}  // namespace mirvak::app::companion::wire
