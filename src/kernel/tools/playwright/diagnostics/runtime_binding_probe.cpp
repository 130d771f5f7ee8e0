// The "bun" runtime-binding probe of a failed web server.
#include "kernel/tools/playwright/diagnostics/runtime_binding_probe.hpp"

#include <chrono>
#include <utility>

#include "kernel/text/utf8.hpp"
#include "kernel/tools/acceptance/confined_command.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/playwright/diagnostics/evidence_access.hpp"
#include "kernel/tools/playwright/diagnostics/web_server.hpp"
#include "kernel/tools/playwright/managed_process.hpp"
#include "kernel/tools/playwright/report.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

using Json = nlohmann::json;

// Finds out what a name that a failed web server could not call really is in the "bun" module, by
// importing the module in a short confined run and asking for its type. The server output leads to
// the binding, then to the source location, the source file and finally the imported name; a step
// without a result ends the probe with nullopt. The run is bracketed by two cleanups under the
// same owner id. Its parsed output becomes a record with the observed type, similar exports that
// were checked, and a summary sentence.
constexpr std::chrono::seconds kBunProbeTimeout{3};

// The namespace import makes a missing export read as "undefined" instead of failing at link time.
// Names are compared in lower case without punctuation, and containment works both ways: for
// serveStatic the key is servestatic, which contains serve. The minimum of four characters drops
// names such as $, which normalises to an empty string and would otherwise match everything.
// Sorting before the cut to eight keeps the result stable between runs.
constexpr std::string_view kBunProbeScript = R"js(import * as runtime from "bun";
const wanted = process.env.MIRVAK_PLAYWRIGHT_RUNTIME_BINDING ?? "";
const normalise = (name) => name.toLowerCase().replace(/[^a-z0-9]/g, "");
const key = normalise(wanted);
const matching = Object.keys(runtime)
  .filter((name) => {
    const n = normalise(name);
    return n.length >= 4 && (n.includes(key) || key.includes(n));
  })
  .sort()
  .slice(0, 8)
  .map((name) => ({ name, type: typeof runtime[name] }));
console.log(JSON.stringify({ binding_type: typeof runtime[wanted], matching_exports: matching }));
)js";

}  // namespace

std::string_view runtime_binding_probe_script() { return kBunProbeScript; }

// The parameters are taken by value because a coroutine outlives the caller's expression;
// references to temporaries could dangle after the first suspension.
boost::asio::awaitable<std::optional<Json>> runtime_binding_probe(std::string category, std::string output,
                                                                  std::string workspace, std::string working_directory,
                                                                  std::string session_id,
                                                                  std::shared_ptr<ports::SubprocessRunner> runner) {
  if (category != "web_server_error" || !runner) co_return std::nullopt;
  // Colour codes can sit in the middle of a message or path, so they are removed before the text
  // is searched.
  const std::string t = strip_ansi(output);
  const auto binding = failed_runtime_binding(t);
  if (!binding) co_return std::nullopt;
  const auto location = web_server_source_location(t, workspace, working_directory);
  if (!location) co_return std::nullopt;
  const auto path = source_path_from_location(workspace, working_directory, *location);
  if (!path) co_return std::nullopt;
  auto source = read_contained_file(workspace, *path, kRuntimeBindingSourceLimit);
  // Names found in this source end up in JSON strings, and nlohmann's dump throws by default on
  // invalid UTF-8.
  if (!source || !text::is_valid_utf8(*source)) co_return std::nullopt;
  // An import may rename: with import { serve as start } the failing call says start, while the
  // module knows only serve. The probe needs the imported name, and the record keeps both.
  const auto imported = bun_imported_binding(*source, *binding);
  if (!imported) co_return std::nullopt;

  // bun reads the project's own configuration (and what it preloads) from the working directory.
  model::ToolContext scope;
  scope.workspace_root = workspace;
  scope.session_id = session_id;
  scope.subprocess_runner = runner;
  auto confining = acceptance::confined_command_line(CommandLine{"bun", {"-e", std::string(kBunProbeScript)}}, scope,
                                                     working_directory);
  auto line = co_await std::move(confining);
  // If no confined command line can be built, the probe is given up instead of running bun
  // unconfined.
  if (!line) co_return std::nullopt;
  const std::string owner = playwright_process_owner(session_id);
  ports::RunRequest request;
  request.program = std::move(line->program);
  request.args = std::move(line->args);
  request.cwd = working_directory;
  // The name travels as an environment value and is not pasted into the script, so text from
  // project source never becomes code. The variable must be the one the script reads.
  request.env = {{std::string(kRuntimeBindingVariable), *imported},
                 {"MIRVAK_PLAYWRIGHT_CAPTURE_DIR", std::nullopt},
                 {"MIRVAK_PLAYWRIGHT_CAPTURE_KEY", std::nullopt},
                 {"FORCE_COLOR", std::nullopt}};
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kBunProbeTimeout);
  // Must be the same id that both cleanup calls use, otherwise they would not refer to this run.
  request.session_id = owner;
  // Whatever the failed run left in the tool's scope goes first; nothing of the probe outlives it.
  co_await runner->cleanup(owner);
  auto running = runner->run(std::move(request));
  auto outcome = co_await std::move(running);
  // Runs before the outcome is examined, so a run that returned an error is cleaned up too.
  co_await runner->cleanup(owner);
  if (!outcome) co_return std::nullopt;
  const auto probe = parse_bun_binding_probe(*outcome);
  if (!probe) co_return std::nullopt;

  // at() and get() throw on a missing key or a wrong type, so this part depends on the parser
  // handing back only records of the expected shape.
  const std::string type = probe->at("binding_type").get<std::string>();
  Json verified = Json::array();
  std::optional<std::string> first_callable;
  for (const auto& entry : probe->at("matching_exports")) {
    const std::string name = entry.at("name").get<std::string>();
    const bool callable = entry.at("type") == "function";
    // Keeps the first callable match in the order received, which the script has sorted by name.
    // Matches that are not functions stay in the list with callable set to false.
    if (callable && !first_callable) first_callable = name;
    verified.push_back(Json{{"name", name},
                            {"module", "bun"},
                            {"syntax", bun_import_statement(name)},
                            {"observed_type", entry.at("type")},
                            {"callable", callable}});
  }
  std::string summary = "Observed `" + *imported + "` as " + type + ", not callable.";
  if (first_callable) {
    summary += " Verified `" + bun_import_statement(*first_callable) + "` as function and callable.";
  }
  // The summary and source keys are the ones the runtime-binding rule of select_primary_diagnostic
  // reads for its message and location, so renaming them here would make it fall back to the
  // general message and a null location.
  co_return Json{
      {"runtime", "bun"},
      {"module", "bun"},
      {"source", *location},
      {"local_binding", *binding},
      {"imported_name", *imported},
      {"current_import",
       {{"syntax", bun_import_statement(*imported)}, {"observed_type", type}, {"callable", type == "function"}}},
      {"verified_named_imports", std::move(verified)},
      {"summary", std::move(summary)},
      {"probe_completed", true}};
}

}  // namespace mirvak::kernel::tools::playwright::diagnostics
