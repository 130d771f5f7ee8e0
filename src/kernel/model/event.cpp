// Core events: their JSON form (tagged by "type"), their turn and tag.
#include "kernel/model/event.hpp"
#include "kernel/util/overloaded.hpp"

#include <array>

#include "kernel/json/record.hpp"
#include "kernel/json/uuid_field.hpp"
#include "kernel/json/value_tree.hpp"

namespace mirvak::kernel::model {
namespace {

namespace e = events;
using json::field;
using json::uuid_field;

// Turns core events into JSON text and back, and tells which turn and tag an event has. Writing
// and reading share one schema for CoreEvent, in which the "type" key selects the kind and that
// kind's field list does the rest. This tag table serves both the schema and event_tag_name, so
// position i must hold the tag of alternative i of CoreEventValue. A new kind needs the same
// position in the variant, in this table and in the schema list. A table with too few entries
// still compiles and leaves the last tags empty; one with too many does not compile.
constexpr std::array<std::string_view, 35> kEventTags = {
    "session_start",
    "turn_start",
    "turn_input",
    "llm_request",
    "model_context_profile_resolved",
    "llm_response",
    "llm_error",
    "llm_retry_scheduled",
    "tool_call",
    "tool_result",
    "tool_error",
    "tool_consistency_drop",
    "session_end",
    "feedback",
    "tool_approval_requested",
    "tool_approval_decided",
    "tool_started",
    "tool_progress",
    "tool_finished",
    "tool_cancelled",
    "tool_timed_out",
    "turn_started",
    "turn_finished",
    "context_budget_updated",
    "assistant_text_delta",
    "final_result",
    "goal_updated",
    "goal_cleared",
    "turn_steer_accepted",
    "turn_steer_applied",
    "turn_steer_rejected",
    "side_chat_opened",
    "side_chat_message",
    "side_chat_failed",
    "side_chat_closed",
};

// Builds one entry of the CoreEvent schema, pairing an event struct with its tag. Kind cannot be
// deduced from the arguments, so callers name it. The compiler does not check the index against
// the variant: kind<e::LlmError>(6, ...) gets kEventTags[6], "llm_error", which is right because
// LlmError is also alternative 6 of CoreEventValue. A number that is off by one would give the
// kind its neighbour's tag in JSON, while event_tag_name went on returning the other one.
template <class Kind>
json::Variant kind(std::size_t index, std::string_view name, std::vector<json::Field> fields) {
  // operator[] does no bounds check, so the index must stay below 35. The field list is a by-value
  // parameter, so it can be moved on instead of copied.
  return json::variant<Kind>(kEventTags[index], name, std::move(fields));
}

using kernel::util::Overloaded;

}  // namespace

// Schema for the texts of TurnStatus, the type of TurnFinished::status. The texts come from
// kTurnStatusTexts, the array that to_text indexes, so the schema and to_json_value share one
// spelling. That array must keep the order of the enumerators: LlmError has the value 1, and its
// text is kTurnStatusTexts[1], "llm_error".
MIRVAK_JSON_DECLARE(TurnStatus) {
  // A function-local static is built on the first call and reused afterwards; C++ makes concurrent
  // first callers wait until it is ready. It also keeps the schema from depending on the order in
  // which globals of different source files are initialised.
  static const auto schema =
      json::enumeration<TurnStatus>("TurnStatus", {kTurnStatusTexts.begin(), kTurnStatusTexts.end()});
  return schema;
}

// Same pattern for FinalResult::status. Swapping the two enumerators without swapping
// kFinalStatusTexts would make to_text return "incomplete" for a completed answer, and nothing
// would fail to compile.
MIRVAK_JSON_DECLARE(FinalStatus) {
  static const auto schema =
      json::enumeration<FinalStatus>("FinalStatus", {kFinalStatusTexts.begin(), kFinalStatusTexts.end()});
  return schema;
}

// Schema for ToolFinished::outcome. TimedOut has the value 3 and the text
// kToolOutcomeKindTexts[3], "timed_out". display_name gives "TimedOut" for the same value, so its
// result must not be used as the JSON text.
MIRVAK_JSON_DECLARE(ToolOutcomeKind) {
  // The list is taken from the whole array. A new outcome therefore needs an enumerator, a text at
  // the same position, a larger array size and an entry in the separate table inside display_name.
  static const auto schema = json::enumeration<ToolOutcomeKind>(
      "ToolOutcomeKind", {kToolOutcomeKindTexts.begin(), kToolOutcomeKindTexts.end()});
  return schema;
}

// Schema of the whole event: an object whose "type" key selects one of 35 field lists. A TurnStart
// with turn 3 becomes an object holding "type":"turn_start" and "turn":3. Member and key stand
// side by side, so renaming a C++ member leaves the stored form alone, while changing a quoted key
// breaks the match with lines already in a log.
MIRVAK_JSON_DECLARE(CoreEvent) {
  // Add a new kind at the end: inserting one in the middle shifts the number of each entry after
  // it. Three fields carry an option. content_chars is defaulted, so an LlmResponse without the
  // key reads as 0; token_budget and actual_turn are null_when_absent, so their key stays and
  // holds null. Each correlation_id goes through uuid_field because it is a std::string in C++ but
  // has to hold a UUID, whereas call_id is an ordinary string field.
  static const auto schema = json::tagged_union<CoreEvent>(
      "CoreEvent", "type",
      {
          kind<e::SessionStart>(
              0, "SessionStart",
              {field<&e::SessionStart::session_id>("session_id"), field<&e::SessionStart::started_at>("started_at")}),
          kind<e::TurnStart>(1, "TurnStart", {field<&e::TurnStart::turn>("turn")}),
          kind<e::TurnInput>(
              2, "TurnInput",
              {field<&e::TurnInput::turn>("turn"), field<&e::TurnInput::content_preview>("content_preview")}),
          kind<e::LlmRequest>(
              3, "LlmRequest",
              {field<&e::LlmRequest::turn>("turn"), field<&e::LlmRequest::request_id>("request_id"),
               field<&e::LlmRequest::logical_request_id>("logical_request_id"),
               field<&e::LlmRequest::attempt_id>("attempt_id"), field<&e::LlmRequest::attempt_index>("attempt_index"),
               field<&e::LlmRequest::model>("model"), field<&e::LlmRequest::messages>("messages"),
               field<&e::LlmRequest::tool_defs>("tool_defs"), field<&e::LlmRequest::context_tokens>("context_tokens"),
               field<&e::LlmRequest::context_window>("context_window"),
               field<&e::LlmRequest::max_output_tokens>("max_output_tokens")}),
          kind<e::ModelContextProfileResolved>(
              4, "ModelContextProfileResolved",
              {field<&e::ModelContextProfileResolved::turn>("turn"),
               field<&e::ModelContextProfileResolved::model>("model"),
               field<&e::ModelContextProfileResolved::reasoning_history>("reasoning_history"),
               field<&e::ModelContextProfileResolved::reasoning_wire_format>("reasoning_wire_format"),
               field<&e::ModelContextProfileResolved::resolution>("resolution"),
               field<&e::ModelContextProfileResolved::schema_version>("schema_version")}),
          kind<e::LlmResponse>(5, "LlmResponse",
                               {field<&e::LlmResponse::turn>("turn"), field<&e::LlmResponse::request_id>("request_id"),
                                field<&e::LlmResponse::content_preview>("content_preview"),
                                field<&e::LlmResponse::tool_calls>("tool_calls"),
                                field<&e::LlmResponse::content_chars>("content_chars", json::defaulted),
                                field<&e::LlmResponse::elapsed_ms>("elapsed_ms")}),
          kind<e::LlmError>(6, "LlmError",
                            {field<&e::LlmError::turn>("turn"), field<&e::LlmError::request_id>("request_id"),
                             field<&e::LlmError::error>("error"), field<&e::LlmError::status>("status"),
                             field<&e::LlmError::terminal>("terminal")}),
          kind<e::LlmRetryScheduled>(
              7, "LlmRetryScheduled",
              {field<&e::LlmRetryScheduled::turn>("turn"),
               field<&e::LlmRetryScheduled::failed_attempt>("failed_attempt"),
               field<&e::LlmRetryScheduled::next_attempt>("next_attempt"),
               field<&e::LlmRetryScheduled::max_attempts>("max_attempts"),
               field<&e::LlmRetryScheduled::wait_ms>("wait_ms"), field<&e::LlmRetryScheduled::reason>("reason")}),
          kind<e::ToolCall>(8, "ToolCall",
                            {field<&e::ToolCall::turn>("turn"), field<&e::ToolCall::name>("name"),
                             field<&e::ToolCall::call_id>("call_id"), field<&e::ToolCall::args>("args")}),
          kind<e::ToolResult>(9, "ToolResult",
                              {field<&e::ToolResult::turn>("turn"), field<&e::ToolResult::name>("name"),
                               field<&e::ToolResult::result_preview>("result_preview"),
                               field<&e::ToolResult::latency_ms>("latency_ms")}),
          kind<e::ToolError>(10, "ToolError",
                             {field<&e::ToolError::turn>("turn"), field<&e::ToolError::name>("name"),
                              field<&e::ToolError::error>("error"), field<&e::ToolError::hint>("hint"),
                              field<&e::ToolError::schema>("schema"), field<&e::ToolError::latency_ms>("latency_ms")}),
          kind<e::ToolConsistencyDrop>(
              11, "ToolConsistencyDrop",
              {field<&e::ToolConsistencyDrop::turn>("turn"), field<&e::ToolConsistencyDrop::call_id>("call_id"),
               field<&e::ToolConsistencyDrop::reason>("reason")}),
          kind<e::SessionEnd>(
              12, "SessionEnd",
              {field<&e::SessionEnd::turns>("turns"), field<&e::SessionEnd::tool_calls>("tool_calls"),
               field<&e::SessionEnd::tool_errors>("tool_errors"), field<&e::SessionEnd::llm_errors>("llm_errors"),
               field<&e::SessionEnd::ended_at>("ended_at")}),
          kind<e::Feedback>(13, "Feedback",
                            {field<&e::Feedback::turn>("turn"), field<&e::Feedback::kind>("kind"),
                             field<&e::Feedback::note>("note")}),
          kind<e::ToolApprovalRequested>(
              14, "ToolApprovalRequested",
              {field<&e::ToolApprovalRequested::turn>("turn"),
               uuid_field<&e::ToolApprovalRequested::correlation_id>("correlation_id"),
               field<&e::ToolApprovalRequested::name>("name"), field<&e::ToolApprovalRequested::args>("args"),
               field<&e::ToolApprovalRequested::policy_note>("policy_note")}),
          kind<e::ToolApprovalDecided>(
              15, "ToolApprovalDecided",
              {field<&e::ToolApprovalDecided::turn>("turn"),
               uuid_field<&e::ToolApprovalDecided::correlation_id>("correlation_id"),
               field<&e::ToolApprovalDecided::name>("name"), field<&e::ToolApprovalDecided::approved>("approved"),
               field<&e::ToolApprovalDecided::reason>("reason"), field<&e::ToolApprovalDecided::by>("by")}),
          kind<e::ToolStarted>(
              16, "ToolStarted",
              {field<&e::ToolStarted::turn>("turn"), uuid_field<&e::ToolStarted::correlation_id>("correlation_id"),
               field<&e::ToolStarted::name>("name"), field<&e::ToolStarted::args>("args")}),
          kind<e::ToolProgress>(
              17, "ToolProgress",
              {field<&e::ToolProgress::turn>("turn"), uuid_field<&e::ToolProgress::correlation_id>("correlation_id"),
               field<&e::ToolProgress::name>("name"), field<&e::ToolProgress::elapsed_ms>("elapsed_ms")}),
          kind<e::ToolFinished>(
              18, "ToolFinished",
              {field<&e::ToolFinished::turn>("turn"), uuid_field<&e::ToolFinished::correlation_id>("correlation_id"),
               field<&e::ToolFinished::name>("name"), field<&e::ToolFinished::outcome>("outcome"),
               field<&e::ToolFinished::latency_ms>("latency_ms"), field<&e::ToolFinished::compressed>("compressed"),
               field<&e::ToolFinished::kept_bytes>("kept_bytes"),
               field<&e::ToolFinished::original_bytes>("original_bytes")}),
          kind<e::ToolCancelled>(
              19, "ToolCancelled",
              {field<&e::ToolCancelled::turn>("turn"), uuid_field<&e::ToolCancelled::correlation_id>("correlation_id"),
               field<&e::ToolCancelled::name>("name"), field<&e::ToolCancelled::latency_ms>("latency_ms")}),
          kind<e::ToolTimedOut>(
              20, "ToolTimedOut",
              {field<&e::ToolTimedOut::turn>("turn"), uuid_field<&e::ToolTimedOut::correlation_id>("correlation_id"),
               field<&e::ToolTimedOut::name>("name"), field<&e::ToolTimedOut::after_ms>("after_ms")}),
          kind<e::TurnStarted>(
              21, "TurnStarted",
              {field<&e::TurnStarted::turn>("turn"), field<&e::TurnStarted::started_at>("started_at")}),
          kind<e::TurnFinished>(
              22, "TurnFinished",
              {field<&e::TurnFinished::turn>("turn"), field<&e::TurnFinished::status>("status"),
               field<&e::TurnFinished::elapsed_ms>("elapsed_ms"), field<&e::TurnFinished::tokens_in>("tokens_in"),
               field<&e::TurnFinished::tokens_out>("tokens_out")}),
          kind<e::ContextBudgetUpdated>(
              23, "ContextBudgetUpdated",
              {field<&e::ContextBudgetUpdated::turn>("turn"),
               field<&e::ContextBudgetUpdated::used_tokens>("used_tokens"),
               field<&e::ContextBudgetUpdated::max_tokens>("max_tokens"),
               field<&e::ContextBudgetUpdated::strategy_id>("strategy_id"),
               field<&e::ContextBudgetUpdated::strategy_digest>("strategy_digest"),
               field<&e::ContextBudgetUpdated::request_budget_tokens>("request_budget_tokens"),
               field<&e::ContextBudgetUpdated::nominal_request_budget_tokens>("nominal_request_budget_tokens"),
               field<&e::ContextBudgetUpdated::effective_request_budget_tokens>("effective_request_budget_tokens"),
               field<&e::ContextBudgetUpdated::source_tokens>("source_tokens"),
               field<&e::ContextBudgetUpdated::kept_tokens>("kept_tokens"),
               field<&e::ContextBudgetUpdated::dropped_messages>("dropped_messages"),
               field<&e::ContextBudgetUpdated::dropped_group_ids>("dropped_group_ids"),
               field<&e::ContextBudgetUpdated::decision>("decision")}),
          kind<e::AssistantTextDelta>(
              24, "AssistantTextDelta",
              {field<&e::AssistantTextDelta::turn>("turn"), field<&e::AssistantTextDelta::delta>("delta"),
               field<&e::AssistantTextDelta::seq>("seq")}),
          kind<e::FinalResult>(25, "FinalResult",
                               {field<&e::FinalResult::turn>("turn"), field<&e::FinalResult::status>("status"),
                                field<&e::FinalResult::content>("content")}),
          kind<e::GoalUpdated>(26, "GoalUpdated",
                               {field<&e::GoalUpdated::goal_id>("goal_id"), field<&e::GoalUpdated::status>("status"),
                                field<&e::GoalUpdated::tokens_used>("tokens_used"),
                                field<&e::GoalUpdated::token_budget>("token_budget", json::null_when_absent)}),
          kind<e::GoalCleared>(27, "GoalCleared", {field<&e::GoalCleared::goal_id>("goal_id")}),
          kind<e::TurnSteerAccepted>(
              28, "TurnSteerAccepted",
              {field<&e::TurnSteerAccepted::turn>("turn"), field<&e::TurnSteerAccepted::steer_id>("steer_id")}),
          kind<e::TurnSteerApplied>(
              29, "TurnSteerApplied",
              {field<&e::TurnSteerApplied::turn>("turn"), field<&e::TurnSteerApplied::steer_id>("steer_id")}),
          kind<e::TurnSteerRejected>(30, "TurnSteerRejected",
                                     {field<&e::TurnSteerRejected::steer_id>("steer_id"),
                                      field<&e::TurnSteerRejected::expected_turn>("expected_turn"),
                                      field<&e::TurnSteerRejected::actual_turn>("actual_turn", json::null_when_absent),
                                      field<&e::TurnSteerRejected::reason>("reason")}),
          kind<e::SideChatOpened>(31, "SideChatOpened", {field<&e::SideChatOpened::side_chat_id>("side_chat_id")}),
          kind<e::SideChatMessage>(
              32, "SideChatMessage",
              {field<&e::SideChatMessage::side_chat_id>("side_chat_id"), field<&e::SideChatMessage::role>("role"),
               field<&e::SideChatMessage::content>("content")}),
          kind<e::SideChatFailed>(
              33, "SideChatFailed",
              {field<&e::SideChatFailed::side_chat_id>("side_chat_id"), field<&e::SideChatFailed::error>("error")}),
          kind<e::SideChatClosed>(34, "SideChatClosed", {field<&e::SideChatClosed::side_chat_id>("side_chat_id")}),
      });
  return schema;
}

// Picks the answer by kind. A lambda for a named kind wins over the generic one, because overload
// resolution prefers a non-template to an equally good template. Eight kinds give no value, a
// rejected steer has its own rule, and the generic lambda reads v.turn from the others. A new kind
// with a turn field thus needs no change here, while one without it fails to compile until it gets
// a lambda. Turn 0 is a real result, so callers must test for presence and not for a nonzero
// number.
std::optional<std::uint32_t> CoreEvent::turn() const {
  // std::visit needs the same return type from each lambda, so the type is spelled out; left to
  // deduction, std::nullopt and v.turn would give two different types. SessionEnd has its own case
  // although it has a field named turns, because that field is a count and not the turn of the
  // event.
  return std::visit(Overloaded{
                        [](const e::SessionStart&) -> std::optional<std::uint32_t> { return std::nullopt; },
                        [](const e::SessionEnd&) -> std::optional<std::uint32_t> { return std::nullopt; },
                        [](const e::GoalUpdated&) -> std::optional<std::uint32_t> { return std::nullopt; },
                        [](const e::GoalCleared&) -> std::optional<std::uint32_t> { return std::nullopt; },
                        [](const e::SideChatOpened&) -> std::optional<std::uint32_t> { return std::nullopt; },
                        [](const e::SideChatMessage&) -> std::optional<std::uint32_t> { return std::nullopt; },
                        [](const e::SideChatFailed&) -> std::optional<std::uint32_t> { return std::nullopt; },
                        [](const e::SideChatClosed&) -> std::optional<std::uint32_t> { return std::nullopt; },
                        [](const e::TurnSteerRejected& v) -> std::optional<std::uint32_t> {
                          // With expected_turn 4 and actual_turn 6 the result is 6; with
                          // actual_turn absent it is 4. The caller gets a turn in both cases and
                          // cannot tell from it which field it came from.
                          return v.actual_turn.value_or(v.expected_turn);
                        },
                        [](const auto& v) -> std::optional<std::uint32_t> { return v.turn; },
                    },
                    value());
}

// Looks the tag up by the position of the held alternative, without touching the schema: a
// ToolCall is alternative 8, so the result is kEventTags[8], "tool_call". The view refers to a
// string literal and may be kept after the event is gone. An event left valueless by an exception
// during assignment has no usable position and must not be passed in.
std::string_view event_tag_name(const CoreEvent& event) { return kEventTags[event.index()]; }

// The lossy writer trades exactness for always giving a line: an event with invalid UTF-8 in a
// field reads back with replaced text, so it no longer equals the original.
std::string to_json_text(const CoreEvent& event) { return json::to_json_lossy(event); }

// Uses the same schema as to_json_text, so a field added there is covered in both directions. A
// failure is returned and not thrown; check the result before dereferencing it, since * on an
// expected that holds an error is undefined behaviour.
std::expected<CoreEvent, json::ReadError> core_event_from_json(std::string_view text) {
  return json::from_json<CoreEvent>(text);
}

// Takes the text straight from to_text, without the schema, and copies it into a std::string that
// the JSON value then owns.
nlohmann::json to_json_value(TurnStatus status) { return std::string(to_text(status)); }
// to_text indexes its array without a check, so a FinalStatus cast from a number above 1 would
// read past the end.
nlohmann::json to_json_value(FinalStatus status) { return std::string(to_text(status)); }
// ToolOutcomeKind::Cancelled and TurnStatus::Cancelled both give "cancelled", so the text alone
// does not show which enumeration it came from.
nlohmann::json to_json_value(ToolOutcomeKind outcome) { return std::string(to_text(outcome)); }

}  // namespace mirvak::kernel::model
