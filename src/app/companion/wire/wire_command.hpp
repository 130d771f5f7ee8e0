// The phone's multi-session (v2) command: the 22 kinds, their strict reader and canonical writer.
#pragma once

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

struct ListSessions {
  std::string command_id;
  friend bool operator==(const ListSessions&, const ListSessions&) = default;
};
struct StartSession {
  std::string command_id;
  std::string workspace;
  std::optional<std::string> title;
  friend bool operator==(const StartSession&, const StartSession&) = default;
};
struct RequestControl {
  std::string command_id;
  std::string session_id;
  std::uint64_t expected_controller_version = 0;
  friend bool operator==(const RequestControl&, const RequestControl&) = default;
};
struct ReleaseControl {
  std::string command_id;
  std::string session_id;
  std::uint64_t controller_version = 0;
  friend bool operator==(const ReleaseControl&, const ReleaseControl&) = default;
};
struct ResumeSession {
  std::string command_id;
  std::string session_id;
  std::uint64_t expected_epoch = 0;
  std::uint64_t controller_version = 0;
  friend bool operator==(const ResumeSession&, const ResumeSession&) = default;
};
struct Input {
  std::string command_id;
  std::string session_id;
  std::string prompt;
  std::string payload_sha256;
  std::uint64_t expected_epoch = 0;
  std::uint64_t controller_version = 0;
  friend bool operator==(const Input&, const Input&) = default;
};
struct SetGoal {
  std::string command_id;
  std::string session_id;
  std::optional<std::string> goal_id;
  std::string objective;
  std::optional<std::uint64_t> token_budget;
  std::uint64_t expected_epoch = 0;
  std::uint64_t controller_version = 0;
  friend bool operator==(const SetGoal&, const SetGoal&) = default;
};
/// The shape shared by pauseGoal, resumeGoal and clearGoal.
struct GoalAction {
  std::string command_id;
  std::string session_id;
  std::string goal_id;
  std::uint64_t expected_epoch = 0;
  std::uint64_t controller_version = 0;
  friend bool operator==(const GoalAction&, const GoalAction&) = default;
};
struct PauseGoal : GoalAction {};
struct ResumeGoal : GoalAction {};
struct ClearGoal : GoalAction {};
struct Steer {
  std::string command_id;
  std::string session_id;
  std::string turn_id;
  std::string prompt;
  std::string payload_sha256;
  std::uint64_t expected_epoch = 0;
  std::uint64_t controller_version = 0;
  friend bool operator==(const Steer&, const Steer&) = default;
};
struct OpenSideChat {
  std::string command_id;
  std::string session_id;
  std::uint64_t expected_epoch = 0;
  std::uint64_t controller_version = 0;
  friend bool operator==(const OpenSideChat&, const OpenSideChat&) = default;
};
struct SelectSideChat {
  std::string command_id;
  std::string session_id;
  std::string side_chat_id;
  bool selected = false;
  std::uint64_t expected_epoch = 0;
  std::uint64_t controller_version = 0;
  friend bool operator==(const SelectSideChat&, const SelectSideChat&) = default;
};
struct SideChatMessage {
  std::string command_id;
  std::string session_id;
  std::string side_chat_id;
  std::string prompt;
  std::string payload_sha256;
  std::uint64_t expected_epoch = 0;
  std::uint64_t controller_version = 0;
  friend bool operator==(const SideChatMessage&, const SideChatMessage&) = default;
};
struct CloseSideChat {
  std::string command_id;
  std::string session_id;
  std::string side_chat_id;
  std::uint64_t expected_epoch = 0;
  std::uint64_t controller_version = 0;
  friend bool operator==(const CloseSideChat&, const CloseSideChat&) = default;
};
struct Interrupt {
  std::string command_id;
  std::string session_id;
  std::optional<std::string> turn_id;
  std::uint64_t expected_epoch = 0;
  std::uint64_t controller_version = 0;
  friend bool operator==(const Interrupt&, const Interrupt&) = default;
};
struct Retry {
  std::string command_id;
  std::string session_id;
  std::optional<std::string> source_command_id;
  std::uint64_t expected_epoch = 0;
  std::uint64_t controller_version = 0;
  friend bool operator==(const Retry&, const Retry&) = default;
};
struct ApprovalDecision {
  std::string session_id;
  std::string request_id;
  std::string decision_id;
  bool allow = false;
  std::uint64_t controller_version = 0;
  friend bool operator==(const ApprovalDecision&, const ApprovalDecision&) = default;
};
struct UserInputResponse {
  std::string session_id;
  std::string request_id;
  std::string response_id;
  nlohmann::json answers;  // any JSON value here, null included; the checks want an object
  std::uint64_t controller_version = 0;
  friend bool operator==(const UserInputResponse&, const UserInputResponse&) = default;
};
struct McpElicitationResponse {
  std::string session_id;
  std::string request_id;
  std::string response_id;
  std::string action;
  std::optional<nlohmann::json> content;
  std::uint64_t controller_version = 0;
  friend bool operator==(const McpElicitationResponse&, const McpElicitationResponse&) = default;
};
struct ProjectionAck {
  std::string projection_id;
  friend bool operator==(const ProjectionAck&, const ProjectionAck&) = default;
};
struct ProjectionReplayRequest {
  std::optional<std::string> session_id;
  std::uint64_t after_sequence = 0;
  std::optional<std::uint64_t> before_sequence;
  std::uint16_t limit = 0;
  bool full_snapshot = false;
  friend bool operator==(const ProjectionReplayRequest&, const ProjectionReplayRequest&) = default;
};

using WireCommandVariant =
    std::variant<ListSessions, StartSession, RequestControl, ReleaseControl, ResumeSession, Input, SetGoal, PauseGoal,
                 ResumeGoal, ClearGoal, Steer, OpenSideChat, SelectSideChat, SideChatMessage, CloseSideChat, Interrupt,
                 Retry, ApprovalDecision, UserInputResponse, McpElicitationResponse, ProjectionAck,
                 ProjectionReplayRequest>;

/// The session a command acts on under the controller lease.
struct ControlledSession {
  std::string_view session_id;
  std::uint64_t controller_version = 0;
  friend bool operator==(const ControlledSession&, const ControlledSession&) = default;
};

/// One phone command of the v2 protocol; the alternatives are the kinds in wire order.
struct MirvakAgentWireCommand : WireCommandVariant {
  using WireCommandVariant::WireCommandVariant;
  MirvakAgentWireCommand() = default;

  /// Reads one command (record rules only, no semantic checks); the error is the reader's message.
  [[nodiscard]] static std::expected<MirvakAgentWireCommand, Error> read(std::string_view bytes);
  /// The size bound, the reader and every per-kind check, in that order; the first failure's text.
  [[nodiscard]] static std::expected<MirvakAgentWireCommand, Error> decode(std::string_view bytes);

  /// The canonical compact form: "kind" first, every field in wire order, absent optionals as null.
  /// Fails only for text that is not valid UTF-8 (never the case for a command that was read).
  [[nodiscard]] std::expected<std::string, Error> canonical_json() const;

  /// The wire name of the kind ("listSessions", ...).
  [[nodiscard]] std::string_view kind() const;
  /// `commandId` of kinds listSessions to retry; nothing for the others.
  [[nodiscard]] std::optional<std::string_view> command_id() const;
  /// (`sessionId`, `controllerVersion`) of kinds releaseControl to mcpElicitationResponse.
  [[nodiscard]] std::optional<ControlledSession> controlled_session() const;

  friend bool operator==(const MirvakAgentWireCommand& a, const MirvakAgentWireCommand& b) {
    return static_cast<const WireCommandVariant&>(a) == static_cast<const WireCommandVariant&>(b);
  }
};

MIRVAK_JSON_DECLARE(MirvakAgentWireCommand);

}  // namespace mirvak::app::companion::wire
