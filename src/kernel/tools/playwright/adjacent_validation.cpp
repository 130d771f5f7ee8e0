// Managed adjacent bun:test validation.
#include "kernel/tools/playwright/adjacent_validation.hpp"
#include "kernel/tools/playwright/ascii_text.hpp"

#include <chrono>
#include <limits>
#include <utility>
#include <vector>

#include "kernel/ports/subprocess_runner.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/acceptance/confined_command.hpp"
#include "kernel/tools/bash.hpp"
#include "kernel/tools/playwright/diagnostics/failure_classification.hpp"
#include "kernel/tools/playwright/diagnostics/web_server.hpp"
#include "kernel/tools/playwright/file_facts.hpp"
#include "kernel/tools/playwright/managed_process.hpp"
#include "kernel/tools/playwright/report.hpp"
#include "kernel/tools/playwright/result.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

using error::Error;
using Json = nlohmann::json;

// Runs each adjacent bun:test file as its own child process and turns the results into one
// outcome. run_adjacent_validation walks the files in order: it confines the command, runs it
// between two process cleanups, writes the log, then judges the exit. The first failing file goes
// through failure_result, which mines the output for a missing module or source position and
// builds the JSON that is returned as bounded text. If no file fails, the names, logs and
// durations gathered on the way become the passing record.
constexpr std::string_view kMissingModulePrefix = "Cannot find the project module ";

// Starts from the agent variables, then sets NO_COLOR so bun's output stays plain for the text
// searches in failure_result. The names in the loop are added with no value instead of a string.
EnvChanges validation_env(std::string_view workspace, std::string_view session_id) {
  EnvChanges env;
  inject_agent_env(env, workspace, session_id);
  env.emplace_back("NO_COLOR", "1");
  for (const char* removed :
       {"MIRVAK_PLAYWRIGHT_CAPTURE_DIR", "MIRVAK_PLAYWRIGHT_CAPTURE_KEY", "FORCE_COLOR", "PLAYWRIGHT_JSON_OUTPUT_FILE",
        "PLAYWRIGHT_JSON_OUTPUT_NAME", "PLAYWRIGHT_JSON_OUTPUT_DIR"}) {
    env.emplace_back(removed, std::nullopt);
  }
  return env;
}

// Builds the result for one failed file. A missing project module is tried first because it names
// the thing to repair; otherwise the message comes from the web server diagnostics and the
// location is searched for in the output, staying null if nothing is found.
Json failure_result(const model::ToolContext& context, const std::string& working_directory,
                    const std::optional<std::string>& config, const std::string& absolute_file,
                    const std::string& relative, const ports::RunOutcome& outcome, std::uint64_t duration_ms,
                    const std::string& shown_log) {
  const std::string& ws = context.workspace_root;
  // Both streams are searched as one text, stdout first. Decoding comes before strip_ansi, so the
  // later searches work on valid UTF-8 without colour codes.
  const std::string output =
      strip_ansi(text::utf8_lossy(outcome.stdout_text) + "\n" + text::utf8_lossy(outcome.stderr_text));
  Json message;
  Json location = nullptr;
  // The message returned here must begin with kMissingModulePrefix, since the prefix length is cut
  // off blindly below. "Cannot find the project module src/db.ts." gives the location "src/db.ts"
  // once the final dot is dropped too.
  if (auto missing = diagnostics::managed_validation_missing_module(output, absolute_file, ws, working_directory)) {
    // The module's own path is the place to repair: it is the message's only variable part.
    std::string module = missing->substr(kMissingModulePrefix.size());
    if (!module.empty() && module.back() == '.') module.pop_back();
    message = *missing;
    location = module;
  } else {
    message = diagnostics::web_server_failure_message(output, "adjacent_validation_failed").second;
    if (auto found = diagnostics::managed_validation_source_location(output, ws, working_directory)) {
      location = *found;
    }
  }
  // A run that ended without an exit code is reported as null, not as 0, so it can't be mistaken
  // for success.
  const Json exit_code = outcome.exit_code ? Json(*outcome.exit_code) : Json(nullptr);
  Json diagnostic{
      {"code", "playwright_adjacent_validation_failed"},
      {"phase", "adjacent_validation"},
      {"message", std::move(message)},
      {"location", std::move(location)},
      {"observed_facts",
       {{"validation_file", relative},
        {"framework", "bun:test"},
        {"exit_code", exit_code},
        {"timed_out", outcome.timed_out},
        {"stderr_excerpt", truncate(output, 800)}}},
      {"repair_scope", "project_source_for_adjacent_validation"},
      {"next_action", executor_next_action("Preserve the project acceptance validation and repair the named "
                                           "project source with file tools.")},
      {"rerun", std::string(kToolName)}};
  return Json{{"schema_version", kSchemaVersion},
              {"status", "test_failed"},
              {"category", "adjacent_validation_failed"},
              {"executor_policy", executor_policy()},
              {"working_directory", relative_display(ws, working_directory)},
              {"config", config ? Json(relative_display(ws, *config)) : Json(nullptr)},
              {"summary", {{"passed", false}, {"duration_ms", duration_ms}}},
              {"primary_diagnostic", std::move(diagnostic)},
              {"evidence", {{"process_log", shown_log}}},
              {"preflight", {{"cache_hit", false}}},
              {"execution",
               {{"argv", Json::array({std::string(kBunProgram), "test", relative})},
                {"exit_code", exit_code},
                {"timed_out", outcome.timed_out}}}};
}

}  // namespace

// The parameters are taken by value because the coroutine suspends several times, and references
// could outlive what the caller passed. run_folder is dereferenced without a check, so it must not
// be null.
boost::asio::awaitable<ToolExpected<AdjacentOutcome>> run_adjacent_validation(
    model::ToolContext context, std::string working_directory, std::optional<std::string> config,
    std::shared_ptr<const RunFolder> run_folder, std::set<std::string> adjacent_files, RunBudget budget,
    std::uint64_t cap_secs) {
  if (!context.subprocess_runner) {
    co_return std::unexpected(Error::tool("playwright_test requires a subprocess runner in ToolContext"));
  }
  auto& runner = *context.subprocess_runner;
  // The same owner goes into the request and into both cleanup calls, which ties the cleanup to
  // the processes started here.
  const std::string owner = playwright_process_owner(context.session_id);
  std::vector<std::string> files;
  std::vector<std::string> logs;
  std::uint64_t total_ms = 0;
  std::size_t number = 0;
  for (const auto& file : adjacent_files) {
    ++number;
    // An empty remainder is refused as well as a path outside, because bun needs a file to run and
    // not the working directory itself.
    const auto below = relative_below(working_directory, file);
    if (!below || below->empty()) {
      co_return std::unexpected(Error::tool("managed Playwright validation must stay within working_directory"));
    }
    const std::string relative = forward_slashes(text::utf8_lossy(*below));

    // bun runs the project's tests and whatever its configuration preloads.
    auto confining = acceptance::confined_command_line(CommandLine{std::string(kBunProgram), {"test", relative}},
                                                       context, working_directory);
    auto line = co_await std::move(confining);
    if (!line) co_return std::unexpected(line.error());
    ports::RunRequest request;
    request.program = std::move(line->program);
    request.args = std::move(line->args);
    request.cwd = working_directory;
    request.env = validation_env(context.workspace_root, context.session_id);
    // The budget is asked again for each file, so time spent on earlier files shortens what later
    // ones get.
    request.timeout = std::chrono::seconds(budget.seconds_for(cap_secs));
    request.session_id = owner;

    const auto started = std::chrono::steady_clock::now();
    // Cleaning up before the run clears processes left under this owner. The second cleanup comes
    // before the outcome is examined, so it also happens when the runner reports an error. Both
    // count towards the measured duration.
    co_await runner.cleanup(owner);
    auto running = runner.run(std::move(request));
    auto outcome = co_await std::move(running);
    co_await runner.cleanup(owner);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // An error here means the runner gave no outcome at all, so the call ends as a tool error with
    // no log. A bun run that merely failed its tests continues below.
    if (!outcome) co_return std::unexpected(Error::tool(outcome.error().to_string()));
    const std::uint64_t duration_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
    total_ms = kernel::util::saturating_add(total_ms, duration_ms);

    const std::string log = "adjacent-validation-" + std::to_string(number) + ".log";
    // The log is written before the verdict, so a failing run leaves its output behind too and
    // failure_result can point to it through logs.back().
    if (auto written =
            persist_process_log(*run_folder, log, outcome->stdout_text, text::utf8_lossy(outcome->stderr_text));
        !written) {
      co_return std::unexpected(written.error());
    }
    logs.push_back(run_folder->shown(log));
    files.push_back(relative);

    // Exit code 0 alone is not enough: a timed-out run fails whatever its code, and a missing code
    // never compares equal to 0.
    if (!outcome->timed_out && outcome->exit_code == 0) continue;
    auto text = bounded_json(
        failure_result(context, working_directory, config, file, relative, *outcome, duration_ms, logs.back()));
    if (!text) co_return std::unexpected(text.error());
    // Index 1 marks failure and index 0 success. Returning here leaves the remaining files unrun.
    co_return AdjacentOutcome(std::in_place_index<1>, std::move(*text));
  }
  // An empty file set skips the loop and also reaches this point, giving passed true with 0
  // executions.
  co_return AdjacentOutcome(std::in_place_index<0>, Json{{"passed", true},
                                                         {"framework", "bun:test"},
                                                         {"files", files},
                                                         {"executions", files.size()},
                                                         {"duration_ms", total_ms},
                                                         {"counts_as_playwright", false},
                                                         {"process_logs", logs}});
}

}  // namespace mirvak::kernel::tools::playwright
