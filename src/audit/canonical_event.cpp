// One writer per event kind, in the member order the chain hash has always covered.
#include "audit/canonical_event.hpp"

#include <optional>
#include <string_view>
#include <type_traits>

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"
#include "kernel/json/value_tree.hpp"

namespace mirvak::audit {
namespace {

namespace json = kernel::json;
namespace ev = kernel::model::events;

// Builds the JSON text of one event that the chain hash is computed over. `canonical_event_json`
// visits the event, the `Write` overload for its kind opens a `Canon` with the kind's tag, chains
// one call per member and takes the text out with `finish`. Bytes are appended in call order, so
// moving a call, renaming a key or changing whether an absent member is omitted or null changes
// the hash of events of that kind. Each overload uses its own temporary `Canon`, so nothing
// carries over from one event to the next.
class Canon {
 public:
  // The object stays open until `finish`, with the tag as its first member:
  // `Canon("turn_start").num("turn", 3).finish()` gives `{"type":"turn_start","turn":3}`.
  explicit Canon(std::string_view type) {
    std::string buf;
    // A starting capacity that spares small events some reallocations. It is no limit and has no
    // effect on the bytes written.
    buf.reserve(256);
    // Replaces the default-made writer, so it must come before `begin_object`; anything written
    // earlier would be lost with the old writer.
    w_ = json::Writer(std::move(buf));
    w_.begin_object();
    text("type", type);
  }

  // Writes the member even when `v` is empty. The returned reference points at a `Canon` that is
  // usually a temporary, so a chain has to reach `finish` within the same full expression.
  Canon& text(std::string_view k, std::string_view v) {
    w_.key(k);
    w_.string(v);
    return *this;
  }
  /// Left out when absent.
  Canon& maybe_text(std::string_view k, const std::optional<std::string>& v) {
    // Presence is tested, not content: a present empty string is still written as `""` and so
    // hashes differently from an absent one.
    if (v) text(k, *v);
    return *this;
  }
  /// null when absent.
  Canon& text_or_null(std::string_view k, const std::optional<std::string>& v) {
    // The key goes out before the test because the member stands in both cases; an absent `hint`
    // becomes `"hint":null`.
    w_.key(k);
    if (v) {
      w_.string(*v);
    } else {
      w_.null();
    }
    return *this;
  }
  // The constraint makes a signed or floating-point field a compile error instead of a silent
  // conversion to unsigned. `bool` also counts as unsigned in C++, so flags have to be sent
  // through `boolean` by choice; the compiler will not insist on it.
  template <class U>
  requires std::is_unsigned_v<U> Canon& num(std::string_view k, U v) {
    w_.key(k);
    w_.uint(v);
    return *this;
  }
  // Chosen by the field's type, not by the call. Making a plain field optional in the event struct
  // therefore still compiles here, but lets the member vanish from the hashed text. A present 0 is
  // written.
  template <class U>
  Canon& num(std::string_view k, const std::optional<U>& v) {
    // `*v` is a plain number, so this reaches the overload above and does not recurse.
    if (v) num(k, *v);
    return *this;
  }
  // Keeps the member in place when there is no number, so absent (`null`) and a present 0 (`0`)
  // give different bytes.
  template <class U>
  Canon& num_or_null(std::string_view k, const std::optional<U>& v) {
    w_.key(k);
    if (v) {
      w_.uint(*v);
    } else {
      w_.null();
    }
    return *this;
  }
  Canon& boolean(std::string_view k, bool v) {
    w_.key(k);
    w_.boolean(v);
    return *this;
  }
  // The conversion from `std::optional<bool>` to `bool` is explicit, so an optional flag cannot
  // slip into the plain overload and turn absent into false. A present false is written; an absent
  // flag leaves no key.
  Canon& boolean(std::string_view k, const std::optional<bool>& v) {
    if (v) boolean(k, *v);
    return *this;
  }
  // Writes the tree through the same writer, straight after its key, so the nested value becomes
  // part of the open object without a separate string.
  Canon& value(std::string_view k, const nlohmann::json& v) {
    w_.key(k);
    json::write_value(w_, v);
    return *this;
  }
  Canon& value_or_null(std::string_view k, const std::optional<nlohmann::json>& v) {
    w_.key(k);
    if (v) {
      json::write_value(w_, *v);
    } else {
      w_.null();
    }
    return *this;
  }
  // The text from `json::enum_name` is what gets hashed, not the enumerator's number. Changing
  // that text for an enumerator changes the hash of events that carry it.
  template <class E>
  Canon& name(std::string_view k, E v) {
    return text(k, json::enum_name(v));
  }
  // Returns before the key is written, since a key without a value would break the JSON. A present
  // but empty list still gets its member.
  Canon& texts(std::string_view k, const std::optional<kernel::model::SharedTexts>& v) {
    if (!v) return *this;
    w_.key(k);
    kernel::model::json_write(w_, *v);
    return *this;
  }
  // The nested object's members and their order come from `json::write` for `R`, not from this
  // class. A change to how `R` is written therefore reaches the chain hash as well.
  template <class R>
  Canon& record(std::string_view k, const std::optional<R>& v) {
    if (!v) return *this;
    w_.key(k);
    json::write(w_, *v);
    return *this;
  }

  // Closes the object before taking the buffer, otherwise the text would lack its last brace. The
  // string is returned by value, so it outlives the temporary `Canon`. Call it once, as the last
  // step.
  std::string finish() {
    w_.end_object();
    return w_.take();
  }

 private:
  json::Writer w_;
};

// Visitor with one overload per event kind and no catch-all: `std::visit` needs a match for each
// alternative, so a kind added to the event without a writer here fails to compile.
struct Write {
  std::string operator()(const ev::SessionStart& e) const {
    return Canon("session_start").text("session_id", e.session_id).text("started_at", e.started_at).finish();
  }
  std::string operator()(const ev::TurnStart& e) const { return Canon("turn_start").num("turn", e.turn).finish(); }
  std::string operator()(const ev::TurnInput& e) const {
    return Canon("turn_input").num("turn", e.turn).text("content_preview", e.content_preview).finish();
  }
  // Absent ids leave no gap or null: with all three missing, the text runs from `turn` straight on
  // to the next member that is written.
  std::string operator()(const ev::LlmRequest& e) const {
    return Canon("llm_request")
        .num("turn", e.turn)
        .maybe_text("request_id", e.request_id)
        .maybe_text("logical_request_id", e.logical_request_id)
        .maybe_text("attempt_id", e.attempt_id)
        .num("attempt_index", e.attempt_index)
        .text("model", e.model)
        .num("messages", e.messages)
        .num("tool_defs", e.tool_defs)
        .num("context_tokens", e.context_tokens)
        .num("context_window", e.context_window)
        .num("max_output_tokens", e.max_output_tokens)
        .finish();
  }
  std::string operator()(const ev::ModelContextProfileResolved& e) const {
    return Canon("model_context_profile_resolved")
        .num("turn", e.turn)
        .text("model", e.model)
        .text("reasoning_history", e.reasoning_history)
        .text("reasoning_wire_format", e.reasoning_wire_format)
        .text("resolution", e.resolution)
        .num("schema_version", e.schema_version)
        .finish();
  }
  // Mixes both treatments of absence: without a request id and a preview, an event of turn 2
  // begins `{"type":"llm_response","turn":2,"content_preview":null`. Swapping `maybe_text` and
  // `text_or_null` would change the hash.
  std::string operator()(const ev::LlmResponse& e) const {
    return Canon("llm_response")
        .num("turn", e.turn)
        .maybe_text("request_id", e.request_id)
        .text_or_null("content_preview", e.content_preview)
        .num("tool_calls", e.tool_calls)
        .num("content_chars", e.content_chars)
        .num("elapsed_ms", e.elapsed_ms)
        .finish();
  }
  std::string operator()(const ev::LlmError& e) const {
    return Canon("llm_error")
        .num("turn", e.turn)
        .maybe_text("request_id", e.request_id)
        .text("error", e.error)
        .num_or_null("status", e.status)
        .boolean("terminal", e.terminal)
        .finish();
  }
  std::string operator()(const ev::LlmRetryScheduled& e) const {
    return Canon("llm_retry_scheduled")
        .num("turn", e.turn)
        .num("failed_attempt", e.failed_attempt)
        .num("next_attempt", e.next_attempt)
        .num("max_attempts", e.max_attempts)
        .num("wait_ms", e.wait_ms)
        .text("reason", e.reason)
        .finish();
  }
  std::string operator()(const ev::ToolCall& e) const {
    return Canon("tool_call")
        .num("turn", e.turn)
        .text("name", e.name)
        .text("call_id", e.call_id)
        .value("args", e.args)
        .finish();
  }
  std::string operator()(const ev::ToolResult& e) const {
    return Canon("tool_result")
        .num("turn", e.turn)
        .text("name", e.name)
        .text("result_preview", e.result_preview)
        .num("latency_ms", e.latency_ms)
        .finish();
  }
  // Without a hint and a schema the text still holds `"hint":null,"schema":null` between `error`
  // and `latency_ms`.
  std::string operator()(const ev::ToolError& e) const {
    return Canon("tool_error")
        .num("turn", e.turn)
        .text("name", e.name)
        .text("error", e.error)
        .text_or_null("hint", e.hint)
        .value_or_null("schema", e.schema)
        .num("latency_ms", e.latency_ms)
        .finish();
  }
  std::string operator()(const ev::ToolConsistencyDrop& e) const {
    return Canon("tool_consistency_drop")
        .num("turn", e.turn)
        .text("call_id", e.call_id)
        .text("reason", e.reason)
        .finish();
  }
  std::string operator()(const ev::SessionEnd& e) const {
    return Canon("session_end")
        .num("turns", e.turns)
        .num("tool_calls", e.tool_calls)
        .num("tool_errors", e.tool_errors)
        .num("llm_errors", e.llm_errors)
        .text("ended_at", e.ended_at)
        .finish();
  }
  std::string operator()(const ev::Feedback& e) const {
    return Canon("feedback").num("turn", e.turn).name("kind", e.kind).text_or_null("note", e.note).finish();
  }
  std::string operator()(const ev::ToolApprovalRequested& e) const {
    return Canon("tool_approval_requested")
        .num("turn", e.turn)
        .text("correlation_id", e.correlation_id)
        .text("name", e.name)
        .value("args", e.args)
        .text_or_null("policy_note", e.policy_note)
        .finish();
  }
  std::string operator()(const ev::ToolApprovalDecided& e) const {
    return Canon("tool_approval_decided")
        .num("turn", e.turn)
        .text("correlation_id", e.correlation_id)
        .text("name", e.name)
        .boolean("approved", e.approved)
        .text_or_null("reason", e.reason)
        .name("by", e.by)
        .finish();
  }
  std::string operator()(const ev::ToolStarted& e) const {
    return Canon("tool_started")
        .num("turn", e.turn)
        .text("correlation_id", e.correlation_id)
        .text("name", e.name)
        .value("args", e.args)
        .finish();
  }
  std::string operator()(const ev::ToolProgress& e) const {
    return Canon("tool_progress")
        .num("turn", e.turn)
        .text("correlation_id", e.correlation_id)
        .text("name", e.name)
        .num("elapsed_ms", e.elapsed_ms)
        .finish();
  }
  std::string operator()(const ev::ToolFinished& e) const {
    return Canon("tool_finished")
        .num("turn", e.turn)
        .text("correlation_id", e.correlation_id)
        .text("name", e.name)
        .name("outcome", e.outcome)
        .num("latency_ms", e.latency_ms)
        .boolean("compressed", e.compressed)
        .num("kept_bytes", e.kept_bytes)
        .num("original_bytes", e.original_bytes)
        .finish();
  }
  std::string operator()(const ev::ToolCancelled& e) const {
    return Canon("tool_cancelled")
        .num("turn", e.turn)
        .text("correlation_id", e.correlation_id)
        .text("name", e.name)
        .num("latency_ms", e.latency_ms)
        .finish();
  }
  std::string operator()(const ev::ToolTimedOut& e) const {
    return Canon("tool_timed_out")
        .num("turn", e.turn)
        .text("correlation_id", e.correlation_id)
        .text("name", e.name)
        .num("after_ms", e.after_ms)
        .finish();
  }
  // A kind apart from `turn_start`, with its own tag. Without a start time it is just
  // `{"type":"turn_started","turn":4}`.
  std::string operator()(const ev::TurnStarted& e) const {
    return Canon("turn_started").num("turn", e.turn).maybe_text("started_at", e.started_at).finish();
  }
  std::string operator()(const ev::TurnFinished& e) const {
    return Canon("turn_finished")
        .num("turn", e.turn)
        .name("status", e.status)
        .num("elapsed_ms", e.elapsed_ms)
        .num("tokens_in", e.tokens_in)
        .num("tokens_out", e.tokens_out)
        .finish();
  }
  // `decision` is a nested record whose inner layout is set by its own JSON writer; when it or the
  // group ids are absent, their keys go too.
  std::string operator()(const ev::ContextBudgetUpdated& e) const {
    return Canon("context_budget_updated")
        .num("turn", e.turn)
        .num("used_tokens", e.used_tokens)
        .num("max_tokens", e.max_tokens)
        .maybe_text("strategy_id", e.strategy_id)
        .maybe_text("strategy_digest", e.strategy_digest)
        .num("request_budget_tokens", e.request_budget_tokens)
        .num("nominal_request_budget_tokens", e.nominal_request_budget_tokens)
        .num("effective_request_budget_tokens", e.effective_request_budget_tokens)
        .num("source_tokens", e.source_tokens)
        .num("kept_tokens", e.kept_tokens)
        .num("dropped_messages", e.dropped_messages)
        .texts("dropped_group_ids", e.dropped_group_ids)
        .record("decision", e.decision)
        .finish();
  }
  std::string operator()(const ev::AssistantTextDelta& e) const {
    return Canon("assistant_text_delta").num("turn", e.turn).text("delta", e.delta).num("seq", e.seq).finish();
  }
  std::string operator()(const ev::FinalResult& e) const {
    return Canon("final_result").num("turn", e.turn).name("status", e.status).text("content", e.content).finish();
  }
  std::string operator()(const ev::GoalUpdated& e) const {
    return Canon("goal_updated")
        .text("goal_id", e.goal_id)
        .name("status", e.status)
        .num("tokens_used", e.tokens_used)
        .num_or_null("token_budget", e.token_budget)
        .finish();
  }
  std::string operator()(const ev::GoalCleared& e) const {
    return Canon("goal_cleared").text("goal_id", e.goal_id).finish();
  }
  std::string operator()(const ev::TurnSteerAccepted& e) const {
    return Canon("turn_steer_accepted").num("turn", e.turn).text("steer_id", e.steer_id).finish();
  }
  std::string operator()(const ev::TurnSteerApplied& e) const {
    return Canon("turn_steer_applied").num("turn", e.turn).text("steer_id", e.steer_id).finish();
  }
  // Carries no `turn` member, unlike the accepted and applied kinds: it names the expected turn
  // and the actual one, the latter as null when there is none.
  std::string operator()(const ev::TurnSteerRejected& e) const {
    return Canon("turn_steer_rejected")
        .text("steer_id", e.steer_id)
        .num("expected_turn", e.expected_turn)
        .num_or_null("actual_turn", e.actual_turn)
        .text("reason", e.reason)
        .finish();
  }
  std::string operator()(const ev::SideChatOpened& e) const {
    return Canon("side_chat_opened").text("side_chat_id", e.side_chat_id).finish();
  }
  std::string operator()(const ev::SideChatMessage& e) const {
    return Canon("side_chat_message")
        .text("side_chat_id", e.side_chat_id)
        .name("role", e.role)
        .text("content", e.content)
        .finish();
  }
  std::string operator()(const ev::SideChatFailed& e) const {
    return Canon("side_chat_failed").text("side_chat_id", e.side_chat_id).text("error", e.error).finish();
  }
  std::string operator()(const ev::SideChatClosed& e) const {
    return Canon("side_chat_closed").text("side_chat_id", e.side_chat_id).finish();
  }
};

}  // namespace

// `Write` holds no state, so equal events give equal text. `std::visit` throws
// `std::bad_variant_access` if the variant is valueless.
std::string canonical_event_json(const kernel::model::CoreEvent& event) { return std::visit(Write{}, event.value()); }

}  // namespace mirvak::audit
