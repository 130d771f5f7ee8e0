// Core events: the kernel's record of each observable step of a session (35 kinds tagged by
// "type"), as the event log stores them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/model/context_decision.hpp"
#include "kernel/model/denial_source.hpp"
#include "kernel/json/document.hpp"
#include "kernel/json/fwd.hpp"
#include "kernel/model/event_enums.hpp"
#include "kernel/model/feedback_kind.hpp"
#include "kernel/model/interaction.hpp"

namespace mirvak::kernel::model {

namespace events {

/// Free-form JSON (tool arguments, schemas): objects keep their members sorted by key.
using JsonValue = nlohmann::json;

// Plain data for the steps of a session: one struct per kind, gathered in a std::variant that
// CoreEvent wraps. Code fills a struct, stores it in a CoreEvent and reads it back through value()
// with std::visit or std::get. The order of the variant matters, because event.cpp finds tags by
// index. The structs check nothing, and their defaults are mere starting values. Their == is
// defaulted, so a new field takes part in comparison by itself, but it reaches the log only once
// the CoreEvent schema lists it too.
struct SessionStart {
  std::string session_id;
  std::string started_at;
  bool operator==(const SessionStart&) const = default;
};
// Tagged "turn_start" and holds just the number. TurnStarted is a different kind, tagged
// "turn_started", with an optional start time; the names are easy to mix up, and std::visit treats
// them as unrelated types.
struct TurnStart {
  std::uint32_t turn = 0;
  bool operator==(const TurnStart&) const = default;
};
struct TurnInput {
  std::uint32_t turn = 0;
  std::string content_preview;
  bool operator==(const TurnInput&) const = default;
};
// An absent optional differs from one holding 0: a request with context_window 0 and one without
// it compare unequal. messages and tool_defs are plain numbers, so the event does not hold the
// message texts or tool definitions themselves.
struct LlmRequest {
  std::uint32_t turn = 0;
  std::optional<std::string> request_id;
  std::optional<std::string> logical_request_id;
  std::optional<std::string> attempt_id;
  std::optional<std::uint32_t> attempt_index;
  std::string model;
  std::uint32_t messages = 0;
  std::uint32_t tool_defs = 0;
  std::optional<std::uint32_t> context_tokens;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_output_tokens;
  bool operator==(const LlmRequest&) const = default;
};
// The descriptive fields are free strings and not enumerations, so an unexpected spelling is
// stored as it stands and has to be handled by whoever reads it.
struct ModelContextProfileResolved {
  std::uint32_t turn = 0;
  std::string model;
  std::string reasoning_history;
  std::string reasoning_wire_format;
  std::string resolution;
  std::optional<std::uint32_t> schema_version;
  bool operator==(const ModelContextProfileResolved&) const = default;
};
// A content_chars of 0 is ambiguous after reading: the key may have held 0 or may have been
// absent. elapsed_ms keeps the two cases apart because it is optional.
struct LlmResponse {
  std::uint32_t turn = 0;
  std::optional<std::string> request_id;
  std::optional<std::string> content_preview;
  std::uint32_t tool_calls = 0;
  std::uint32_t content_chars = 0;  // read as 0 when absent
  std::optional<std::uint64_t> elapsed_ms;
  bool operator==(const LlmResponse&) const = default;
};
struct LlmError {
  std::uint32_t turn = 0;
  std::optional<std::string> request_id;
  std::string error;
  std::optional<std::uint16_t> status;
  // Has three states: absent, false and true. Writing if (terminal) tests presence, so a stored
  // false passes it; compare with true or use value_or instead.
  std::optional<bool> terminal;
  bool operator==(const LlmError&) const = default;
};
// Nothing here ties the numbers together. Whoever fills the struct must keep next_attempt,
// failed_attempt and max_attempts consistent.
struct LlmRetryScheduled {
  std::uint32_t turn = 0;
  std::uint32_t failed_attempt = 0;
  std::uint32_t next_attempt = 0;
  std::uint32_t max_attempts = 0;
  std::uint64_t wait_ms = 0;
  std::string reason;
  bool operator==(const LlmRetryScheduled&) const = default;
};
// call_id appears here and in ToolConsistencyDrop, while ToolResult and ToolError have just turn
// and name. Two calls of one tool in the same turn therefore cannot be told apart by the fields of
// those two kinds.
struct ToolCall {
  std::uint32_t turn = 0;
  std::string name;
  std::string call_id;
  // A default-constructed nlohmann::json is null and not {}, so set an empty object explicitly
  // where a reader expects one. The order in which keys were added does not affect ==.
  JsonValue args;
  bool operator==(const ToolCall&) const = default;
};
struct ToolResult {
  std::uint32_t turn = 0;
  std::string name;
  std::string result_preview;
  std::uint64_t latency_ms = 0;
  bool operator==(const ToolResult&) const = default;
};
struct ToolError {
  std::uint32_t turn = 0;
  std::string name;
  std::string error;
  std::optional<std::string> hint;
  // An optional that holds a JSON null is not the same as an empty optional: the first has a
  // value, and the two compare unequal.
  std::optional<JsonValue> schema;
  std::uint64_t latency_ms = 0;
  bool operator==(const ToolError&) const = default;
};
struct ToolConsistencyDrop {
  std::uint32_t turn = 0;
  std::string call_id;
  std::string reason;
  bool operator==(const ToolConsistencyDrop&) const = default;
};
struct SessionEnd {
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t llm_errors = 0;
  std::string ended_at;
  bool operator==(const SessionEnd&) const = default;
};
struct Feedback {
  std::uint32_t turn = 0;
  // Good is the initial value, so an event whose kind was left unset looks just like real positive
  // feedback.
  FeedbackKind kind = FeedbackKind::Good;
  std::optional<std::string> note;
  bool operator==(const Feedback&) const = default;
};
// One of seven kinds with a correlation_id: the two approval kinds, started, progress, finished,
// cancelled and timed out. Match these events by that id and not by name, since one tool can run
// more than once in a turn. The struct accepts any string, so the code that fills it must supply
// the UUID text.
struct ToolApprovalRequested {
  std::uint32_t turn = 0;
  std::string correlation_id;  // canonical UUID text
  std::string name;
  JsonValue args;
  std::optional<std::string> policy_note;
  bool operator==(const ToolApprovalRequested&) const = default;
};
struct ToolApprovalDecided {
  std::uint32_t turn = 0;
  std::string correlation_id;  // canonical UUID text
  std::string name;
  bool approved = false;
  std::optional<std::string> reason;
  // Not optional, so an approval carries a DenialSource as well, and one left unset says Policy.
  // Look at approved before giving this field a meaning.
  model::DenialSource by = model::DenialSource::Policy;
  bool operator==(const ToolApprovalDecided&) const = default;
};
struct ToolStarted {
  std::uint32_t turn = 0;
  std::string correlation_id;  // canonical UUID text
  std::string name;
  JsonValue args;
  bool operator==(const ToolStarted&) const = default;
};
struct ToolProgress {
  std::uint32_t turn = 0;
  std::string correlation_id;  // canonical UUID text
  std::string name;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const ToolProgress&) const = default;
};
// The outcome can itself be TimedOut or Cancelled, although ToolTimedOut and ToolCancelled exist
// as kinds of their own. Code that looks for runs that ended early should allow for both forms.
// compressed, kept_bytes and original_bytes are independent fields, and nothing here keeps them in
// agreement.
struct ToolFinished {
  std::uint32_t turn = 0;
  std::string correlation_id;  // canonical UUID text
  std::string name;
  ToolOutcomeKind outcome = ToolOutcomeKind::Ok;
  std::uint64_t latency_ms = 0;
  bool compressed = false;
  std::uint64_t kept_bytes = 0;
  std::uint64_t original_bytes = 0;
  bool operator==(const ToolFinished&) const = default;
};
struct ToolCancelled {
  std::uint32_t turn = 0;
  std::string correlation_id;  // canonical UUID text
  std::string name;
  std::uint64_t latency_ms = 0;
  bool operator==(const ToolCancelled&) const = default;
};
struct ToolTimedOut {
  std::uint32_t turn = 0;
  std::string correlation_id;  // canonical UUID text
  std::string name;
  std::uint64_t after_ms = 0;
  bool operator==(const ToolTimedOut&) const = default;
};
struct TurnStarted {
  std::uint32_t turn = 0;
  std::optional<std::string> started_at;
  bool operator==(const TurnStarted&) const = default;
};
// status starts as Success, so a failure path that forgets to set it records a successful turn.
struct TurnFinished {
  std::uint32_t turn = 0;
  TurnStatus status = TurnStatus::Success;
  std::uint64_t elapsed_ms = 0;
  std::uint32_t tokens_in = 0;
  std::uint32_t tokens_out = 0;
  bool operator==(const TurnFinished&) const = default;
};
// used_tokens and max_tokens have a value in each event; the other figures are optional and must
// be checked before use. A dropped_messages holding 0 states that none were dropped, whereas an
// absent one states nothing.
struct ContextBudgetUpdated {
  std::uint32_t turn = 0;
  std::uint32_t used_tokens = 0;
  std::uint32_t max_tokens = 0;
  std::optional<std::string> strategy_id;
  std::optional<std::string> strategy_digest;
  std::optional<std::uint32_t> request_budget_tokens;
  std::optional<std::uint32_t> nominal_request_budget_tokens;
  std::optional<std::uint32_t> effective_request_budget_tokens;
  std::optional<std::uint32_t> source_tokens;
  std::optional<std::uint32_t> kept_tokens;
  std::optional<std::uint32_t> dropped_messages;
  std::optional<SharedTexts> dropped_group_ids;
  std::optional<model::ContextDecision> decision;
  bool operator==(const ContextBudgetUpdated&) const = default;
};
struct AssistantTextDelta {
  std::uint32_t turn = 0;
  // Should end on a character boundary. If the two bytes of "é" (C3 A9) are split over two deltas,
  // neither part is valid UTF-8, and to_json_text writes U+FFFD, so joining the logged deltas no
  // longer gives the original text.
  std::string delta;
  std::uint32_t seq = 0;
  bool operator==(const AssistantTextDelta&) const = default;
};
struct FinalResult {
  std::uint32_t turn = 0;
  FinalStatus status = FinalStatus::Completed;
  std::string content;
  bool operator==(const FinalResult&) const = default;
};
struct GoalUpdated {
  std::string goal_id;
  // The braces set a defined starting value; an enumeration without them would be indeterminate,
  // and comparing it would be undefined behaviour.
  GoalStatus status{};
  std::uint64_t tokens_used = 0;
  std::optional<std::uint64_t> token_budget;  // written as null when absent
  bool operator==(const GoalUpdated&) const = default;
};
struct GoalCleared {
  std::string goal_id;
  bool operator==(const GoalCleared&) const = default;
};
struct TurnSteerAccepted {
  std::uint32_t turn = 0;
  std::string steer_id;
  bool operator==(const TurnSteerAccepted&) const = default;
};
struct TurnSteerApplied {
  std::uint32_t turn = 0;
  std::string steer_id;
  bool operator==(const TurnSteerApplied&) const = default;
};
// Has no field named turn, which is why CoreEvent::turn() treats this kind apart from the other
// two steer kinds.
struct TurnSteerRejected {
  std::string steer_id;
  std::uint32_t expected_turn = 0;
  std::optional<std::uint32_t> actual_turn;  // written as null when absent
  std::string reason;
  bool operator==(const TurnSteerRejected&) const = default;
};
struct SideChatOpened {
  std::string side_chat_id;
  bool operator==(const SideChatOpened&) const = default;
};
struct SideChatMessage {
  std::string side_chat_id;
  SideChatRole role{};
  std::string content;
  bool operator==(const SideChatMessage&) const = default;
};
struct SideChatFailed {
  std::string side_chat_id;
  std::string error;
  bool operator==(const SideChatFailed&) const = default;
};
struct SideChatClosed {
  std::string side_chat_id;
  bool operator==(const SideChatClosed&) const = default;
};

}  // namespace events

/// The kinds in declaration order; the index is the kind's position.
using CoreEventValue =
    std::variant<events::SessionStart, events::TurnStart, events::TurnInput, events::LlmRequest,
                 events::ModelContextProfileResolved, events::LlmResponse, events::LlmError, events::LlmRetryScheduled,
                 events::ToolCall, events::ToolResult, events::ToolError, events::ToolConsistencyDrop,
                 events::SessionEnd, events::Feedback, events::ToolApprovalRequested, events::ToolApprovalDecided,
                 events::ToolStarted, events::ToolProgress, events::ToolFinished, events::ToolCancelled,
                 events::ToolTimedOut, events::TurnStarted, events::TurnFinished, events::ContextBudgetUpdated,
                 events::AssistantTextDelta, events::FinalResult, events::GoalUpdated, events::GoalCleared,
                 events::TurnSteerAccepted, events::TurnSteerApplied, events::TurnSteerRejected, events::SideChatOpened,
                 events::SideChatMessage, events::SideChatFailed, events::SideChatClosed>;
/// One observable step of a session. A plain value: copy it freely.
struct CoreEvent : CoreEventValue {
  using CoreEventValue::CoreEventValue;
  using CoreEventValue::operator=;
  // There is no empty event: a default one holds the first alternative, a SessionStart with empty
  // strings, and reports the tag "session_start". Moving another kind to the front of the variant
  // would change that.
  CoreEvent() = default;

  using SessionStart = events::SessionStart;
  using TurnStart = events::TurnStart;
  using TurnInput = events::TurnInput;
  using LlmRequest = events::LlmRequest;
  using ModelContextProfileResolved = events::ModelContextProfileResolved;
  using LlmResponse = events::LlmResponse;
  using LlmError = events::LlmError;
  using LlmRetryScheduled = events::LlmRetryScheduled;
  using ToolCall = events::ToolCall;
  using ToolResult = events::ToolResult;
  using ToolError = events::ToolError;
  using ToolConsistencyDrop = events::ToolConsistencyDrop;
  using SessionEnd = events::SessionEnd;
  using Feedback = events::Feedback;
  using ToolApprovalRequested = events::ToolApprovalRequested;
  using ToolApprovalDecided = events::ToolApprovalDecided;
  using ToolStarted = events::ToolStarted;
  using ToolProgress = events::ToolProgress;
  using ToolFinished = events::ToolFinished;
  using ToolCancelled = events::ToolCancelled;
  using ToolTimedOut = events::ToolTimedOut;
  using TurnStarted = events::TurnStarted;
  using TurnFinished = events::TurnFinished;
  using ContextBudgetUpdated = events::ContextBudgetUpdated;
  using AssistantTextDelta = events::AssistantTextDelta;
  using FinalResult = events::FinalResult;
  using GoalUpdated = events::GoalUpdated;
  using GoalCleared = events::GoalCleared;
  using TurnSteerAccepted = events::TurnSteerAccepted;
  using TurnSteerApplied = events::TurnSteerApplied;
  using TurnSteerRejected = events::TurnSteerRejected;
  using SideChatOpened = events::SideChatOpened;
  using SideChatMessage = events::SideChatMessage;
  using SideChatFailed = events::SideChatFailed;
  using SideChatClosed = events::SideChatClosed;

  // Gives the variant base itself without a copy, for std::visit, std::get and the like. The
  // reference is valid as long as the event lives. std::variant has no virtual destructor, so do
  // not delete a CoreEvent through a pointer to this base.
  [[nodiscard]] const CoreEventValue& value() const { return *this; }
  // Assigning through this reference can change the kind, which ends the life of the old
  // alternative and leaves references into it dangling.
  [[nodiscard]] CoreEventValue& value() { return *this; }

  /// The turn the event belongs to: the `turn` field, for a rejected steer its actual turn or
  /// else its expected turn, none for the session, goal and side-chat kinds.
  [[nodiscard]] std::optional<std::uint32_t> turn() const;
};

/// The tag of the event's kind ("session_start" .. "side_chat_closed").
[[nodiscard]] std::string_view event_tag_name(const CoreEvent& event);

/// The compact JSON object of the event as the event log stores it. Never fails: a text that is
/// not valid UTF-8 is written with U+FFFD in its place (use `json::to_json` to refuse it instead).
[[nodiscard]] std::string to_json_text(const CoreEvent& event);
/// Reads an event from JSON text; errors end with " at line L column C".
[[nodiscard]] std::expected<CoreEvent, json::ReadError> core_event_from_json(std::string_view text);

/// The enumerations as in-memory JSON values (a string holding the value's text).
[[nodiscard]] nlohmann::json to_json_value(TurnStatus status);
[[nodiscard]] nlohmann::json to_json_value(FinalStatus status);
[[nodiscard]] nlohmann::json to_json_value(ToolOutcomeKind outcome);

// The body is in event.cpp. Envelope has a CoreEvent field, so its own JSON form builds on this
// one.
MIRVAK_JSON_DECLARE(CoreEvent);
// TurnStatus, FinalStatus and ToolOutcomeKind each get a schema because TurnFinished, FinalResult
// and ToolFinished have fields of these types.
MIRVAK_JSON_DECLARE(TurnStatus);
MIRVAK_JSON_DECLARE(FinalStatus);
MIRVAK_JSON_DECLARE(ToolOutcomeKind);

}  // namespace mirvak::kernel::model
