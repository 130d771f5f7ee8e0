// The goal tools. The projection decides which goal changes are allowed; the tools only read the
// goal around one committed fact.
#include "kernel/tools/goal_tools.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "kernel/model/interaction.hpp"
#include "kernel/model/tool_args.hpp"
#include "kernel/ports/tool_session.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/tool_arguments.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::tools {
namespace {

using error::Error;

// Reads the system clock in whole seconds, the unit the goal facts below are stamped with. A clock
// set before 1970 gives 0.
std::uint64_t epoch_seconds() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Casting a negative count straight to unsigned would wrap: -1 would become
  // 18446744073709551615.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// On success the pointer is non-null, so callers dereference it without a further check. They get
// their own shared_ptr, which keeps the session alive for as long as they hold it. The tool's name
// goes into the error text.
std::expected<std::shared_ptr<ports::ToolSession>, Error> session_of(const model::ToolContext& context,
                                                                     std::string_view tool) {
  if (!context.session) return std::unexpected(Error::session(std::string(tool) + " requires session in ToolContext"));
  return context.session;
}

// Commits one goal fact. The projection's refusal comes before anything is written, so it is a
// not-executed error; a failure of the write itself may have left the fact behind.
std::expected<void, Error> commit_goal_fact(const ports::ToolSession& session, model::InteractionFact fact) {
  // A trial run against the current snapshot: only its error is used. The fact is passed as it is,
  // not moved, because the commit below still needs it.
  if (auto checked = session.interaction_snapshot().apply(fact); !checked) {
    return std::unexpected(Error::tool_not_executed(checked.error()));
  }
  // The session's own error is passed on unchanged and not turned into a not-executed one, so the
  // caller can tell a refused change from a write that went wrong.
  return session.commit_interaction_fact(fact);
}

// Builds a parameter schema that admits no argument beyond the listed properties. `properties`
// must be a JSON object and `required` a JSON array, even when they are empty.
nlohmann::json closed_object(nlohmann::json properties, nlohmann::json required) {
  return {{"type", "object"},
          {"properties", std::move(properties)},
          {"required", std::move(required)},
          {"additionalProperties", false}};
}

}  // namespace

std::string goal_json(const std::optional<model::SessionGoal>& goal) {
  nlohmann::json out = nlohmann::json::object();
  if (!goal) {
    out["goal"] = nullptr;
  } else {
    nlohmann::json g = nlohmann::json::object();
    // dump() throws on a string that is not valid UTF-8, so the id and the objective are repaired
    // first.
    g["id"] = text::utf8_lossy(goal->goal_id);
    g["objective"] = text::utf8_lossy(goal->objective);
    g["status"] = std::string(model::as_str(goal->status));
    g["tokens_used"] = goal->tokens_used;
    g["time_used_seconds"] = goal->time_used_seconds;
    g["created_at"] = goal->created_at;
    g["updated_at"] = goal->updated_at;
    if (goal->token_budget) {
      g["token_budget"] = *goal->token_budget;
      // Usage may pass the budget, and the min keeps the remainder from going below zero: a budget
      // of 1000 with 300 used leaves 700, with 1200 used it leaves 0.
      g["remaining_tokens"] = *goal->token_budget - std::min(*goal->token_budget, goal->tokens_used);
    } else {
      // Both keys stay present as null, so a goal without a budget differs from one whose budget
      // is spent, which shows 0 remaining.
      g["token_budget"] = nullptr;
      g["remaining_tokens"] = nullptr;
    }
    out["goal"] = std::move(g);
  }
  return out.dump();
}

// ---- get_goal ----

std::string GetGoalTool::name() const { return "get_goal"; }

std::string GetGoalTool::description() const {
  return "Get the current goal for this session, including status, budget, token use, elapsed time, and "
         "remaining tokens.";
}

nlohmann::json GetGoalTool::parameters_schema() const {
  // The empty object and array are spelled out because a default-constructed json value is null,
  // which is not a valid value for either keyword.
  return closed_object(nlohmann::json::object(), nlohmann::json::array());
}

model::EffectClass GetGoalTool::effect_class() const { return model::EffectClass::observation; }

// The arguments are ignored, whatever they hold. A session without a goal is a success with a null
// goal, not an error.
boost::asio::awaitable<model::ToolResult> GetGoalTool::dispatch_json(nlohmann::json /*arguments*/,
                                                                     model::ToolContext context) const {
  auto session = session_of(context, name());
  if (!session) co_return std::unexpected(session.error());
  co_return goal_json((*session)->goal_snapshot());
}

// ---- create_goal ----

std::string CreateGoalTool::name() const { return "create_goal"; }

std::string CreateGoalTool::description() const {
  return "Create a goal only when explicitly requested by the user or system instructions. Do not infer goals "
         "from ordinary tasks. Set token_budget only when the user explicitly requests one. This fails while an "
         "unfinished goal exists.";
}

nlohmann::json CreateGoalTool::parameters_schema() const {
  return closed_object({{"objective",
                         {{"type", "string"},
                          {"minLength", 1},
                          {"maxLength", 4096},
                          {"description", "Concrete objective for the long-running goal."}}},
                        {"token_budget",
                         {{"type", "integer"},
                          {"minimum", 1},
                          {"description", "Positive token budget. Omit unless explicitly requested."}}}},
                       nlohmann::json::array({"objective"}));
}

// Not an observation, since a successful call commits a fact to the session.
model::EffectClass CreateGoalTool::effect_class() const { return model::EffectClass::non_observation; }

boost::asio::awaitable<model::ToolResult> CreateGoalTool::dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const {
  auto args = decode_arguments<model::CreateGoalArgs>(name(), arguments);
  if (!args) co_return std::unexpected(args.error());
  auto session = session_of(context, name());
  if (!session) co_return std::unexpected(session.error());
  // Borrowed from the shared_ptr held in `session`, so it is valid only while that local lives.
  const auto& s = **session;

  // Only a complete goal, or none, makes room for a new one. A blocked goal still counts as
  // unfinished and stops the call here, before any fact is built.
  if (auto current = s.goal_snapshot(); current && current->status != model::GoalStatus::Complete) {
    co_return std::unexpected(Error::tool_not_executed("cannot create a goal while an unfinished goal exists"));
  }
  // Each goal gets a fresh random id, which later status changes use to name it.
  model::GoalCreated fact{util::random_uuid_v4(), args->objective, args->token_budget, epoch_seconds()};
  if (auto committed = commit_goal_fact(s, model::InteractionFact(std::move(fact))); !committed) {
    co_return std::unexpected(committed.error());
  }
  // The goal is read again because the snapshot taken before the commit cannot show the new fact.
  // A missing goal here is a session error, not a not-executed one, as the commit has already
  // reported success.
  auto after = s.goal_snapshot();
  if (!after) co_return std::unexpected(Error::session("goal projection did not update after persistence"));
  co_return goal_json(after);
}

// ---- update_goal ----

std::string UpdateGoalTool::name() const { return "update_goal"; }

std::string UpdateGoalTool::description() const {
  return "Mark the current goal complete only when its objective is fully achieved, or blocked only after the "
         "same external blocker prevents meaningful progress for at least three consecutive goal turns. Pause, "
         "resume, budget, and clear are user-controlled.";
}

nlohmann::json UpdateGoalTool::parameters_schema() const {
  return closed_object({{"status",
                         {{"type", "string"},
                          {"enum", {"complete", "blocked"}},
                          {"description", "Terminal model assessment for the current goal."}}}},
                       nlohmann::json::array({"status"}));
}

model::EffectClass UpdateGoalTool::effect_class() const { return model::EffectClass::non_observation; }

boost::asio::awaitable<model::ToolResult> UpdateGoalTool::dispatch_json(nlohmann::json arguments,
                                                                        model::ToolContext context) const {
  auto args = decode_arguments<model::UpdateGoalArgs>(name(), arguments);
  if (!args) co_return std::unexpected(args.error());
  auto session = session_of(context, name());
  if (!session) co_return std::unexpected(session.error());
  const auto& s = **session;

  auto current = s.goal_snapshot();
  if (!current) co_return std::unexpected(Error::tool_not_executed("cannot update a goal because no goal exists"));
  // Every value other than complete becomes Blocked, so a further model status would need its own
  // case here.
  const auto status =
      args->status == model::ModelGoalStatus::complete ? model::GoalStatus::Complete : model::GoalStatus::Blocked;
  // The id comes from the snapshot just read, which ties the change to that goal. The goal's
  // present status is not checked here: whether the step from it is allowed is left to the trial
  // run in commit_goal_fact.
  model::GoalStatusChanged fact{current->goal_id, status, epoch_seconds()};
  if (auto committed = commit_goal_fact(s, model::InteractionFact(std::move(fact))); !committed) {
    co_return std::unexpected(committed.error());
  }
  // Read after the commit, so the answer shows the goal as the session now holds it, not the
  // values in `current`.
  auto after = s.goal_snapshot();
  if (!after) co_return std::unexpected(Error::session("goal projection disappeared after persistence"));
  co_return goal_json(after);
}

}  // namespace mirvak::kernel::tools
