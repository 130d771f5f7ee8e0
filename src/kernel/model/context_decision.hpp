// How a context strategy packed one model request; travels inside the "context_budget_updated"
// event into the sealed event log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/json/fwd.hpp"
#include "kernel/model/context_checkpoint.hpp"
#include "kernel/model/shared_texts.hpp"

namespace mirvak::kernel::model {

/// Written with its 33 keys in this order; `external_interaction_id`, `fold_epoch` and
/// `pressure_boundary_id` as null when absent, the last two left out when absent.
struct ContextDecision {
  std::string request_id;
  std::string estimator_id;
  std::string estimator_digest;
  std::optional<std::string> external_interaction_id;
  std::uint32_t external_interaction_index = 0;
  std::optional<std::string> fold_epoch;
  bool fold_applied = false;
  SharedTexts folded_interaction_ids;
  SharedTexts fold_dropped_unit_ids;
  std::uint32_t post_turn_fold_tokens = 0;
  std::uint32_t pre_pressure_tokens = 0;
  std::optional<std::string> pressure_boundary_id;
  bool pressure_applied = false;
  bool pressure_checkpoint_required = false;
  SharedTexts pressure_dropped_unit_ids;
  SharedTexts recovery_dropped_unit_ids;  // empty when absent
  SharedTexts grounded_anchor_unit_ids;   // empty when absent
  bool emergency_fit = false;
  bool turn_start_target_met = false;
  bool pressure_low_target_met = false;
  std::uint32_t request_overhead_tokens = 0;
  std::uint32_t output_reserve_tokens = 0;  // 0 when absent
  std::uint32_t full_input_tokens = 0;
  std::uint32_t full_input_hard_tokens = 0;
  std::uint32_t full_input_headroom_tokens = 0;
  std::string projection_digest;
  bool history_complete = false;
  std::uint32_t context_history_message_count = 0;
  std::uint32_t context_epoch = 0;         // 0 when absent
  std::string epoch_prefix_digest;         // empty when absent
  bool epoch_checkpoint_required = false;  // false when absent
  std::optional<std::uint32_t> epoch_replacement_target_tokens;
  std::optional<model::ContextCheckpoint> context_checkpoint;

  bool operator==(const ContextDecision&) const = default;
};

MIRVAK_JSON_DECLARE(ContextDecision);

}  // namespace mirvak::kernel::model
