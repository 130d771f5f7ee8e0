// Schema definitions of the sample records.
#include "sample_records.hpp"

#include "kernel/json/record.hpp"
#include "kernel/json/uuid_field.hpp"
#include "kernel/json/value_tree.hpp"

namespace mirvak::kernel::json::samples {

// Builds the schemas through which the JSON tests read and write the sample types. Each definition
// makes a static schema on its first call and reuses it later, so it is built once and a bad
// declaration shows at first use. Order in these lists is behaviour: fields are written and read
// positionally in it, and enumeration names and variant indexes count by it. Schemas meet through
// member types, as Message holds Call and Call holds CallFunction, and Entry brings records,
// tagged unions and untagged unions together through Payload.
MIRVAK_JSON_DECLARE(CallFunction) {
  static const auto s = record<CallFunction>("CallFunction", {
                                                                 field<&CallFunction::name>("name"),
                                                                 field<&CallFunction::arguments>("arguments"),
                                                             });
  return s;
}

MIRVAK_JSON_DECLARE(Call) {
  // None of these fields has a flag or an optional member, so a missing key fails the call and
  // with it the message that contains it.
  static const auto s = record<Call>("Call", {
                                                 field<&Call::id>("id"),
                                                 field<&Call::type>("type"),
                                                 field<&Call::function>("function"),
                                             });
  return s;
}

MIRVAK_JSON_DECLARE(Message) {
  // Only `role` is required, which is what lets Payload tell a message from its other
  // alternatives. Inserting a field shifts the positional form, where `["user","hi"]` fills role
  // and content.
  static const auto s = record<Message>("Message", {
                                                       field<&Message::role>("role"),
                                                       field<&Message::content>("content"),
                                                       field<&Message::reasoning_content>("reasoning_content"),
                                                       field<&Message::tool_call_id>("tool_call_id"),
                                                       field<&Message::name>("name"),
                                                       field<&Message::tool_calls>("tool_calls"),
                                                   });
  return s;
}

MIRVAK_JSON_DECLARE(Counters) {
  // Shows one policy per field: `turns` is required, `dropped` may be missing but is always
  // written, `rejections` is written only when non-zero, and `last_status` is written as null when
  // absent.
  static const auto s = record<Counters>("Counters", {
                                                         field<&Counters::turns>("turns"),
                                                         field<&Counters::dropped>("dropped", defaulted),
                                                         field<&Counters::rejections>("rejections", omit_empty),
                                                         field<&Counters::last_status>("last_status", null_when_absent),
                                                     });
  return s;
}

MIRVAK_JSON_DECLARE(EditArgs) {
  // The defaults come from the member initializers, so a missing `maxConcurrency` gives 1, not 0.
  // With deny_unknown_fields a misspelled key is an error instead of a silently kept default.
  static const auto s = record<EditArgs>("EditArgs",
                                         {
                                             field<&EditArgs::path>("path"),
                                             field<&EditArgs::old_text>("old_text"),
                                             field<&EditArgs::append>("append", defaulted),
                                             field<&EditArgs::offset>("offset"),
                                             field<&EditArgs::max_concurrency>("maxConcurrency", defaulted),
                                         },
                                         deny_unknown_fields);
  return s;
}

MIRVAK_JSON_DECLARE(WriteArgs) {
  // field_with replaces the reader for this one member, so content may arrive as an object or
  // number and still end as a string.
  static const auto s =
      record<WriteArgs>("WriteArgs", {
                                         field<&WriteArgs::path>("path"),
                                         field_with<&WriteArgs::content, &read_text_or_json>("content"),
                                     });
  return s;
}

MIRVAK_JSON_DECLARE(Outcome) {
  // Names are paired with enumerators by position alone, so this list must keep the order and
  // length of the enum. Without accept_index the number 1 is refused.
  static const auto s = enumeration<Outcome>("Outcome", {"Ok", "RetryAfter", "Exhausted"});
  return s;
}

MIRVAK_JSON_DECLARE(GoalStatus) {
  // accept_index also lets the position stand for the name: 4 reads as kBudgetLimited. Reordering
  // would change the meaning of numbers already written, while the writer uses names.
  static const auto s = enumeration<GoalStatus>(
      "GoalStatus", {"active", "paused", "blocked", "complete", "budget_limited"}, accept_index);
  return s;
}

MIRVAK_JSON_DECLARE(Meta) {
  // Variants follow the order of the std::variant. Each field list is also the positional order
  // after the tag, so `ts` comes first for session_start and last for the others that have it. The
  // last argument of epoch_committed is an alias that is read but not written; the empty braces
  // before it stand where ArtifactSelector passes its flags.
  static const auto s =
      tagged_union<Meta>("Meta", "type",
                         {
                             variant<SessionStart>("session_start", "SessionStart",
                                                   {
                                                       field<&SessionStart::ts>("ts"),
                                                       field<&SessionStart::workspace>("workspace"),
                                                   }),
                             variant<TurnEnd>("turn_end", "TurnEnd",
                                              {
                                                  field<&TurnEnd::turn>("turn"),
                                                  field<&TurnEnd::external_id>("external_id", null_when_absent),
                                                  field<&TurnEnd::ts>("ts"),
                                              }),
                             variant<EpochCommitted>("epoch_committed", "EpochCommitted",
                                                     {
                                                         field<&EpochCommitted::epoch>("epoch"),
                                                         field<&EpochCommitted::ts>("ts"),
                                                     },
                                                     {}, {"context_epoch_checkpoint"}),
                             variant<Stopped>("stopped", "Stopped", {}),
                         });
  return s;
}

MIRVAK_JSON_DECLARE(GoalCleared) {
  // Declared as a record of its own so that Fact can reuse it without repeating the fields.
  static const auto s = record<GoalCleared>("GoalCleared", {
                                                               field<&GoalCleared::goal_id>("goal_id"),
                                                               field<&GoalCleared::ts>("ts"),
                                                           });
  return s;
}

MIRVAK_JSON_DECLARE(Fact) {
  // goal_cleared gives no field list and takes the declared GoalCleared record, whose name then
  // appears in errors. With accept_index the tag may be a position: 0 is goal_cleared and 1 is
  // goal_status_changed.
  static const auto s =
      tagged_union<Fact>("Fact", "type",
                         {
                             variant<GoalCleared>("goal_cleared", "GoalCleared"),
                             variant<GoalStatusChanged>("goal_status_changed", "GoalStatusChanged",
                                                        {
                                                            field<&GoalStatusChanged::goal_id>("goal_id"),
                                                            field<&GoalStatusChanged::status>("status"),
                                                            field<&GoalStatusChanged::ts>("ts"),
                                                        }),
                         },
                         accept_index);
  return s;
}

MIRVAK_JSON_DECLARE(ArtifactSelector) {
  // The union type and its single variant are the same struct, so no std::variant is involved and
  // the tag is checked on reading and added on writing without being stored. Unknown keys are
  // refused, but `kind` itself does not count as one.
  static const auto s = tagged_union<ArtifactSelector>(
      "ArtifactSelector", "kind",
      {
          variant<ArtifactSelector>("artifact", "Artifact", {field<&ArtifactSelector::path>("path")},
                                    deny_unknown_fields),
      });
  return s;
}

MIRVAK_JSON_DECLARE(RetryAttempted) {
  // `attempt` and `outcome` are required, and that is what makes a StreamPartial object fail here
  // and move on to the next Audit alternative.
  static const auto s = record<RetryAttempted>("RetryAttempted", {
                                                                     field<&RetryAttempted::turn>("turn"),
                                                                     field<&RetryAttempted::attempt>("attempt"),
                                                                     field<&RetryAttempted::outcome>("outcome"),
                                                                 });
  return s;
}

MIRVAK_JSON_DECLARE(StreamPartial) {
  static const auto s = record<StreamPartial>("StreamPartial", {
                                                                   field<&StreamPartial::turn>("turn"),
                                                                   field<&StreamPartial::byte_count>("byte_count"),
                                                               });
  return s;
}

MIRVAK_JSON_DECLARE(Audit) {
  // There is no list here: the alternatives and their try order come from the std::variant itself.
  static const auto s = untagged_union<Audit>("Audit");
  return s;
}

MIRVAK_JSON_DECLARE(Payload) {
  // The first alternative that reads wins, so order matters where shapes overlap. Meta and Fact
  // share the tag key `type` and are told apart by their tag names; a name added to both would go
  // to Meta.
  static const auto s = untagged_union<Payload>("Payload");
  return s;
}

MIRVAK_JSON_DECLARE(Entry) {
  // parent_txn is a string member, so uuid_field is needed to check and normalize it; a plain
  // field would accept any text. When absent it is left out, whereas stats_delta is written as
  // null.
  static const auto s = record<Entry>("Entry", {
                                                   field<&Entry::txn_id>("txn_id"),
                                                   uuid_field<&Entry::parent_txn>("parent_txn"),
                                                   field<&Entry::stats_delta>("stats_delta", null_when_absent),
                                                   field<&Entry::payload>("payload"),
                                               });
  return s;
}

}  // namespace mirvak::kernel::json::samples
