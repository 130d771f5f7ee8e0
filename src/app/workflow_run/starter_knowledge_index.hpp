// The project's starter-knowledge index ("knowledge/index.toml") read strictly, and the lock text a
// starter-only index pins, recomputed so that a rotated lock can be traced back to a checkpoint.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/error/error.hpp"

namespace mirvak::app::workflow_run {

inline constexpr std::string_view kStarterKnowledgeIndexPath = "knowledge/index.toml";

struct StarterKnowledgeRepositoryProjection {
  std::string id;
  std::string global_id;
  std::string authority;
  std::string reviewed_at;
  std::vector<std::string> global_capabilities;
  std::vector<std::string> produces_contracts;
  std::vector<std::string> consumes_contracts;
  friend bool operator==(const StarterKnowledgeRepositoryProjection&,
                         const StarterKnowledgeRepositoryProjection&) = default;
};

struct StarterKnowledgeAssetProjection {
  std::string id;
  std::string path;
  std::string kind;
  std::string authority;
  std::string status;
  std::string summary;
  std::string content_sha256;
  std::vector<std::string> tags;
  std::vector<std::string> depends_on;
  std::vector<std::string> binds;
  std::string origin;
  friend bool operator==(const StarterKnowledgeAssetProjection&, const StarterKnowledgeAssetProjection&) = default;
};

struct StarterKnowledgeIndexProjection {
  std::uint32_t schema_version = 0;
  StarterKnowledgeRepositoryProjection repository;
  std::vector<StarterKnowledgeAssetProjection> assets;
  friend bool operator==(const StarterKnowledgeIndexProjection&, const StarterKnowledgeIndexProjection&) = default;
};

/// Reads the index from its TOML text. Every key of the three tables is required and no other key
/// is accepted ("missing field `k`", "unknown field `k`, expected one of ..."); the error also names
/// the key path and the place in the text.
[[nodiscard]] std::expected<StarterKnowledgeIndexProjection, Error> read_starter_knowledge_index(
    std::string_view toml_text);

/// The asset's JSON object (all eleven keys).
[[nodiscard]] nlohmann::json starter_asset_value(const StarterKnowledgeAssetProjection& asset);

/// The lock text an index of schema 2, bound to its repository ("repository-binding") and holding only
/// "starter" and "fork" assets pins: {"schema_version": 1, "starter_asset_count": n,
/// "starter_assets_sha256": hex of the starter assets' compact sorted-key array}, two-space indented,
/// with a final line end. Nothing for any other index.
[[nodiscard]] std::optional<std::string> recomputed_starter_lock_text(const StarterKnowledgeIndexProjection& index);

}  // namespace mirvak::app::workflow_run
