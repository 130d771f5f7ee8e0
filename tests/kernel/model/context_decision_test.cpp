// The context decision record: its 31 or 33 keys, nulls and reading defaults.
#include "kernel/model/context_decision.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kernel/json/json.hpp"
#include "kernel/json/value_tree.hpp"

namespace mirvak::kernel::model {
namespace {

using ::testing::HasSubstr;

model::ContextDecision minimal() {
  model::ContextDecision d;
  d.request_id = "req-7";
  d.estimator_id = "success-40k-estimator-v1";
  d.estimator_digest = "e";
  d.external_interaction_index = 3;
  d.folded_interaction_ids = {"i1", "i2"};
  d.post_turn_fold_tokens = 10;
  d.pre_pressure_tokens = 20;
  d.request_overhead_tokens = 30;
  d.full_input_tokens = 40;
  d.full_input_hard_tokens = 50;
  d.full_input_headroom_tokens = 60;
  d.projection_digest = "p";
  d.history_complete = true;
  d.context_history_message_count = 12;
  return d;
}

constexpr const char* kMinimalJson =
    R"({"request_id":"req-7","estimator_id":"success-40k-estimator-v1","estimator_digest":"e",)"
    R"("external_interaction_id":null,"external_interaction_index":3,"fold_epoch":null,"fold_applied":false,)"
    R"("folded_interaction_ids":["i1","i2"],"fold_dropped_unit_ids":[],"post_turn_fold_tokens":10,)"
    R"("pre_pressure_tokens":20,"pressure_boundary_id":null,"pressure_applied":false,)"
    R"("pressure_checkpoint_required":false,"pressure_dropped_unit_ids":[],"recovery_dropped_unit_ids":[],)"
    R"("grounded_anchor_unit_ids":[],"emergency_fit":false,"turn_start_target_met":false,)"
    R"("pressure_low_target_met":false,"request_overhead_tokens":30,"output_reserve_tokens":0,)"
    R"("full_input_tokens":40,"full_input_hard_tokens":50,"full_input_headroom_tokens":60,)"
    R"("projection_digest":"p","history_complete":true,"context_history_message_count":12,)"
    R"("context_epoch":0,"epoch_prefix_digest":"","epoch_checkpoint_required":false})";

std::size_t top_level_keys(const std::string& text) {
  auto tree = json::parse_value(text);
  EXPECT_TRUE(tree);
  return tree ? tree->size() : 0;
}

TEST(ContextDecision, ExactFormWithThirtyOneKeys) {
  const auto text = json::to_json(minimal());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kMinimalJson);
  EXPECT_EQ(top_level_keys(*text), 31u);
  const auto back = json::from_json<model::ContextDecision>(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, minimal());
}

TEST(ContextDecision, OptionalsPresentGiveThirtyThreeKeys) {
  model::ContextDecision d = minimal();
  d.external_interaction_id = "x-1";
  d.fold_epoch = "f";
  d.pressure_boundary_id = "b";
  d.epoch_replacement_target_tokens = 900;
  d.context_checkpoint = model::ContextCheckpoint{};
  d.context_checkpoint->checkpoint_id = "c";
  const auto text = json::to_json(d);
  ASSERT_TRUE(text);
  EXPECT_EQ(top_level_keys(*text), 33u);
  EXPECT_THAT(*text, HasSubstr(R"("external_interaction_id":"x-1",)"));
  EXPECT_THAT(
      *text,
      HasSubstr(R"("epoch_checkpoint_required":false,"epoch_replacement_target_tokens":900,"context_checkpoint":{)"));
  const auto back = json::from_json<model::ContextDecision>(*text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, d);
}

TEST(ContextDecision, ReadingDefaultsAndRefusals) {
  // Without the defaulted keys and with the nullable ones missing.
  const std::string sparse =
      R"({"request_id":"r","estimator_id":"e","estimator_digest":"d","external_interaction_index":0,)"
      R"("fold_applied":true,"folded_interaction_ids":[],"fold_dropped_unit_ids":["u"],"post_turn_fold_tokens":0,)"
      R"("pre_pressure_tokens":0,"pressure_applied":false,"pressure_checkpoint_required":false,)"
      R"("pressure_dropped_unit_ids":[],"emergency_fit":false,"turn_start_target_met":true,)"
      R"("pressure_low_target_met":true,"request_overhead_tokens":1,"full_input_tokens":2,)"
      R"("full_input_hard_tokens":3,"full_input_headroom_tokens":4,"projection_digest":"p",)"
      R"("history_complete":false,"context_history_message_count":5,"unknown_key":[1],"fold_epoch":null})";
  const auto read = json::from_json<model::ContextDecision>(sparse);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->external_interaction_id);
  EXPECT_FALSE(read->fold_epoch);
  EXPECT_TRUE(read->recovery_dropped_unit_ids.empty());
  EXPECT_TRUE(read->grounded_anchor_unit_ids.empty());
  EXPECT_EQ(read->output_reserve_tokens, 0u);
  EXPECT_EQ(read->context_epoch, 0u);
  EXPECT_EQ(read->epoch_prefix_digest, "");
  EXPECT_FALSE(read->epoch_checkpoint_required);
  EXPECT_FALSE(read->context_checkpoint);

  std::string missing = kMinimalJson;
  missing.replace(missing.find(R"("projection_digest":"p",)"), std::string(R"("projection_digest":"p",)").size(), "");
  const auto no_digest = json::from_json<model::ContextDecision>(missing);
  ASSERT_FALSE(no_digest);
  EXPECT_THAT(no_digest.error().message, HasSubstr("missing field `projection_digest`"));

  std::string twice = kMinimalJson;
  twice.insert(1, R"("request_id":"again",)");
  const auto dup = json::from_json<model::ContextDecision>(twice);
  ASSERT_FALSE(dup);
  EXPECT_THAT(dup.error().message, HasSubstr("duplicate field `request_id`"));

  std::string wide = kMinimalJson;
  wide.replace(wide.find(R"("full_input_tokens":40)"), std::string(R"("full_input_tokens":40)").size(),
               R"("full_input_tokens":4294967296)");
  EXPECT_FALSE(json::from_json<model::ContextDecision>(wide));
}

}  // namespace
}  // namespace mirvak::kernel::model
