// Engine events as activity projections.
#include "app/companion/projection/activity_projection.hpp"

#include <nlohmann/json.hpp>

#include "app/companion/projection/approval_card.hpp"
#include "app/companion/projection/projection_subscriber.hpp"
#include "kernel/model/event.hpp"

namespace mirvak::app::companion::session {

namespace mp = frontends::mobile_projection;
namespace ev = kernel::model::events;
using mp::ProjectionFact;

namespace {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// newly added status. A value that matches no case still gets the cautious "Needs attention".
std::string turn_status_text(kernel::model::TurnStatus status) {
  switch (status) {
    case kernel::model::TurnStatus::Success:
      return "Ready for follow-up";
    case kernel::model::TurnStatus::LlmError:
    case kernel::model::TurnStatus::ToolError:
      return "Needs attention";
    case kernel::model::TurnStatus::Cancelled:
      return "Stopped";
  }
  return "Needs attention";
}

}  // namespace

// The result is serialized JSON text, not a JSON object. Only the folder name goes into it, so the
// full workspace path is not sent.
std::string session_header_body(const std::filesystem::path& workspace) {
  auto normal = workspace.lexically_normal();
  auto name = normal.filename().string();
  // A trailing slash leaves an empty filename: "/work/app/" has none, but its parent path
  // "/work/app" yields "app". For "/" both lookups are empty and the fixed name applies.
  if (name.empty()) name = normal.parent_path().filename().string();
  if (name.empty()) name = "Workspace";
  nlohmann::json body = {{"preview", "Coding session"}, {"title", name}, {"workspace", name}};
  // The replace handler substitutes invalid UTF-8 in a folder name; the default strict handler
  // would throw instead.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void project_turn_started(CompanionProjectionSubscriber& sub, std::uint32_t turn) {
  // The fact id depends on the turn alone, so repeated calls for one turn produce the same id,
  // though each call draws a new sequence number.
  sub.project(
      ProjectionFact::status("turn-" + std::to_string(turn) + "-started", sub.next_fact_seq(), "Agent is working"));
}

// Dispatches at compile time on the concrete event type. A type matched by no branch compiles to
// nothing, so a new event stays silent until a branch is added here.
void project_activity(CompanionProjectionSubscriber& sub, const kernel::model::CoreEvent& event,
                      const std::filesystem::path& workspace) {
  auto status = [&](std::string id, std::string text) {
    // Each fact draws its own sequence number just before it is projected, so facts are numbered
    // in the order this function emits them.
    sub.project(ProjectionFact::status(std::move(id), sub.next_fact_seq(), std::move(text)));
  };
  auto tool = [&](std::string id, const std::string& correlation, std::string text) {
    sub.project(ProjectionFact::tool_activity(std::move(id), sub.next_fact_seq(), correlation, std::move(text)));
  };
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::TurnStarted>) {
          project_turn_started(sub, e.turn);
        } else if constexpr (std::is_same_v<E, ev::TurnFinished>) {
          status("turn-" + std::to_string(e.turn) + "-finished", turn_status_text(e.status));
        } else if constexpr (std::is_same_v<E, ev::LlmError>) {
          status("turn-" + std::to_string(e.turn) + "-model-error", "Model request failed");
        } else if constexpr (std::is_same_v<E, ev::LlmRetryScheduled>) {
          // The attempt number keeps several retries within one turn distinct: turn 3 with next
          // attempt 2 gives "turn-3-model-retry-2".
          status("turn-" + std::to_string(e.turn) + "-model-retry-" + std::to_string(e.next_attempt),
                 "Model retry in progress");
        } else if constexpr (std::is_same_v<E, ev::SessionEnd>) {
          sub.project_session_end(e.turns);
        } else if constexpr (std::is_same_v<E, ev::ToolStarted>) {
          // The id prefix differs per phase, so the start and end of a call are separate facts,
          // while the correlation id passed beside it ties them to the same call.
          tool("tool-started-" + e.correlation_id, e.correlation_id, tool_label(e.name) + " · running");
        } else if constexpr (std::is_same_v<E, ev::ToolFinished>) {
          tool("tool-finished-" + e.correlation_id, e.correlation_id,
               tool_label(e.name) + " · " + std::string(kernel::model::to_text(e.outcome)));
        } else if constexpr (std::is_same_v<E, ev::ToolCancelled>) {
          tool("tool-cancelled-" + e.correlation_id, e.correlation_id, tool_label(e.name) + " · cancelled");
          // A replay keeps cards and results but not tool activity: without a result the card
          // would read as still waiting for the phone's decision.
          if (sub.close_card(e.correlation_id)) {
            // Sent only when close_card returns true, and after the cancelled activity row, so it
            // takes the later sequence number.
            sub.project(ProjectionFact::closed_approval("approval-closed-" + e.correlation_id, sub.next_fact_seq(),
                                                        e.correlation_id));
          }
        } else if constexpr (std::is_same_v<E, ev::ToolTimedOut>) {
          tool("tool-timeout-" + e.correlation_id, e.correlation_id, tool_label(e.name) + " · timed out");
        } else if constexpr (std::is_same_v<E, ev::ToolApprovalRequested>) {
          auto card = approval_card(e.name, e.args, workspace);
          // Without a card nothing at all is emitted, not even the waiting status. A card that is
          // present but not actionable still goes through the steps below.
          if (!card) return;
          status("approval-waiting-" + e.correlation_id, "Waiting for approval");
          // The card is registered as open before its fact is projected. The decision and
          // cancellation branches later close it under the same correlation id.
          sub.open_card(e.correlation_id);
          sub.project(ProjectionFact::approval_card("approval-request-" + e.correlation_id, sub.next_fact_seq(),
                                                    e.correlation_id, card->body, card->actionable));
        } else if constexpr (std::is_same_v<E, ev::ToolApprovalDecided>) {
          (void)sub.close_card(e.correlation_id);
          (void)sub.next_fact_seq();
          // This fact takes no sequence number. The one drawn above is discarded, so the next
          // numbered fact skips a value.
          sub.project(ProjectionFact::committed_approval("approval-decision-" + e.correlation_id, e.correlation_id,
                                                         e.approved));
        }
      },
      static_cast<const kernel::model::CoreEventValue&>(event));
}

}  // namespace mirvak::app::companion::session
