/*
 * Gives the goal, steer and side-chat enums and facts their JSON form and their text names. Each
 * schema is built on the first call of its declared function and kept in a function-local static,
 * so later calls return the same object. The tag and enum names also appear in the plain string
 * functions further down, so a rename has to be made in both places. Position links a name to its
 * value throughout: lists of names follow the order of the enumerators or of the variant's
 * alternatives.
 */
#include "kernel/model/interaction.hpp"

#include "kernel/json/record.hpp"

namespace mirvak::kernel::model {

// Names are matched to enumerators by position, so "blocked", third in the list, belongs to
// Blocked with value 2. With accept_index the number is taken on reading as well, so inserting a
// status in the middle would change the meaning of numbers already stored; add new ones at the end
// of both the enum and this list.
MIRVAK_JSON_DECLARE(GoalStatus) {
  static const auto s = json::enumeration<GoalStatus>(
      "GoalStatus", {"active", "paused", "blocked", "complete", "budget_limited"}, json::accept_index);
  return s;
}

MIRVAK_JSON_DECLARE(SideChatRole) {
  // The same positional rule applies here: "user" stands for 0 and "assistant" for 1.
  static const auto s = json::enumeration<SideChatRole>("SideChatRole", {"user", "assistant"}, json::accept_index);
  return s;
}

// Every key is written every time; only the budget of a created goal may be missing on reading.
MIRVAK_JSON_DECLARE(InteractionFact) {
  using json::field;
  using json::variant;
  // The rows must follow the order of the alternatives in InteractionFactVariant, because
  // accept_index lets the index stand in for the tag on reading: 0 is goal_created, 5 is
  // goal_cleared and 14 is side_chat_closed. A new kind belongs at the end here, in the variant
  // and in kTags, or existing numbers would select another kind.
  static const auto s = json::tagged_union<InteractionFact>(
      "InteractionFact", "type",
      {
          variant<GoalCreated>("goal_created", "GoalCreated",
                               {field<&GoalCreated::goal_id>("goal_id"), field<&GoalCreated::objective>("objective"),
                                field<&GoalCreated::token_budget>("token_budget", json::null_when_absent),
                                field<&GoalCreated::ts>("ts")}),
          variant<GoalObjectiveUpdated>(
              "goal_objective_updated", "GoalObjectiveUpdated",
              {field<&GoalObjectiveUpdated::goal_id>("goal_id"), field<&GoalObjectiveUpdated::objective>("objective"),
               field<&GoalObjectiveUpdated::ts>("ts")}),
          variant<GoalBudgetUpdated>(
              "goal_budget_updated", "GoalBudgetUpdated",
              {field<&GoalBudgetUpdated::goal_id>("goal_id"), field<&GoalBudgetUpdated::token_budget>("token_budget"),
               field<&GoalBudgetUpdated::ts>("ts")}),
          variant<GoalStatusChanged>(
              "goal_status_changed", "GoalStatusChanged",
              {field<&GoalStatusChanged::goal_id>("goal_id"), field<&GoalStatusChanged::status>("status"),
               field<&GoalStatusChanged::ts>("ts")}),
          variant<GoalProgressAccounted>("goal_progress_accounted", "GoalProgressAccounted",
                                         {field<&GoalProgressAccounted::goal_id>("goal_id"),
                                          field<&GoalProgressAccounted::token_delta>("token_delta"),
                                          field<&GoalProgressAccounted::elapsed_seconds>("elapsed_seconds"),
                                          field<&GoalProgressAccounted::ts>("ts")}),
          variant<GoalCleared>("goal_cleared", "GoalCleared",
                               {field<&GoalCleared::goal_id>("goal_id"), field<&GoalCleared::ts>("ts")}),
          variant<GoalContinuationRequested>("goal_continuation_requested", "GoalContinuationRequested",
                                             {field<&GoalContinuationRequested::continuation_id>("continuation_id"),
                                              field<&GoalContinuationRequested::goal_id>("goal_id"),
                                              field<&GoalContinuationRequested::content>("content"),
                                              field<&GoalContinuationRequested::ts>("ts")}),
          variant<TurnSteerAccepted>("turn_steer_accepted", "TurnSteerAccepted",
                                     {field<&TurnSteerAccepted::steer_id>("steer_id"),
                                      field<&TurnSteerAccepted::expected_turn>("expected_turn"),
                                      field<&TurnSteerAccepted::content>("content"),
                                      field<&TurnSteerAccepted::ts>("ts")}),
          variant<TurnSteerApplied>("turn_steer_applied", "TurnSteerApplied",
                                    {field<&TurnSteerApplied::steer_id>("steer_id"),
                                     field<&TurnSteerApplied::consuming_turn>("consuming_turn"),
                                     field<&TurnSteerApplied::ts>("ts")}),
          variant<SideChatOpened>("side_chat_opened", "SideChatOpened",
                                  {field<&SideChatOpened::side_chat_id>("side_chat_id"),
                                   field<&SideChatOpened::parent_message_count>("parent_message_count"),
                                   field<&SideChatOpened::ts>("ts")}),
          variant<SideChatSelected>("side_chat_selected", "SideChatSelected",
                                    {field<&SideChatSelected::side_chat_id>("side_chat_id"),
                                     field<&SideChatSelected::selected>("selected"),
                                     field<&SideChatSelected::ts>("ts")}),
          variant<SideChatUserMessage>(
              "side_chat_user_message", "SideChatUserMessage",
              {field<&SideChatUserMessage::side_chat_id>("side_chat_id"),
               field<&SideChatUserMessage::message_id>("message_id"), field<&SideChatUserMessage::content>("content"),
               field<&SideChatUserMessage::ts>("ts")}),
          variant<SideChatAssistantMessage>(
              "side_chat_assistant_message", "SideChatAssistantMessage",
              {field<&SideChatAssistantMessage::side_chat_id>("side_chat_id"),
               field<&SideChatAssistantMessage::message_id>("message_id"),
               field<&SideChatAssistantMessage::content>("content"), field<&SideChatAssistantMessage::ts>("ts")}),
          variant<SideChatFailed>("side_chat_failed", "SideChatFailed",
                                  {field<&SideChatFailed::side_chat_id>("side_chat_id"),
                                   field<&SideChatFailed::message_id>("message_id"),
                                   field<&SideChatFailed::error>("error"), field<&SideChatFailed::ts>("ts")}),
          variant<SideChatClosed>("side_chat_closed", "SideChatClosed",
                                  {field<&SideChatClosed::side_chat_id>("side_chat_id"),
                                   field<&SideChatClosed::ts>("ts")}),
      },
      json::accept_index);
  return s;
}

// Returns views of string literals, so the result stays valid for the whole run. The switch has no
// default label, which lets a compiler warn when a new enumerator lacks a case.
std::string_view as_str(GoalStatus status) {
  switch (status) {
    case GoalStatus::Active:
      return "active";
    case GoalStatus::Paused:
      return "paused";
    case GoalStatus::Blocked:
      return "blocked";
    case GoalStatus::Complete:
      return "complete";
    case GoalStatus::BudgetLimited:
      return "budget_limited";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from 9. Without a
  // return here such a value would run off the end of the function, which is undefined behaviour.
  return "active";
}

// A value other than User comes out as "assistant", so a third role would need its own branch
// here.
std::string_view as_str(SideChatRole role) { return role == SideChatRole::User ? "user" : "assistant"; }

// Finds the tag by the variant's index instead of visiting the fact, so the cost is one array
// access.
std::string_view interaction_fact_tag(const InteractionFact& fact) {
  // Needs one entry per alternative, in variant order: a TurnSteerApplied fact has index 8 and so
  // picks "turn_steer_applied". Each entry must equal the tag given for that kind in the schema
  // above.
  static constexpr std::string_view kTags[] = {
      "goal_created",
      "goal_objective_updated",
      "goal_budget_updated",
      "goal_status_changed",
      "goal_progress_accounted",
      "goal_cleared",
      "goal_continuation_requested",
      "turn_steer_accepted",
      "turn_steer_applied",
      "side_chat_opened",
      "side_chat_selected",
      "side_chat_user_message",
      "side_chat_assistant_message",
      "side_chat_failed",
      "side_chat_closed",
  };
  // No range check is made, so the fact must hold a value and the table must be as long as the
  // variant's list; a valueless variant reports variant_npos, which lies outside it.
  return kTags[fact.index()];
}

}  // namespace mirvak::kernel::model
