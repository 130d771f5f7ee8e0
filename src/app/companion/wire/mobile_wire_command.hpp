// The phone's single-session (v1) command: four kinds, read only (the desktop never writes one).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "app/error/error.hpp"
#include "kernel/json/fwd.hpp"

namespace mirvak::app::companion::wire::v1 {

struct MobileInput {
  std::string command_id;
  std::string session_id;
  std::string prompt;
  std::string payload_sha256;
  std::uint64_t expected_lease_version = 0;
  friend bool operator==(const MobileInput&, const MobileInput&) = default;
};
struct ApprovalDecision {
  std::string session_id;
  std::string correlation_id;
  std::string decision_id;
  bool allow = false;
  friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};
struct ProjectionAck {
  std::string session_id;
  std::string fact_txn_id;
  friend bool operator==(const ProjectionAck&, const ProjectionAck&) = default;
};
struct ProjectionReplayRequest {
  std::string session_id;
  std::string epoch;  // the phone holds the epoch as text
  std::uint64_t after_seq = 0;
  bool full_snapshot = false;
  friend bool operator==(const ProjectionReplayRequest&, const ProjectionReplayRequest&) = default;
};

using MobileWireCommand = std::variant<MobileInput, ApprovalDecision, ProjectionAck, ProjectionReplayRequest>;

MIRVAK_JSON_DECLARE(MobileWireCommand);

/// Reads one v1 command: unknown keys are skipped, every field is required and null is a wrong type.
/// The error is the reader's message.
[[nodiscard]] std::expected<MobileWireCommand, Error> read_mobile_wire_command(std::string_view bytes);

}  // namespace mirvak::app::companion::wire::v1
