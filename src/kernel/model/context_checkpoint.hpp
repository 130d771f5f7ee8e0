// Context checkpoints: the sealed record that replaces older messages of a conversation, its
// semantic state with normalisation, and the record of a message content stored as a blob.
#pragma once

#include "kernel/json/fwd.hpp"
#include "kernel/model/semantic_memory.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirvak::kernel::model {

/// The content of a user or tool message stored as a blob, with the projection that stands in its place.
struct ContextBlobRef {
  std::uint8_t schema_version = 1;
  std::string event_id;
  std::string source_txn_id;
  std::string source_role;
  std::string blob_sha256;
  std::uint64_t blob_bytes = 0;
  std::string media_type;
  std::string projection_sha256;
  std::uint64_t prefix_bytes = 0;
  std::uint64_t suffix_bytes = 0;
  std::uint64_t omitted_bytes = 0;

  friend bool operator==(const ContextBlobRef&, const ContextBlobRef&) = default;

  [[nodiscard]] static std::expected<void, std::string> validate_integrity(const ContextBlobRef& reference);
};

struct ContextSemanticState {
  std::uint8_t schema_version = 1;
  std::string goal;
  std::vector<std::string> current_progress;
  std::vector<std::string> key_decisions;
  std::vector<std::string> user_constraints;
  std::vector<std::string> inspected_or_changed_paths;
  std::vector<std::string> verification_state;
  std::vector<std::string> open_failures;
  std::vector<std::string> next_actions;
  std::vector<std::string> critical_refs;

  friend bool operator==(const ContextSemanticState&, const ContextSemanticState&) = default;

  /// Trims the goal and every fact and drops later duplicates; returns the normalised state.
  [[nodiscard]] static std::expected<ContextSemanticState, std::string> validate_and_normalize(
      ContextSemanticState state);
};

struct ContextCheckpoint {
  std::uint8_t schema_version = 2;
  std::string strategy_digest;
  std::string capability_snapshot_digest;
  std::string projection_input_digest;
  std::string checkpoint_id;
  std::string checkpoint_txn_id;
  std::uint32_t epoch = 0;
  std::string source_message_id;
  std::vector<std::string> replacement_message_ids;
  std::optional<std::string> goal_message_id;
  std::vector<std::string> progress_task_ids;
  std::vector<std::string> key_decision_refs;
  std::vector<std::string> user_constraint_message_ids;
  std::vector<std::string> inspected_paths;
  std::vector<std::string> changed_paths;
  std::vector<std::string> verification_refs;
  std::vector<std::string> open_failure_refs;
  std::vector<std::string> next_actions;
  std::vector<std::string> critical_refs;
  std::vector<ContextBlobRef> content_blob_refs;
  std::vector<SemanticEventRef> semantic_event_refs;
  std::optional<ContextSemanticState> semantic_state;

  friend bool operator==(const ContextCheckpoint&, const ContextCheckpoint&) = default;

  /// Checks limits, the nested records, the encoded size and the two stored identity digests.
  [[nodiscard]] static std::expected<void, std::string> validate_integrity(const ContextCheckpoint& checkpoint);
  /// Stores both identity digests, then validates. On an identity failure the checkpoint is unchanged.
  [[nodiscard]] static std::expected<void, std::string> seal(ContextCheckpoint& checkpoint);
};

MIRVAK_JSON_DECLARE(ContextBlobRef);
MIRVAK_JSON_DECLARE(ContextSemanticState);
MIRVAK_JSON_DECLARE(ContextCheckpoint);

/// (identity digest, transaction digest) of a checkpoint, both ids blanked before hashing.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string> checkpoint_identity(
    const ContextCheckpoint& checkpoint);

}  // namespace mirvak::kernel::model
