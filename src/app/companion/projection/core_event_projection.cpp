/*
 * Translates one engine event into a plan of phone projections plus bookkeeping for tool targets.
 * It queues nothing and keeps no state: the caller carries out the plan in order. Tool calls and
 * starts hand over a target to remember, and a finished tool names the one to forget. For a
 * successful tool whose remembered target had a path, file_change_summary builds the follow-up
 * projection from that target.
 */
#include "app/companion/projection/core_event_projection.hpp"

#include "kernel/model/event.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/overloaded.hpp"

namespace mirvak::app::companion::projection {

namespace ev = kernel::model::events;
using nlohmann::json;

// Makes an owning copy, so the result does not depend on the lifetime of the text passed in.
std::string cut_text(std::string_view text, std::size_t max_bytes) {
  return std::string(kernel::text::truncate_bytes(text, max_bytes));
}

namespace {

// Turn 7 becomes "turn-7". Steer statuses and the "active" turn status carry the bare "7" instead,
// so code that matches on turn ids meets both forms.
std::string prefixed_turn(std::uint32_t turn) { return "turn-" + std::to_string(turn); }
// Streamed deltas and the committed message of a turn share this item id, which links them.
std::string assistant_item(std::uint32_t turn) { return "assistant-" + std::to_string(turn); }

// Both keys are always written; a target without a path gets an explicit null.
json target_payload(const ToolTarget& target) {
  return {{"operation", target.label}, {"path", target.path ? json(*target.path) : json(nullptr)}};
}

// The item id identifies the thing within the turn and may be absent. The durable flag comes last
// and has no default, so each caller must choose it.
PlannedProjection planned(std::string kind, std::optional<std::string> turn, std::optional<std::string> item,
                          json payload, bool durable) {
  return PlannedProjection{std::move(kind), std::move(turn), std::move(item), std::move(payload), durable};
}

// Covers accepted and applied steers, whose events carry a single turn, so the expected and actual
// turn are the same value. Rejections are built separately because theirs can differ.
PlannedProjection steer_status(std::uint32_t turn, const std::string& steer_id, const char* status) {
  return planned("steerStatus", std::to_string(turn), steer_id,
                 {{"steerId", steer_id}, {"status", status}, {"expectedTurn", turn}, {"actualTurn", turn}}, true);
}

}  // namespace

// Carries the same payload shape as planUpdate; only the kind differs. The execution id is the
// item id, matching that of the tool's other projections.
PlannedProjection file_change_summary(const std::string& turn_id, const std::string& execution_id,
                                      const ToolTarget& target) {
  return planned("fileChangeSummary", turn_id, execution_id, target_payload(target), true);
}

CoreEventPlan plan_core_event(const kernel::model::CoreEvent& event) {
  CoreEventPlan plan;
  auto& out = plan.projections;
  // A handler for the exact event type wins over the generic empty one at the end. That one gives
  // unlisted events an empty plan, so a newly added event compiles without being projected.
  std::visit(
      kernel::util::Overloaded{
          [&](const ev::LlmError& e) {
            // Only a failure that ends the turn must reach the phone for sure.
            const bool terminal = e.terminal.value_or(false);
            // An event that does not say whether it is terminal is sent with null in the payload
            // and is treated as not durable.
            out.push_back(planned("diagnostic", prefixed_turn(e.turn), std::nullopt,
                                  {{"class", "modelRequestFailed"},
                                   {"status", e.status ? json(*e.status) : json(nullptr)},
                                   {"terminal", e.terminal ? json(*e.terminal) : json(nullptr)}},
                                  terminal));
          },
          [&](const ev::LlmRetryScheduled& e) {
            out.push_back(planned("diagnostic", prefixed_turn(e.turn), std::nullopt,
                                  {{"class", "modelRetryScheduled"},
                                   {"nextAttempt", e.next_attempt},
                                   {"maxAttempts", e.max_attempts},
                                   {"waitMs", e.wait_ms}},
                                  false));
          },
          [&](const ev::ToolCall& e) {
            // The target is used twice, so the payload is built from it before it is moved into
            // the plan; swapping those steps would send a moved-from target.
            auto target = describe_tool_target(e.name, e.args);
            out.push_back(planned("planUpdate", prefixed_turn(e.turn), e.call_id, target_payload(target), true));
            plan.remember.emplace(e.call_id, std::move(target));
          },
          [&](const ev::ToolStarted& e) {
            // Same steps as for ToolCall, but keyed by the correlation id. ToolFinished forgets
            // under that id, so this is the entry it refers to.
            auto target = describe_tool_target(e.name, e.args);
            out.push_back(planned("planUpdate", prefixed_turn(e.turn), e.correlation_id, target_payload(target), true));
            plan.remember.emplace(e.correlation_id, std::move(target));
          },
          [&](const ev::ToolFinished& e) {
            out.push_back(planned("toolActivity", prefixed_turn(e.turn), e.correlation_id,
                                  {{"operation", describe_tool_action(e.name)},
                                   {"outcome", std::string(kernel::model::to_text(e.outcome))},
                                   {"latencyMs", e.latency_ms}},
                                  true));
            // Set for every outcome, so a failed tool's target is dropped as well. Only an Ok
            // outcome also asks for a file change summary.
            plan.forget = e.correlation_id;
            plan.file_change = e.outcome == kernel::model::ToolOutcomeKind::Ok;
            plan.turn_id = prefixed_turn(e.turn);
          },
          [&](const ev::TurnStarted& e) {
            out.push_back(planned("turnStatus", std::to_string(e.turn), std::nullopt, {{"status", "active"}}, true));
          },
          [&](const ev::TurnFinished& e) {
            out.push_back(planned(
                "turnStatus", prefixed_turn(e.turn), std::nullopt,
                {{"status", std::string(kernel::model::to_text(e.status))}, {"elapsedMs", e.elapsed_ms}}, true));
            // The second projection of the event, queued after the turn status; keep the order,
            // since the plan's vector is handled front to back.
            out.push_back(planned("usage", prefixed_turn(e.turn), std::nullopt,
                                  {{"tokensIn", e.tokens_in}, {"tokensOut", e.tokens_out}}, true));
          },
          [&](const ev::AssistantTextDelta& e) {
            // An empty delta leaves the plan empty, so nothing is queued for it.
            if (e.delta.empty()) return;
            // Not durable: the text also arrives in the durable assistantMessageCommitted under
            // the same item id. The sequence number lets pieces be ordered.
            out.push_back(planned("assistantTextDelta", prefixed_turn(e.turn), assistant_item(e.turn),
                                  {{"delta", e.delta}, {"deltaSeq", e.seq}}, false));
          },
          [&](const ev::FinalResult& e) {
            out.push_back(planned("assistantMessageCommitted", prefixed_turn(e.turn), assistant_item(e.turn),
                                  {{"text", e.content}, {"status", std::string(kernel::model::to_text(e.status))}},
                                  true));
          },
          [&](const ev::TurnSteerAccepted& e) { out.push_back(steer_status(e.turn, e.steer_id, "accepted")); },
          [&](const ev::TurnSteerApplied& e) { out.push_back(steer_status(e.turn, e.steer_id, "applied")); },
          [&](const ev::TurnSteerRejected& e) {
            // When the actual turn is unknown, the projection has no turn id and the payload holds
            // null, while expectedTurn is still given. The reason is cut to the byte limit.
            out.push_back(planned(
                "steerStatus", e.actual_turn ? std::optional(std::to_string(*e.actual_turn)) : std::nullopt, e.steer_id,
                {{"steerId", e.steer_id},
                 {"status", "rejected"},
                 {"expectedTurn", e.expected_turn},
                 {"actualTurn", e.actual_turn ? json(*e.actual_turn) : json(nullptr)},
                 {"reason", cut_text(e.reason, kMaxReasonBytes)}},
                true));
          },
          [](const auto&) {},
      },
      static_cast<const kernel::model::CoreEventValue&>(event));
  return plan;
}

}  // namespace mirvak::app::companion::projection
