// The record of a failed Playwright run: every diagnostic gathered in a fixed order, written in
// full to "diagnostics.json" for audit, and the compact result naming one primary diagnostic.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/model/tool_context.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/playwright/managed_process.hpp"
#include "kernel/tools/playwright/report.hpp"
#include "kernel/tools/playwright/run_folder.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {

inline constexpr std::string_view kDiagnosticsFileName = "diagnostics.json";
inline constexpr std::size_t kResultArtifactLimit = 4;

struct FailureDiagnosticsInput {
  /// "preflight" or "execution".
  std::string phase;
  PlaywrightRunOutput output;
  std::optional<PlaywrightReportSummary> summary;
  std::string workspace;
  std::string working_directory;
  std::optional<std::string> config;
  /// The selected test files, for the test-discovery diagnostic.
  std::vector<std::string> test_files;
  std::shared_ptr<const RunFolder> run_folder;
  /// Artifacts older than a second before this are not this run's.
  std::chrono::system_clock::time_point reference_time;
  std::string program;
  std::vector<std::string> arguments;
  bool cache_hit = false;
};

/// The program followed by its arguments (invalid UTF-8 replaced).
[[nodiscard]] nlohmann::json argv(std::string_view program, const std::vector<std::string>& arguments);

/// {"passed","failed","skipped","flaky","duration_ms","process_duration_ms"}.
[[nodiscard]] nlohmann::json summary_document(const PlaywrightReportSummary& summary,
                                              std::uint64_t process_duration_ms);

/// "not_configured", "test_failed", "timed_out" or "configuration_error".
[[nodiscard]] std::string failure_status(std::string_view category, bool timed_out);

/// Gathers the diagnostics of a failed run, writes "diagnostics.json" in the run folder and gives
/// the bounded result text. Errors: `playwright_serialization_error` and those of `RunFolder::write`;
/// missing evidence only leaves values null or empty, and the probe never fails the call.
[[nodiscard]] boost::asio::awaitable<ToolExpected<std::string>> failure_diagnostics(FailureDiagnosticsInput in,
                                                                                    model::ToolContext context);

}  // namespace mirvak::kernel::tools::playwright::diagnostics
