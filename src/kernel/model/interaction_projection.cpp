/*
 * Folds interaction facts, one at a time, into the current goal, the accepted steers and the side
 * chat. Each kind of fact has its own handler, which makes all its checks before its first write;
 * that order is what keeps the state untouched on a refusal. Handlers also recognise many repeated
 * facts and accept them without acting again, so replaying those does no harm. Only a goal
 * continuation and a newly accepted steer hand back a message for the main conversation. Times
 * come from the facts and no clock is read, so the same facts in the same order rebuild the same
 * state.
 */
#include "kernel/model/interaction_projection.hpp"
#include "kernel/util/overloaded.hpp"

#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/saturating.hpp"

#include <algorithm>
#include <limits>

namespace mirvak::kernel::model {
namespace {

using Outcome = std::expected<std::optional<InteractionMessage>, std::string>;

constexpr std::size_t kMaxIdBytes = 128;
// Counted in Unicode scalars, not bytes: 4096 characters of three bytes each pass, though they
// take 12288 bytes.
constexpr std::size_t kMaxObjectiveScalars = 4096;

// Means "accepted, with no message to add". Handlers return it after changing the state too, so
// callers cannot take it as a sign that nothing changed.
Outcome unchanged() { return std::optional<InteractionMessage>{}; }
Outcome refuse(std::string text) { return std::unexpected(std::move(text)); }

// The length limit counts the bytes as supplied; emptiness is judged after trimming.
std::optional<std::string> check_id(std::string_view id, std::string_view kind) {
  // Size is measured in bytes, so 128 ASCII letters pass, while 43 characters of three bytes each
  // make 129 and are refused.
  if (text::is_blank(id) || id.size() > kMaxIdBytes) return std::string(kind) + " id must contain 1 to 128 characters";
  return std::nullopt;
}

std::optional<std::string> check_objective(std::string_view objective) {
  // Surrounding whitespace does not count towards the limit. The handlers trim again before
  // storing, so the text that was measured is the text that is kept.
  std::string_view trimmed = text::trim(objective);
  if (trimmed.empty() || text::scalar_count(trimmed) > kMaxObjectiveScalars)
    return std::string("goal objective must contain 1 to 4096 characters");
  return std::nullopt;
}

using kernel::util::Overloaded;

}  // namespace

Outcome InteractionProjection::apply(const InteractionFact& fact) {
  // A failed projection stays failed: apply reads this field but does not set or clear it, which
  // is left to the owner.
  if (failure) return refuse(*failure);

  // Null when there is no goal or the fact names another one. The pointer leads into the optional
  // itself, so writes through it change the projection, and it must not be used after the goal is
  // reset.
  auto current_goal = [&](std::string_view goal_id) -> SessionGoal* {
    return goal && goal->goal_id == goal_id ? &*goal : nullptr;
  };
  // Matches a closed chat as well, so handlers that need an open one have to test that themselves.
  auto current_side_chat = [&](std::string_view side_chat_id) -> SideChat* {
    return side_chat && side_chat->side_chat_id == side_chat_id ? &*side_chat : nullptr;
  };
  const std::string goal_mismatch = "goal identity does not match the current goal";
  const std::string side_chat_mismatch = "side chat identity does not match the current side chat";

  // Overloaded must offer a handler for every alternative; a new fact kind without one fails to
  // compile.
  return std::visit(
      Overloaded{
          [&](const GoalCreated& f) -> Outcome {
            if (auto bad = check_id(f.goal_id, "goal")) return refuse(*bad);
            if (auto bad = check_objective(f.objective)) return refuse(*bad);
            if (f.token_budget && *f.token_budget == 0) return refuse("goal token budget must be positive");
            std::string objective(text::trim(f.objective));
            // A repeat of the creation fact keeps the progress and status already recorded.
            // Without this test it would be refused as replacing an unfinished goal, or would
            // restart a completed one with zero usage.
            if (goal && goal->goal_id == f.goal_id && goal->objective == objective &&
                goal->token_budget == f.token_budget)
              return unchanged();
            // Paused, blocked and budget-limited goals count as unfinished too; they must be
            // cleared, or resumed and completed, before another goal can take their place.
            if (goal && goal->status != GoalStatus::Complete) return refuse("cannot replace an unfinished goal");
            // Values are given by position: the two zeros are the tokens and seconds used, and
            // f.ts serves as both creation and update time.
            goal = SessionGoal{f.goal_id, std::move(objective), GoalStatus::Active, f.token_budget, 0, 0, f.ts, f.ts};
            return unchanged();
          },
          [&](const GoalObjectiveUpdated& f) -> Outcome {
            if (auto bad = check_objective(f.objective)) return refuse(*bad);
            SessionGoal* g = current_goal(f.goal_id);
            if (!g) return refuse(goal_mismatch);
            std::string objective(text::trim(f.objective));
            // Compared after trimming, so a change in outer whitespace alone does not move
            // updated_at.
            if (g->objective == objective) return unchanged();
            g->objective = std::move(objective);
            g->updated_at = f.ts;
            return unchanged();
          },
          [&](const GoalBudgetUpdated& f) -> Outcome {
            SessionGoal* g = current_goal(f.goal_id);
            if (!g) return refuse(goal_mismatch);
            // The limit is strict: with 500 tokens used, 500 is refused and 501 accepted. Status
            // is not touched, so a budget-limited goal still needs a status change to become
            // active again.
            if (f.token_budget <= g->tokens_used) return refuse("goal token budget must exceed tokens already used");
            if (g->token_budget == f.token_budget) return unchanged();
            g->token_budget = f.token_budget;
            g->updated_at = f.ts;
            return unchanged();
          },
          [&](const GoalStatusChanged& f) -> Outcome {
            SessionGoal* g = current_goal(f.goal_id);
            if (!g) return refuse(goal_mismatch);
            // Tested before the transition rules, so repeating the present status is accepted even
            // for a completed goal.
            if (g->status == f.status) return unchanged();
            bool allowed = false;
            // An active goal may move to any other status, the three halted ones may only return
            // to active, and complete is final. Going from paused to complete therefore takes two
            // facts, through active.
            switch (g->status) {
              case GoalStatus::Active:
                allowed = true;
                break;
              case GoalStatus::Paused:
              case GoalStatus::Blocked:
                allowed = f.status == GoalStatus::Active;
                break;
              case GoalStatus::BudgetLimited:
                allowed = f.status == GoalStatus::Active;
                // With a budget of 1000 and 1000 tokens used, resuming is refused; once the budget
                // is raised to 1500 it is allowed. A goal without a budget skips this test.
                if (allowed && g->token_budget && g->tokens_used >= *g->token_budget)
                  return refuse("cannot resume a budget-limited goal without increasing its budget");
                break;
              case GoalStatus::Complete:
                allowed = false;
                break;
            }
            if (!allowed)
              return refuse("invalid goal status transition: " + std::string(as_str(g->status)) + " -> " +
                            std::string(as_str(f.status)));
            g->status = f.status;
            g->updated_at = f.ts;
            return unchanged();
          },
          [&](const GoalProgressAccounted& f) -> Outcome {
            SessionGoal* g = current_goal(f.goal_id);
            if (!g) return refuse(goal_mismatch);
            // Saturating addition stops at the largest value instead of wrapping to a small one,
            // which would make a spent budget look unused. Passing the budget does not change the
            // status here; that takes a separate status fact.
            g->tokens_used = kernel::util::saturating_add(g->tokens_used, f.token_delta);
            g->time_used_seconds = kernel::util::saturating_add(g->time_used_seconds, f.elapsed_seconds);
            g->updated_at = f.ts;
            return unchanged();
          },
          [&](const GoalCleared& f) -> Outcome {
            // Having no goal counts as already cleared, so a repeated clear succeeds.
            if (!goal) return unchanged();
            if (goal->goal_id != f.goal_id) return refuse("goal clear identity does not match the active goal");
            goal.reset();
            return unchanged();
          },
          [&](const GoalContinuationRequested& f) -> Outcome {
            if (auto bad = check_id(f.continuation_id, "continuation")) return refuse(*bad);
            SessionGoal* g = current_goal(f.goal_id);
            if (!g) return refuse(goal_mismatch);
            // Comes before the duplicate test, so even a known continuation id is refused while
            // the goal is not active.
            if (g->status != GoalStatus::Active) return refuse("goal continuation requires an active goal");
            // The ids outlive the goal they were used with, so one used under an earlier goal
            // yields no message under a later one.
            if (continuation_ids.contains(f.continuation_id)) return unchanged();
            continuation_ids.insert(f.continuation_id);
            // The prefix keeps the two sources of messages apart: id 7 gives "goal-continuation:7"
            // here and "steer:7" for a steer.
            return InteractionMessage{"goal-continuation:" + f.continuation_id, Message::system(f.content)};
          },
          [&](const TurnSteerAccepted& f) -> Outcome {
            if (auto bad = check_id(f.steer_id, "steer")) return refuse(*bad);
            if (text::is_blank(f.content)) return refuse("steer content must not be empty");
            auto it = std::find_if(steers.begin(), steers.end(),
                                   [&](const AcceptedSteer& s) { return s.steer_id == f.steer_id; });
            // The same id with the same turn and content is a repeat and gives no second message;
            // with anything different it is refused, so an id always stands for one steer.
            if (it != steers.end()) {
              if (it->expected_turn == f.expected_turn && it->content == f.content) return unchanged();
              return refuse("steer identity was reused with different content");
            }
            // Appending keeps acceptance order, which the pending lists rely on. Applied steers
            // stay in the vector, so reuse of their ids is still noticed.
            steers.push_back(AcceptedSteer{f.steer_id, f.content, f.expected_turn});
            return InteractionMessage{"steer:" + f.steer_id, Message::user(f.content)};
          },
          [&](const TurnSteerApplied& f) -> Outcome {
            const bool known = std::any_of(steers.begin(), steers.end(),
                                           [&](const AcceptedSteer& s) { return s.steer_id == f.steer_id; });
            if (!known) return refuse("cannot apply an unknown steer");
            // Inserting into a set makes a second application of the same steer harmless.
            applied_steer_ids.insert(f.steer_id);
            return unchanged();
          },
          [&](const SideChatOpened& f) -> Outcome {
            if (auto bad = check_id(f.side_chat_id, "side chat")) return refuse(*bad);
            // Also matches a chat that has since been closed, in which case it stays closed.
            if (side_chat && side_chat->side_chat_id == f.side_chat_id &&
                side_chat->parent_message_count == f.parent_message_count)
              return unchanged();
            if (side_chat && side_chat->open) return refuse("a side chat is already open");
            // Replaces a closed chat together with its messages. By position, the flags make the
            // new chat open and selected, with no request running.
            side_chat =
                SideChat{f.side_chat_id, f.parent_message_count, {}, true, true, false, std::nullopt, f.ts, f.ts};
            return unchanged();
          },
          [&](const SideChatSelected& f) -> Outcome {
            SideChat* chat = current_side_chat(f.side_chat_id);
            if (!chat) return refuse(side_chat_mismatch);
            if (!chat->open) return refuse("cannot select a closed side chat");
            chat->selected = f.selected;
            chat->updated_at = f.ts;
            return unchanged();
          },
          [&](const SideChatUserMessage& f) -> Outcome {
            if (auto bad = check_id(f.message_id, "side chat message")) return refuse(*bad);
            if (text::is_blank(f.content)) return refuse("side chat message must not be empty");
            SideChat* chat = current_side_chat(f.side_chat_id);
            if (!chat) return refuse(side_chat_mismatch);
            if (!chat->open) return refuse("cannot message a closed side chat");
            // The lookup comes before the test for a running request, so a repeat of the message
            // that started the request is accepted and not refused as a second one.
            auto it = std::find_if(chat->messages.begin(), chat->messages.end(),
                                   [&](const SideChatMessage& m) { return m.message_id == f.message_id; });
            if (it != chat->messages.end()) {
              if (it->role == SideChatRole::User && it->content == f.content) return unchanged();
              return refuse("side chat message identity was reused");
            }
            if (chat->request_active) return refuse("a side chat request is already active");
            chat->messages.push_back(SideChatMessage{f.message_id, f.content, f.ts, SideChatRole::User});
            // Allows one request at a time; an assistant message, a failure or closing the chat
            // ends it.
            chat->request_active = true;
            chat->last_error.reset();
            chat->updated_at = f.ts;
            return unchanged();
          },
          [&](const SideChatAssistantMessage& f) -> Outcome {
            if (auto bad = check_id(f.message_id, "side chat message")) return refuse(*bad);
            SideChat* chat = current_side_chat(f.side_chat_id);
            if (!chat) return refuse(side_chat_mismatch);
            auto it = std::find_if(chat->messages.begin(), chat->messages.end(),
                                   [&](const SideChatMessage& m) { return m.message_id == f.message_id; });
            if (it != chat->messages.end()) {
              if (it->role == SideChatRole::Assistant && it->content == f.content) return unchanged();
              return refuse("side chat message identity was reused");
            }
            // Also stops a new reply to a closed chat, since closing clears this flag. A reply
            // already recorded has returned above.
            if (!chat->request_active) return refuse("side chat assistant message has no active request");
            chat->messages.push_back(SideChatMessage{f.message_id, f.content, f.ts, SideChatRole::Assistant});
            chat->request_active = false;
            chat->last_error.reset();
            chat->updated_at = f.ts;
            return unchanged();
          },
          [&](const SideChatFailed& f) -> Outcome {
            SideChat* chat = current_side_chat(f.side_chat_id);
            if (!chat) return refuse(side_chat_mismatch);
            if (chat->request_active) {
              chat->request_active = false;
              chat->last_error = f.error;
              chat->updated_at = f.ts;
              return unchanged();
            }
            // The flag is already down when a failure is repeated, so the repeat is recognised by
            // its error text.
            if (chat->last_error == f.error) return unchanged();
            return refuse("side chat failure has no active request");
          },
          [&](const SideChatClosed& f) -> Outcome {
            SideChat* chat = current_side_chat(f.side_chat_id);
            if (!chat) return refuse(side_chat_mismatch);
            if (!chat->open) return unchanged();
            // All three flags drop together, so a closed chat is never left selected or waiting
            // for a reply; messages and last error remain.
            chat->open = false;
            chat->selected = false;
            chat->request_active = false;
            chat->updated_at = f.ts;
            return unchanged();
          },
      },
      fact);
}

// Derives the list on each call from the accepted steers and the applied ids, so no separate
// pending list has to be kept in step.
std::vector<std::pair<std::string, std::uint32_t>> InteractionProjection::pending_steers() const {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& steer : steers)
    if (!applied_steer_ids.contains(steer.steer_id)) out.emplace_back(steer.steer_id, steer.expected_turn);
  return out;
}

std::vector<std::string> InteractionProjection::pending_steers_for_turn(std::uint32_t turn) const {
  std::vector<std::string> out;
  // The turn must match exactly: an unapplied steer for turn 3 is not returned for turn 4, though
  // pending_steers still lists it.
  for (const auto& steer : steers)
    if (steer.expected_turn == turn && !applied_steer_ids.contains(steer.steer_id)) out.push_back(steer.steer_id);
  return out;
}

}  // namespace mirvak::kernel::model
