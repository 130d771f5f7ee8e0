// Managed Playwright processes and their evidence files: the one routine every playwright_test
// process goes through, the process log, artifact records and the project fingerprint.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/model/tool_context.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/playwright/run_folder.hpp"

namespace mirvak::kernel::tools::playwright {

inline constexpr std::size_t kArtifactLimit = 20;
inline constexpr std::size_t kProcessLogChars = 1'000'000;
/// A process log mirvak wrote holds two streams of at most 1,000,000 characters each; a larger file is
/// not that log.
inline constexpr std::uint64_t kProcessLogFileLimit = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kFingerprintContentLimit = 4'194'304;

struct PlaywrightRunOutput {
  std::string stdout_bytes;
  std::string stderr_bytes;
  /// Absent after a signal or the time-out.
  std::optional<int> exit_code;
  bool timed_out = false;
  std::uint64_t duration_ms = 0;
};

/// "{session id}:playwright_test": the process scope of the tool's processes in a session.
[[nodiscard]] std::string playwright_process_owner(std::string_view session_id);

/// The environment changes of a managed Playwright child: the agent variables, "NO_COLOR"=1 and
/// the report path set; the capture variables, FORCE_COLOR and the other JSON-report names removed.
[[nodiscard]] std::vector<std::pair<std::string, std::optional<std::string>>> managed_playwright_env(
    std::string_view workspace, std::string_view session_id, std::string_view report_path);

/// Runs one Playwright process: confined as bash is while protection or capture is on (the
/// executable is the project's own), in the working directory with the managed environment, the
/// tool's process scope cleaned before and after. A non-zero exit, a signal or the time-out is
/// reported, not an error. Errors: those of the confinement and `Error::tool` with the runner's text
/// when it could not run the process.
[[nodiscard]] boost::asio::awaitable<ToolExpected<PlaywrightRunOutput>> run_managed_playwright_process(
    std::string program, std::vector<std::string> args, std::string working_directory, std::string report_path,
    std::uint64_t timeout_secs, model::ToolContext context);

/// Writes "[stdout]\n{}\n[stderr]\n{}\n", each stream cut to 1,000,000 characters, atomically as
/// `name` in the run folder.
[[nodiscard]] ToolExpected<void> persist_process_log(const RunFolder& folder, const std::string& name,
                                                     std::string_view stdout_bytes, std::string_view stderr_text);

/// Records of the first 20 attachment paths that are bounded files inside the workspace.
[[nodiscard]] std::vector<nlohmann::json> artifacts_from_attachments(std::string_view workspace,
                                                                     std::string_view working_directory,
                                                                     const std::set<std::string>& attachment_paths);

/// The first record of kind "png", or nothing.
[[nodiscard]] std::vector<nlohmann::json> select_png_artifacts(const std::vector<nlohmann::json>& artifacts);

/// At most 20 records: the attachments, then screenshots, videos and traces written in the
/// working directory from a second before `reference` on.
[[nodiscard]] std::vector<nlohmann::json> collect_artifacts(std::string_view workspace,
                                                            std::string_view working_directory,
                                                            std::chrono::system_clock::time_point reference,
                                                            const std::set<std::string>& attachment_paths);

/// Lower-case hex SHA-256 over the project's files (names, sizes, times and contents up to 4 MiB),
/// leaving out dependency, build and result folders.
[[nodiscard]] std::string project_fingerprint(std::string_view working_directory);

}  // namespace mirvak::kernel::tools::playwright
