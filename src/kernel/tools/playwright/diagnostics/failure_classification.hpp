// Naming a failed Playwright run: its category word, the fallback message, the test-discovery
// diagnostic of an empty selection and the messages of a failed managed validation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/tools/playwright/report.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {

/// One of "browser_missing", "port_in_use", "test_failed", "port_mismatch", "web_server_timeout",
/// "web_server_error", "no_tests", "tool_timeout", "invalid_configuration".
[[nodiscard]] std::string failure_category(bool timed_out, std::string_view output,
                                           const std::optional<PlaywrightReportSummary>& summary,
                                           const std::vector<std::string>& configured_urls,
                                           const std::vector<std::string>& observed_urls);

/// The first failure's message, else the time-out text, else the first non-blank output line,
/// else a fixed text; cut to 1200 characters.
[[nodiscard]] std::string primary_message(std::string_view output,
                                          const std::optional<PlaywrightReportSummary>& summary, bool timed_out);

/// For the category "no_tests" only: the Bun unit test that Playwright selected, the discovery
/// failure, or the empty selection, as a primary diagnostic record.
[[nodiscard]] std::optional<nlohmann::json> test_discovery_diagnostic(
    std::string_view category, std::string_view message, std::string_view workspace, std::string_view working_directory,
    const std::optional<std::string>& config, const std::vector<std::string>& test_files,
    const std::optional<PlaywrightReportSummary>& summary);

/// "Cannot find the project module {}." for a relative module the validation output could not
/// load, when that module lies inside the working directory.
[[nodiscard]] std::optional<std::string> managed_validation_missing_module(std::string_view output,
                                                                           std::string_view validation_file,
                                                                           std::string_view workspace,
                                                                           std::string_view working_directory);

/// The web-server source location of the output, else the first "path:line:column" word naming a
/// regular file inside the working directory.
[[nodiscard]] std::optional<std::string> managed_validation_source_location(std::string_view output,
                                                                            std::string_view workspace,
                                                                            std::string_view working_directory);

}  // namespace mirvak::kernel::tools::playwright::diagnostics
