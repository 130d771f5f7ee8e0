// Semantic memory: sealed, typed events about the work (goal, constraints, decisions, artifacts,
// verifications, failures, next actions, narrative) and the reducer that folds them with supersession.
#pragma once

#include "kernel/json/fwd.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace mirvak::kernel::model {

enum class SemanticSource : std::uint8_t { User, Kernel, Model, Tool, Provider, Auditor };
enum class SemanticAuthority : std::uint8_t { User, EventFact, ModelNarrative, UntrustedData, Auditor };
enum class ArtifactObservationKind : std::uint8_t { Inspected, Changed };

/// A reference to a sealed event.
struct SemanticEventRef {
  std::string event_id;
  std::string content_digest;
  friend bool operator==(const SemanticEventRef&, const SemanticEventRef&) = default;
};

struct UserGoal {
  std::string source_message_id;
  std::string text_digest;
  std::vector<std::string> supersedes;
  friend bool operator==(const UserGoal&, const UserGoal&) = default;
};
struct UserConstraint {
  std::string source_message_id;
  std::string text_digest;
  std::string scope;
  std::vector<std::string> supersedes;
  friend bool operator==(const UserConstraint&, const UserConstraint&) = default;
};
struct DecisionRecorded {
  std::string decision_id;
  std::string statement;
  std::vector<std::string> supersedes;
  friend bool operator==(const DecisionRecorded&, const DecisionRecorded&) = default;
};
struct ArtifactObserved {
  ArtifactObservationKind kind = ArtifactObservationKind::Inspected;
  std::string repository_id;
  std::string relative_path;
  std::optional<std::string> before_digest;
  std::optional<std::string> after_digest;
  std::string workspace_snapshot_digest;
  friend bool operator==(const ArtifactObserved&, const ArtifactObserved&) = default;
};
struct VerificationRecorded {
  std::string verification_id;
  std::vector<std::string> argv;
  std::string working_directory;
  std::int32_t exit_code = 0;
  std::string evidence_digest;
  friend bool operator==(const VerificationRecorded&, const VerificationRecorded&) = default;
};
struct FailureRecorded {
  std::string failure_id;
  std::string classification;
  std::string evidence_digest;
  bool resolved = false;
  std::vector<std::string> supersedes;
  friend bool operator==(const FailureRecorded&, const FailureRecorded&) = default;
};
struct NextActionRecorded {
  std::string action_id;
  std::string description;
  std::vector<std::string> supersedes;
  friend bool operator==(const NextActionRecorded&, const NextActionRecorded&) = default;
};
struct ModelNarrative {
  std::string content;
  std::vector<std::string> evidence_refs;
  friend bool operator==(const ModelNarrative&, const ModelNarrative&) = default;
};

/// Tagged by "event_type"; the alternatives are in declaration order (the index is the kind number).
using SemanticMemoryEventKind = std::variant<UserGoal, UserConstraint, DecisionRecorded, ArtifactObserved,
                                             VerificationRecorded, FailureRecorded, NextActionRecorded, ModelNarrative>;

/// The list of event ids a kind supersedes (empty for the kinds that cannot supersede).
[[nodiscard]] const std::vector<std::string>& supersedes_of(const SemanticMemoryEventKind& kind);

struct SemanticMemoryEvent {
  std::uint8_t schema_version = 1;
  std::string event_id;
  SemanticSource source = SemanticSource::User;
  SemanticAuthority authority = SemanticAuthority::User;
  SemanticMemoryEventKind kind;
  /// Empty until sealed.
  std::string content_digest;

  friend bool operator==(const SemanticMemoryEvent&, const SemanticMemoryEvent&) = default;

  /// Computes and stores the content digest, then validates. Returns the refusal text on failure.
  [[nodiscard]] static std::expected<void, std::string> seal(SemanticMemoryEvent& event);
  [[nodiscard]] static std::expected<void, std::string> validate_integrity(const SemanticMemoryEvent& event);
  [[nodiscard]] static SemanticEventRef reference(const SemanticMemoryEvent& event);
  /// For user goals and constraints only.
  [[nodiscard]] static std::optional<std::string> source_message_id(const SemanticMemoryEvent& event);
  [[nodiscard]] static std::optional<std::string> source_text_digest(const SemanticMemoryEvent& event);
  /// The digest the event should carry: its compact JSON with an empty digest, tagged.
  [[nodiscard]] static std::expected<std::string, std::string> compute_content_digest(const SemanticMemoryEvent& event);
};

struct SemanticSourceItem {
  SemanticEventRef reference;
  std::string source_message_id;
  std::string scope;
  friend bool operator==(const SemanticSourceItem&, const SemanticSourceItem&) = default;
};
struct SemanticTextItem {
  SemanticEventRef reference;
  std::string text;
  friend bool operator==(const SemanticTextItem&, const SemanticTextItem&) = default;
};

struct SemanticMemoryProjection {
  std::optional<SemanticSourceItem> goal;
  std::vector<SemanticSourceItem> constraints;
  std::vector<SemanticTextItem> decisions;
  std::vector<SemanticTextItem> inspected_paths;
  std::vector<SemanticTextItem> changed_paths;
  std::vector<SemanticTextItem> verifications;
  std::vector<SemanticTextItem> open_failures;
  std::vector<SemanticTextItem> next_actions;
  std::vector<SemanticEventRef> event_refs;
};

/// Folds accepted events. A plain value; its owner serialises access.
struct SemanticMemoryReducer {
  std::vector<std::string> order;
  std::map<std::string, SemanticMemoryEvent> events;
  std::set<std::string> superseded;

  /// Validates and takes the event; a refusal leaves the reducer unchanged.
  [[nodiscard]] std::expected<void, std::string> apply(const SemanticMemoryEvent& event);
  [[nodiscard]] bool contains_reference(const SemanticEventRef& reference) const;
  [[nodiscard]] SemanticMemoryProjection projection() const;
};

MIRVAK_JSON_DECLARE(SemanticSource);
MIRVAK_JSON_DECLARE(SemanticAuthority);
MIRVAK_JSON_DECLARE(ArtifactObservationKind);
MIRVAK_JSON_DECLARE(SemanticEventRef);
MIRVAK_JSON_DECLARE(SemanticMemoryEventKind);
MIRVAK_JSON_DECLARE(SemanticMemoryEvent);

}  // namespace mirvak::kernel::model
