// The result documents a playwright_test run ends with when it is not a failure diagnosis: the
// missing browser spec, missing screenshot evidence, a failed repetition and the verified pass.
// Each is returned unbounded; the caller passes it through `bounded_json`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/tools/playwright/managed_process.hpp"
#include "kernel/tools/playwright/report.hpp"
#include "kernel/tools/playwright/run_folder.hpp"

namespace mirvak::kernel::tools::playwright {

inline constexpr std::string_view kScreenshotInstruction =
    "Enable success screenshots in the project Playwright configuration (preserve existing use settings and set "
    "screenshot to on) without weakening assertions, then call playwright_test again. Bash remains available "
    "for non-Playwright project work.";

/// What every result of one run shares.
struct RunFacts {
  std::string workspace;
  std::string working_directory;
  std::optional<std::string> config;
  std::shared_ptr<const RunFolder> folder;
  std::string program;
  std::vector<std::string> arguments;
  bool cache_hit = false;
  /// The adjacent-validation record, or null when none ran.
  nlohmann::json adjacent_validation;
};

/// One execution as the results see it.
struct ExecutionFacts {
  PlaywrightRunOutput output;
  std::optional<PlaywrightReportSummary> summary;
};

/// A passing adjacent validation and no project-authored browser spec.
[[nodiscard]] nlohmann::json browser_spec_result(const RunFacts& run, const std::string& first_adjacent_file);

/// A green first execution without PNG evidence; nothing retained.
[[nodiscard]] nlohmann::json first_screenshot_result(const RunFacts& run, const ExecutionFacts& first,
                                                     const std::vector<nlohmann::json>& artifacts);

/// Green once, then not green on the unchanged repetition.
[[nodiscard]] nlohmann::json repeatability_failure_result(const RunFacts& run, const ExecutionFacts& first,
                                                          const ExecutionFacts& second,
                                                          const std::vector<nlohmann::json>& artifacts,
                                                          const nlohmann::json& retention);

/// Green once, then the unchanged repetition stopped by what was left of the call's time-out: a
/// time-out, which says nothing of repeatability.
[[nodiscard]] nlohmann::json repetition_timeout_result(const RunFacts& run, const ExecutionFacts& first,
                                                       const ExecutionFacts& second,
                                                       const std::vector<nlohmann::json>& artifacts,
                                                       const nlohmann::json& retention, std::uint64_t timeout_secs);

/// Green twice, the repetition without PNG evidence.
[[nodiscard]] nlohmann::json second_screenshot_result(const RunFacts& run, const ExecutionFacts& second,
                                                      const std::vector<nlohmann::json>& artifacts,
                                                      const nlohmann::json& retention);

/// Green twice with screenshots both times.
[[nodiscard]] nlohmann::json passed_result(const RunFacts& run, const ExecutionFacts& first,
                                           const ExecutionFacts& second, const std::vector<nlohmann::json>& artifacts,
                                           const nlohmann::json& retention, const nlohmann::json& network);

}  // namespace mirvak::kernel::tools::playwright
