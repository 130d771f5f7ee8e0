// Turning playwright_test's arguments into validated project paths: the working directory, the
// configuration, the test files, the adjacent bun:test set and the project-local executable.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/model/tool_args.hpp"
#include "kernel/model/tool_context.hpp"
#include "kernel/tools/pathutil.hpp"

namespace mirvak::kernel::tools::playwright {

/// What marks a file as a Playwright spec or a package as depending on Playwright.
inline constexpr std::string_view kPlaywrightMarker = "@playwright/test";
inline constexpr std::string_view kExecutableRelative = "node_modules/.bin/playwright";
inline constexpr std::uint64_t kMarkerFileLimit = 262'144;
inline constexpr std::size_t kExplicitAdjacentLimit = 64;
inline constexpr std::size_t kDiscoveryDepth = 6;
inline constexpr std::size_t kDiscoveryBudget = 64;

/// The bun:test files selected per project key, for the life of the tool object; only grows.
/// Thread safety: every member takes the internal mutex.
class AdjacentRegistry {
 public:
  /// Adds `files` (when any) to the entry of `key`, then gives a copy of that entry.
  [[nodiscard]] std::set<std::string> register_and_copy(const std::string& key, const std::set<std::string>& files);

 private:
  std::mutex mutex_;
  std::map<std::string, std::set<std::string>> entries_;
};

/// What resolution hands to the run.
struct PlaywrightProject {
  std::string workspace;
  std::string working_directory;
  std::optional<std::string> config;
  std::vector<std::string> test_files;
  std::set<std::string> adjacent_files;
  std::vector<std::string> playwright_files;
  /// Absent: the project has no local Playwright and the result is `not_configured`.
  std::optional<std::string> executable;
  std::string project_key;
  std::uint64_t timeout_secs = 120;
};

/// The first of playwright.config.{ts,js,mts,mjs,cts,cjs} in the working directory that is a regular
/// file, resolved like a named path in the context's workspace: a name that exists but resolves to
/// no place in the workspace (a link leading out of it) refuses with the resolver's error, and one
/// in a protected folder with the protected-asset message.
[[nodiscard]] ToolExpected<std::optional<std::string>> find_playwright_config(const model::ToolContext& context,
                                                                              std::string_view working_directory);

/// The final name, lower-cased, holds ".test." or ".spec." and ends in a script extension.
[[nodiscard]] bool is_test_file_name(std::string_view path);

/// A regular UTF-8 file of at most 256 KiB, under `root` and not in a skipped folder, whose text
/// holds `needle`. Never fails.
[[nodiscard]] bool project_file_contains(std::string_view root, std::string_view path, std::string_view needle);

/// Resolves the arguments (already decoded, time-out already checked) in the context's workspace.
/// Errors: those of `resolve_path` (also for a discovered configuration) and `acceptance::reject_protected_path`,
/// and, not executed, "playwright_test
/// working_directory must be a directory", "playwright_test config must be a file",
/// "playwright_test test_files must stay within working_directory".
[[nodiscard]] ToolExpected<PlaywrightProject> resolve_playwright_project(const model::ToolContext& context,
                                                                         const model::PlaywrightTestArgs& args,
                                                                         std::uint64_t timeout_secs,
                                                                         AdjacentRegistry& registry);

/// The result of a project without a local Playwright executable (not yet bounded).
[[nodiscard]] nlohmann::json not_configured_result(const PlaywrightProject& project);

}  // namespace mirvak::kernel::tools::playwright
