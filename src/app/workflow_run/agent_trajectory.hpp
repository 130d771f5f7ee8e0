// The content-minimised record of one workflow run ("agent-trajectory.json"): per stage the listed
// keys of its journal facts and, per recorded model exchange, identifiers, digests and sizes only.
// Request and response bodies never enter it; they stay in the encrypted vault.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/error.hpp"

namespace mirvak::app::workflow_run {

inline constexpr std::string_view kTrajectoryKind = "mirvak_agent_trajectory";
inline constexpr std::string_view kTrajectoryFileName = "agent-trajectory.json";

/// `workspace`/".mirvak"/"runs"/{hex sha256(run id)}/"agent-trajectory.json".
[[nodiscard]] std::filesystem::path trajectory_path(const std::filesystem::path& workspace, std::string_view run_id);

struct TrajectoryExport {
  std::filesystem::path workspace;
  /// The program's home folder, where the model-exchange vault lives.
  std::filesystem::path home;
  std::string run_id;
  std::string workflow_id;
  std::string requirement_id;
  std::filesystem::path journal;
  /// The status of the closing fact the caller appends right after a successful export ("completed"):
  /// the trajectory says what the journal is about to say. None: the journal's own.
  std::optional<std::string> closing_status;
};

/// Writes the run's trajectory (replacing an earlier one) and returns its path, or the first failure's
/// text; nothing is written before every input was read. The folders on the way from the workspace are
/// made or opened without following a link: one that is a link fails with "create trajectory output:
/// {path} is a link".
[[nodiscard]] std::expected<std::filesystem::path, Error> export_workflow_trajectory(const TrajectoryExport& request);

/// What verification reports.
struct TrajectorySummary {
  std::string run_id;
  std::string workflow_id;
  std::size_t episodes = 0;
  /// "complete", "partial" or "unavailable".
  std::string raw_exchange_status;
  bool training_allowed = false;
};

/// Reads a trajectory file back and tests its identity and governance.
/// Failures: "read trajectory {path}: {cause}", "parse trajectory {path}: {reader text}",
/// "trajectory governance or schema is invalid".
[[nodiscard]] std::expected<TrajectorySummary, Error> verify_trajectory_file(const std::filesystem::path& path);

}  // namespace mirvak::app::workflow_run
