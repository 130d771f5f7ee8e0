// The playwright_test run: under one lock per tool object, adjacent validation, the listing
// preflight, a first execution, evidence retention and one unchanged repetition, with the two
// memories that spare work (preflights that succeeded, failures of an unchanged project).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/async/semaphore.hpp"
#include "kernel/model/tool.hpp"
#include "kernel/model/tool_args.hpp"
#include "kernel/tools/playwright/resolution.hpp"

namespace mirvak::kernel::tools::playwright {

inline constexpr std::uint64_t kPreflightTimeoutSecs = 60;
inline constexpr std::string_view kRunFolderParent = ".mirvak/playwright-runs";

/// What one tool object remembers across its calls; never written to disk.
///
/// Thread safety: the run lock serialises the runs; each memory takes its own mutex, held only
/// for a lookup or an update and never while a process runs.
class PlaywrightRunState {
 public:
  /// One managed run at a time.
  async::Semaphore run_lock{1};

  [[nodiscard]] bool preflight_known(const std::string& preparation_digest);
  void remember_preflight(const std::string& preparation_digest);

  /// The stored failure text of the digest when its fingerprint equals `fingerprint`.
  [[nodiscard]] std::optional<std::string> cached_failure(const std::string& run_input_digest,
                                                          const std::string& fingerprint);
  void forget_failure(const std::string& run_input_digest);
  /// Stores a "test_failed" or "configuration_error" result with a primary diagnostic, keyed by
  /// the digest, with the project fingerprint taken now; anything else is not kept.
  void remember_failure(const std::string& run_input_digest, const std::string& working_directory,
                        const std::string& result_text);

 private:
  std::mutex preflight_mutex_;
  std::set<std::string> preflights_;
  std::mutex failure_mutex_;
  /// Digest to (project fingerprint, result text).
  std::map<std::string, std::pair<std::string, std::string>> failures_;
};

/// The program and arguments of a run: "test", the Playwright files relative to the working
/// directory, the configuration, project and grep options, then one failure at most, the JSON
/// reporter and traces on. Error: "playwright_test test_files must stay within working_directory".
[[nodiscard]] ToolExpected<std::vector<std::string>> playwright_arguments(const PlaywrightProject& project,
                                                                          const model::PlaywrightTestArgs& args);

/// SHA-256 of the working directory, then each of program and arguments after a zero byte, then the
/// call's time-out in decimal seconds after a zero byte: a failure met within one time-out says nothing
/// of a run given more time.
[[nodiscard]] std::string run_input_digest(std::string_view working_directory, std::string_view program,
                                           const std::vector<std::string>& arguments, std::uint64_t timeout_secs);

/// SHA-256 over the working directory and the package, lock and configuration files (each path,
/// then its content's digest or "missing"). Error: "read Playwright preparation input: {}".
[[nodiscard]] ToolExpected<std::string> preparation_digest(std::string_view working_directory,
                                                           const std::optional<std::string>& config);

/// The cached-failure result: the stored failure with its diagnostic saying that nothing ran.
/// Errors: the JSON error of a text that does not parse, "cached playwright_test result must be an
/// object", "cached playwright_test result must have a primary diagnostic".
[[nodiscard]] ToolExpected<std::string> cached_failure_result(const std::string& stored);

/// The whole run of a resolved project with a local Playwright; the result text or an error. The
/// project's time-out, counted from `started`, covers every step: each gets what is left of it.
/// Each execution is judged on its own report: the repetition's report path is emptied (the first
/// execution's report being retained) before it starts, and it is green only with a report it wrote.
[[nodiscard]] boost::asio::awaitable<model::ToolResult> execute_playwright_run(
    PlaywrightProject project, model::PlaywrightTestArgs args, model::ToolContext context, PlaywrightRunState& state,
    std::chrono::steady_clock::time_point started);

}  // namespace mirvak::kernel::tools::playwright
