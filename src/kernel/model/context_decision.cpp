// JSON form of the context decision.
#include "kernel/model/context_decision.hpp"

#include "kernel/json/record.hpp"

namespace mirvak::kernel::model {

// Describes the decision's JSON keys and what a missing value means for each. A field without a
// marker has to be present when read, unless its type is optional. A defaulted field falls back to
// its empty, zero or false value, so text without output_reserve_tokens reads as 0. The
// null_when_absent marker concerns writing: a decision with no fold_epoch still carries that key,
// with null as its value. A new field needs the same choice, because logged events that lack a new
// required key could no longer be read.
MIRVAK_JSON_DECLARE(ContextDecision) {
  using D = ContextDecision;
  using json::defaulted;
  using json::field;
  using json::null_when_absent;
  // The schema is built on the first call and shared by later ones. Key names are part of the
  // stored event text, so renaming one makes existing events miss a required key or silently lose
  // a defaulted value. The nested context_checkpoint is described by its own schema; comparing its
  // digests is a separate step, done by ContextCheckpoint::validate_integrity().
  static const auto schema = json::record<D>(
      "ContextDecision", {
                             field<&D::request_id>("request_id"),
                             field<&D::estimator_id>("estimator_id"),
                             field<&D::estimator_digest>("estimator_digest"),
                             field<&D::external_interaction_id>("external_interaction_id", null_when_absent),
                             field<&D::external_interaction_index>("external_interaction_index"),
                             field<&D::fold_epoch>("fold_epoch", null_when_absent),
                             field<&D::fold_applied>("fold_applied"),
                             field<&D::folded_interaction_ids>("folded_interaction_ids"),
                             field<&D::fold_dropped_unit_ids>("fold_dropped_unit_ids"),
                             field<&D::post_turn_fold_tokens>("post_turn_fold_tokens"),
                             field<&D::pre_pressure_tokens>("pre_pressure_tokens"),
                             field<&D::pressure_boundary_id>("pressure_boundary_id", null_when_absent),
                             field<&D::pressure_applied>("pressure_applied"),
                             field<&D::pressure_checkpoint_required>("pressure_checkpoint_required"),
                             field<&D::pressure_dropped_unit_ids>("pressure_dropped_unit_ids"),
                             field<&D::recovery_dropped_unit_ids>("recovery_dropped_unit_ids", defaulted),
                             field<&D::grounded_anchor_unit_ids>("grounded_anchor_unit_ids", defaulted),
                             field<&D::emergency_fit>("emergency_fit"),
                             field<&D::turn_start_target_met>("turn_start_target_met"),
                             field<&D::pressure_low_target_met>("pressure_low_target_met"),
                             field<&D::request_overhead_tokens>("request_overhead_tokens"),
                             field<&D::output_reserve_tokens>("output_reserve_tokens", defaulted),
                             field<&D::full_input_tokens>("full_input_tokens"),
                             field<&D::full_input_hard_tokens>("full_input_hard_tokens"),
                             field<&D::full_input_headroom_tokens>("full_input_headroom_tokens"),
                             field<&D::projection_digest>("projection_digest"),
                             field<&D::history_complete>("history_complete"),
                             field<&D::context_history_message_count>("context_history_message_count"),
                             field<&D::context_epoch>("context_epoch", defaulted),
                             field<&D::epoch_prefix_digest>("epoch_prefix_digest", defaulted),
                             field<&D::epoch_checkpoint_required>("epoch_checkpoint_required", defaulted),
                             field<&D::epoch_replacement_target_tokens>("epoch_replacement_target_tokens"),
                             field<&D::context_checkpoint>("context_checkpoint"),
                         });
  return schema;
}

}  // namespace mirvak::kernel::model
