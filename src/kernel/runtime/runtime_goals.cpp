// Goal commands, accounting and continuation.
#include "kernel/runtime/runtime_goals.hpp"

#include <vector>

#include "kernel/engine/session/session.hpp"
#include "kernel/model/event.hpp"
#include "kernel/runtime/runtime_facts.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::kernel::runtime {

namespace {

using engine::AgentError;
using model::GoalStatus;
using Result = std::expected<void, AgentError>;

// Resumes the search behind the inserted text, so a replacement that contains the searched text is
// not matched again: "&" becomes "&amp;" once, not without end. `from` must not be empty, since an
// empty search text matches everywhere and the loop would not finish.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Only builds the fact, stamped with the current time; the status changes when the caller commits
// it.
model::InteractionFact status_fact(const model::SessionGoal& goal, GoalStatus status) {
  return model::GoalStatusChanged{goal.goal_id, status, now_epoch()};
}

/// The facts of `Set`: an unfinished goal is updated in place, otherwise a new goal is created.
std::vector<model::InteractionFact> set_facts(const std::optional<model::SessionGoal>& goal, std::string objective,
                                              std::optional<std::uint64_t> token_budget) {
  std::vector<model::InteractionFact> facts;
  // One timestamp for the whole command, so the facts of one `Set` carry the same time.
  const std::uint64_t ts = now_epoch();
  // A complete goal counts as no goal: setting an objective then creates one with a fresh id,
  // while an unfinished goal keeps its id.
  if (goal && goal->status != GoalStatus::Complete) {
    // An absent budget means "leave it", so `Set` cannot make a bounded unfinished goal unbounded.
    // With a budget of 1000, a `Set` without one or with 1000 again adds no budget fact; a `Set`
    // with 5000 does.
    if (token_budget && goal->token_budget != token_budget) {
      facts.emplace_back(model::GoalBudgetUpdated{goal->goal_id, *token_budget, ts});
    }
    facts.emplace_back(model::GoalObjectiveUpdated{goal->goal_id, std::move(objective), ts});
    // A budget-limited goal gets no status fact here: after raising the budget the user still
    // resumes it, and the `Resume` branch of apply_goal_command then checks the new budget.
    if (goal->status == GoalStatus::Paused || goal->status == GoalStatus::Blocked) {
      facts.emplace_back(model::GoalStatusChanged{goal->goal_id, GoalStatus::Active, ts});
    }
  } else {
    facts.emplace_back(model::GoalCreated{fresh_id(), std::move(objective), token_budget, ts});
  }
  return facts;
}

}  // namespace

std::string goal_show_line(const std::optional<model::SessionGoal>& goal) {
  if (!goal) return std::string(kGoalNone);
  const std::string budget = goal->token_budget ? std::to_string(*goal->token_budget) : "unbounded";
  // The objective is shown as the user wrote it; only the continuation prompt needs it escaped.
  return "[goal] " + std::string(model::as_str(goal->status)) + " \u00B7 " + goal->objective + " \u00B7 tokens " +
         std::to_string(goal->tokens_used) + "/" + budget + " \u00B7 " + std::to_string(goal->time_used_seconds) + "s";
}

std::string escape_goal_markup(std::string_view text) {
  std::string out(text);
  // The ampersand goes first, because the later replacements add ampersands of their own. "a<b"
  // becomes "a&lt;b"; with "&" replaced last it would end as "a&amp;lt;b".
  replace_all(out, "&", "&amp;");
  replace_all(out, "<", "&lt;");
  replace_all(out, ">", "&gt;");
  return out;
}

std::optional<GoalContinuation> next_goal_continuation(const engine::Session& session) {
  auto goal = session.goal_snapshot();
  if (!goal || goal->status != GoalStatus::Active) return std::nullopt;
  // Usage can pass the budget, since a turn is charged only after it ends. The counters are
  // unsigned, so the minimum keeps the subtraction from wrapping: budget 1000 and 1200 used gives
  // 1000 - 1000 = 0.
  const std::string remaining =
      goal->token_budget ? std::to_string(*goal->token_budget - std::min(*goal->token_budget, goal->tokens_used))
                         : std::string("unbounded");
  // The objective is escaped so that text such as "</goal_context>" inside it cannot close the
  // surrounding block early.
  std::string prompt =
      "<goal_context>\nContinue working toward the active goal.\nObjective: " + escape_goal_markup(goal->objective) +
      "\nTokens used: " + std::to_string(goal->tokens_used) + "\nRemaining tokens: " + remaining +
      "\nDo not stop merely because this is another continuation. Mark the goal complete only when "
      "the objective is achieved, or blocked only after a genuine repeated external blocker.\n"
      "</goal_context>";
  // The id goes along so that the runtime can record the continuation request against the goal
  // this prompt was built from.
  return GoalContinuation{std::move(prompt), goal->goal_id};
}

// The runtime's context and session: the runtime task's frame holds both and awaits this at once.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<void> emit_goal_updated(const engine::EngineContext& context, const engine::Session& session) {
  // Reads the goal anew, so callers commit their facts first and call this afterwards; otherwise
  // the event would carry the old status and usage.
  auto goal = session.goal_snapshot();
  if (!goal) co_return;
  auto emitting =
      emit(context, model::events::GoalUpdated{goal->goal_id, goal->status, goal->tokens_used, goal->token_budget});
  co_await std::move(emitting);
}

// As emit_goal_updated.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<Result> apply_goal_command(const engine::EngineContext& context, const engine::Session& session,
                                                  GoalIntent command) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto goal = session.goal_snapshot();
  std::vector<model::InteractionFact> facts;
  // Filled by `Clear` alone, with the id taken before the commit. Whether it is set decides which
  // event follows a successful commit.
  std::optional<model::CoreEvent> cleared;

  if (std::holds_alternative<goal_intent::Show>(command)) {
    auto replying = reply(context, goal_show_line(goal));
    co_await std::move(replying);
    co_return Result{};
  }
  if (const auto* set = std::get_if<goal_intent::Set>(&command)) {
    std::string objective(text::trim(set->objective));
    // Bad input is answered and returned as success, because the runtime task ends the session on
    // an error from this function.
    if (objective.empty()) {
      auto replying = reply(context, std::string(kGoalObjectiveEmpty));
      co_await std::move(replying);
      co_return Result{};
    }
    facts = set_facts(goal, std::move(objective), set->token_budget);
  } else if (std::holds_alternative<goal_intent::Pause>(command)) {
    // Pausing a goal that is missing or not active does nothing and gives no reply.
    if (!goal || goal->status != GoalStatus::Active) co_return Result{};
    facts.push_back(status_fact(*goal, GoalStatus::Paused));
  } else if (std::holds_alternative<goal_intent::Resume>(command)) {
    if (!goal) co_return Result{};
    // Must come before the status check below, which lets a budget-limited goal through. Usage
    // equal to the budget is already exhausted: 1200 used of 1000 is turned away, and after a
    // `Set` with 5000 the same goal resumes.
    if (goal->status == GoalStatus::BudgetLimited && goal->token_budget && goal->tokens_used >= *goal->token_budget) {
      auto replying = reply(context, std::string(kGoalBudgetExhausted));
      co_await std::move(replying);
      co_return Result{};
    }
    // An active or complete goal has nothing to resume.
    if (goal->status != GoalStatus::Paused && goal->status != GoalStatus::Blocked &&
        goal->status != GoalStatus::BudgetLimited) {
      co_return Result{};
    }
    facts.push_back(status_fact(*goal, GoalStatus::Active));
  } else if (std::holds_alternative<goal_intent::Clear>(command)) {
    if (!goal) co_return Result{};
    facts.emplace_back(model::GoalCleared{goal->goal_id, now_epoch()});
    cleared = model::CoreEvent(model::events::GoalCleared{goal->goal_id});
  }

  auto committing = commit_command(context, session, facts, "[goal]");
  auto committed = co_await std::move(committing);
  if (!committed) co_return std::unexpected(committed.error());
  // The facts were refused, so the goal is unchanged and no event may announce a change.
  if (!*committed) co_return Result{};
  if (cleared) {
    auto emitting = emit(context, *cleared);
    co_await std::move(emitting);
  } else {
    auto emitting = emit_goal_updated(context, session);
    co_await std::move(emitting);
  }
  co_return Result{};
}

// As emit_goal_updated.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<Result> account_goal_progress(const engine::EngineContext& context,
                                                     const engine::Session& session, std::uint64_t token_delta,
                                                     std::uint64_t elapsed_seconds) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto goal = session.goal_snapshot();
  // Only the goal's existence matters here, not its status: a goal paused or completed during the
  // turn is still charged for it.
  if (!goal) co_return Result{};
  if (token_delta != 0 || elapsed_seconds != 0) {
    auto accounted =
        commit_fact(session, model::GoalProgressAccounted{goal->goal_id, token_delta, elapsed_seconds, now_epoch()});
    if (!accounted) co_return std::unexpected(accounted.error());
  }
  // The first snapshot lacks the progress just committed. With a budget of 1000, 900 used and a
  // delta of 200, the old copy says 900 and would miss the limit; the new one says 1100.
  goal = session.goal_snapshot();
  // Only an active goal becomes budget-limited, so a paused or complete one keeps its status even
  // with its budget used up.
  if (goal && goal->status == GoalStatus::Active && goal->token_budget && goal->tokens_used >= *goal->token_budget) {
    auto limited = commit_fact(session, status_fact(*goal, GoalStatus::BudgetLimited));
    if (!limited) co_return std::unexpected(limited.error());
  }
  auto emitting = emit_goal_updated(context, session);
  co_await std::move(emitting);
  co_return Result{};
}

std::string goal_paused_after_failure_text(std::string_view failure) {
  return "[goal] paused: its turn failed (" + std::string(failure) + "); type /goal resume to go on";
}

// As emit_goal_updated.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<Result> pause_goal_after_failure(const engine::EngineContext& context,
                                                        const engine::Session& session, std::string failure) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto goal = session.goal_snapshot();
  // The runtime accounts the turn before it calls this, so a goal that just used up its budget is
  // already budget-limited and stays so, without the pause message.
  if (!goal || goal->status != GoalStatus::Active) co_return Result{};
  // Committed before anything is announced: if the write fails, neither the event nor the reply
  // claims a pause. Once paused, next_goal_continuation returns nothing for this goal.
  if (auto paused = commit_fact(session, status_fact(*goal, GoalStatus::Paused)); !paused) {
    co_return std::unexpected(paused.error());
  }
  auto emitting = emit_goal_updated(context, session);
  co_await std::move(emitting);
  auto replying = reply(context, goal_paused_after_failure_text(failure));
  co_await std::move(replying);
  co_return Result{};
}

}  // namespace mirvak::kernel::runtime
