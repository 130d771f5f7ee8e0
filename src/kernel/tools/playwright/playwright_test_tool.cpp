// playwright_test: arguments, project resolution and the route diagnostic for bash.
#include "kernel/tools/playwright/playwright_test_tool.hpp"

#include "kernel/json/value_tree.hpp"
#include "kernel/model/tool_args.hpp"
#include "kernel/tools/playwright/result.hpp"
#include "kernel/tools/playwright/shell_route.hpp"
#include "kernel/tools/tool_arguments.hpp"

namespace mirvak::kernel::tools::playwright {

using error::Error;

// Presents playwright_test to the model and guards the way into a run. A call decodes its
// arguments, checks the time-out, resolves the project and only then hands over to
// execute_playwright_run; a failure at one of these steps ends the call there. The adjacent
// registry goes into resolution and the run state into execution, and both belong to the tool
// object, so overlapping calls share them. Apart from runs, the tool gives route diagnostics on
// calls named by other code and reads the status back out of a result document.
std::string PlaywrightTestTool::name() const { return std::string(kToolName); }

std::string PlaywrightTestTool::description() const {
  return "Use this tool to execute Playwright instead of invoking Playwright directly or through a package "
         "script in Bash. Bash remains available for non-Playwright project work. Create the app, project "
         "configuration, and tests, then call playwright_test. When the project has one unambiguous bun:test "
         "acceptance file, or bun:test files are explicitly supplied in test_files, this tool safely runs and "
         "retains that adjacent validation without treating it as a browser test; a separate authored "
         "@playwright/test spec remains required. It checks prerequisites, runs managed adjacent validation, "
         "then runs the server and browser tests, cleans up, and returns one primary failure boundary with "
         "compact confirmed facts at a time. The boundary is not a promise of the final root cause: uncertain "
         "causes remain explicitly undetermined. A first red returns immediately without retry. After a "
         "screenshot-backed green, this tool retains its evidence and performs one deterministic unchanged "
         "execution inside the same call; only two screenshot-backed greens return a passed result. The tool "
         "does not judge whether the browser spec covers the user's business requirements.";
}

// Only working_directory is required, and unknown properties are ruled out. The time-out bounds
// stated here are checked again in dispatch_json, so the two must change together; the default of
// 120 is written out in the description text and does not follow kDefaultTimeoutSecs.
nlohmann::json PlaywrightTestTool::parameters_schema() const {
  const auto text = [](const char* description) {
    return nlohmann::json{{"type", "string"}, {"description", description}};
  };
  return {{"type", "object"},
          {"properties",
           {{"working_directory", text("Workspace-relative project directory containing package.json and "
                                       "node_modules. Use . for the workspace root.")},
            {"config", text("Optional Playwright config path relative to working_directory. Omit for Playwright "
                            "auto-discovery.")},
            {"test_files",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"description",
               "Optional existing test files or directories relative to working_directory. An explicitly named "
               "bun:test file is run as managed adjacent validation and is never counted as a Playwright pass. "
               "Omit to run the configured browser suite."}}},
            {"project", text("Optional configured Playwright project name.")},
            {"grep", text("Optional Playwright test-title filter.")},
            {"timeout_secs",
             {{"type", "integer"},
              {"minimum", 1},
              {"maximum", kMaxTimeoutSecs},
              {"description",
               "Whole Playwright command timeout in seconds. Defaults to 120; lifecycle cleanup and structured "
               "diagnostics use a separate runtime allowance."}}}}},
          {"required", {"working_directory"}},
          {"additionalProperties", false}};
}

// A run starts processes and writes files, so it cannot count as mere observation.
model::EffectClass PlaywrightTestTool::effect_class() const { return model::EffectClass::non_observation; }

std::chrono::nanoseconds PlaywrightTestTool::default_tool_timeout() const {
  return std::chrono::seconds(kDefaultTimeoutSecs);
}

// This allowance is kept apart from the time-out of the run: 120 + 70 gives 190 seconds by
// default, and 530 + 70 gives 600 at the maximum.
std::chrono::nanoseconds PlaywrightTestTool::runtime_timeout_headroom() const {
  return std::chrono::seconds(kTimeoutHeadroomSecs);
}

boost::asio::awaitable<model::ToolResult> PlaywrightTestTool::dispatch_json(nlohmann::json arguments,
                                                                            model::ToolContext context) const {
  // The runtime's timer was armed just before this call: the time-out is counted from here.
  const auto started = std::chrono::steady_clock::now();
  // Every refusal before the run is "not executed": nothing was written or started, so the
  // session goes on instead of waiting for a reconciliation of an unknown effect.
  auto args = decode_arguments<model::PlaywrightTestArgs>(name(), arguments);
  if (!args) co_return std::unexpected(args.error());
  const std::uint64_t timeout = args->timeout_secs.value_or(kDefaultTimeoutSecs);
  // Both ends are allowed: 1 and 530 pass, 0 and 531 are refused. The message below spells out the
  // limit, so it has to be edited along with kMaxTimeoutSecs.
  if (timeout < 1 || timeout > kMaxTimeoutSecs) {
    co_return std::unexpected(Error::tool_not_executed("playwright_test timeout_secs must be between 1 and 530"));
  }
  // Resolution reads the arguments and context in place; they are moved away only when the run is
  // started.
  auto project = resolve_playwright_project(context, *args, timeout, adjacent_);
  if (!project) co_return std::unexpected(project.error());
  // A project without an executable is answered with an ordinary result document, not an error, so
  // the caller can read its status through result_status.
  if (!project->executable) co_return bounded_json(not_configured_result(*project));
  // safe because the registry keeps the tool, and so `runs_`, alive for every call it dispatches.
  auto running = execute_playwright_run(std::move(*project), std::move(*args), std::move(context), runs_, started);
  co_return co_await std::move(running);
}

std::optional<model::ToolRouteDiagnostic> PlaywrightTestTool::competing_call_diagnostic(
    std::string_view tool_name, const nlohmann::json& arguments, const model::ToolContext& context) const {
  return playwright_route_diagnostic(tool_name, arguments, context);
}

// Gives the same answer as competing_call_diagnostic, since both forward to one function; a change
// to the routing rule there reaches both.
std::optional<model::ToolRouteDiagnostic> PlaywrightTestTool::retained_route_diagnostic(
    std::string_view tool_name, const nlohmann::json& arguments, const model::ToolContext& context) const {
  return playwright_route_diagnostic(tool_name, arguments, context);
}

// Nothing is returned for "passed", but also for text that does not parse, is not an object or has
// no string status. An empty answer therefore does not prove that the run passed.
std::optional<std::string> PlaywrightTestTool::result_status(std::string_view output) const {
  auto document = kernel::json::parse_value(output);
  if (!document || !document->is_object()) return std::nullopt;
  const auto status = document->find("status");
  if (status == document->end() || !status->is_string() || *status == "passed") return std::nullopt;
  return status->get<std::string>();
}

}  // namespace mirvak::kernel::tools::playwright
