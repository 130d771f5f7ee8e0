// Reading what a Playwright execution left behind: the JSON report, or the process output when
// the report is missing, into one small bounded summary; plus the text and path helpers every
// playwright_test diagnostic uses.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/tools/playwright/run_folder.hpp"
#include "kernel/util/fd.hpp"

namespace mirvak::kernel::tools::playwright {

inline constexpr std::size_t kSummaryTitleLimit = 20;
inline constexpr std::size_t kSummarySpecFileLimit = 20;
inline constexpr std::uint64_t kContainedFileLimit = 16'777'216;
inline constexpr std::uint64_t kPageContextFileLimit = 1'048'576;
/// Playwright's reports are written whole; a file claiming more than this is not read.
inline constexpr std::uint64_t kReportFileLimit = 256ull * 1024 * 1024;
inline constexpr std::string_view kStopEarlyNotice = "Testing stopped early after 1 maximum allowed failures.";

struct PlaywrightReportSummary {
  std::vector<std::string> tests;
  std::vector<std::string> spec_files;
  /// At most one entry.
  std::vector<nlohmann::json> failures;
  std::optional<std::string> root_dir;
  std::uint64_t passed = 0;
  std::uint64_t unexpected = 0;
  std::uint64_t skipped = 0;
  std::uint64_t flaky = 0;
  std::uint64_t duration_ms = 0;
  std::set<std::string> attachment_paths;
};

/// Removes ANSI CSI escape sequences.
[[nodiscard]] std::string strip_ansi(std::string_view text);

/// The text of a Playwright error value: its "message", else its "stack", else the value itself
/// when a string, else "Playwright failed"; cut to 1200 characters.
[[nodiscard]] std::string diagnostic_text(const nlohmann::json& value);

/// `path` relative to `base` when it lies inside it (both canonicalised where possible), else the
/// whole path; "\" shown as "/".
[[nodiscard]] std::string relative_display(std::string_view base, std::string_view path);

/// The regular file of at most `limit` bytes that `path` (absolute, or from the workspace) names
/// inside the workspace `root`, opened once for reading from the workspace's folder without following
/// a link anywhere on the way; invalid when it lies elsewhere, meets a link, is no regular file, is
/// larger, or is protected: below a protected folder, or one of its files under another name. Reports
/// and traces are written by project code and may name anything; what they name is read only this way.
[[nodiscard]] util::Fd open_contained_file(std::string_view root, std::string_view path, std::uint64_t limit);

/// The bytes of `open_contained_file`, read from the descriptor it opened (cut at `limit` should
/// the file grow meanwhile); none when it is invalid or cannot be read.
[[nodiscard]] std::optional<std::string> read_contained_file(std::string_view root, std::string_view path,
                                                             std::uint64_t limit);

/// True when `open_contained_file` opens the file with a limit of 16 MiB.
[[nodiscard]] bool is_contained_bounded_file(std::string_view root, std::string_view path);

/// The UTF-8 text (cut to 1200 characters) of a regular file of at most 1 MiB inside `root`;
/// a relative `path` is taken from `base`.
[[nodiscard]] std::optional<std::string> read_bounded_text(std::string_view root, std::string_view base,
                                                           std::string_view path);

/// The report `name` of the run folder (a regular file with one link) parsed as JSON, else the
/// standard output parsed as JSON, else nothing.
[[nodiscard]] std::optional<nlohmann::json> read_report_json(const RunFolder& folder, const std::string& name,
                                                             std::string_view stdout_bytes);

/// The summary of a JSON report; never fails (a non-object report gives an empty summary).
[[nodiscard]] PlaywrightReportSummary summarize_report(const nlohmann::json& report, std::string_view workspace,
                                                       std::string_view working_directory);

/// A one-failure summary read from the process output when the report is missing; nothing unless
/// the output mentions a test timeout, a locator or an expectation.
[[nodiscard]] std::optional<PlaywrightReportSummary> partial_output_summary(std::string_view output,
                                                                            std::string_view workspace,
                                                                            std::string_view working_directory);

/// "{relative path}:{line}:{column}" of the first output line naming a file under the workspace
/// (else the working directory) with a line and a column.
[[nodiscard]] std::optional<std::string> web_server_source_location(std::string_view text, std::string_view workspace,
                                                                    std::string_view working_directory);

}  // namespace mirvak::kernel::tools::playwright
