// The playwright_test run protocol.
#include "kernel/tools/playwright/resolution.hpp"
#include "kernel/tools/playwright/ascii_text.hpp"
#include "kernel/tools/playwright/run_protocol.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/acceptance/evidence_capture.hpp"
#include "kernel/tools/bash.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/playwright/adjacent_validation.hpp"
#include "kernel/tools/playwright/diagnostics/failure_record.hpp"
#include "kernel/tools/playwright/diagnostics/trace_diagnostics.hpp"
#include "kernel/tools/playwright/file_facts.hpp"
#include "kernel/tools/playwright/managed_process.hpp"
#include "kernel/tools/playwright/report.hpp"
#include "kernel/tools/playwright/result.hpp"
#include "kernel/tools/playwright/run_budget.hpp"
#include "kernel/tools/playwright/run_folder.hpp"
#include "kernel/tools/playwright/run_results.hpp"
#include "kernel/tools/playwright/sorted_walk.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

using error::Error;
using Json = nlohmann::json;

// Takes a resolved Playwright project through one call and ends with a result text or an error.
// Control runs through execute_playwright_run: it takes the run lock, creates the run folder, runs
// adjacent validation if there are adjacent files, then builds the command and the digests that
// key PlaywrightRunState. A stored failure can answer at that point; otherwise a listing, a first
// execution and a repetition follow, and the first unsatisfactory one ends the call. Both
// executions write the same report.json and process.log in the run folder, so the first must be
// read and copied away before the second starts.
constexpr std::array<std::string_view, 6> kPreparationFiles{"package.json",      "bun.lock",       "bun.lockb",
                                                            "package-lock.json", "pnpm-lock.yaml", "yarn.lock"};
// Serves both as the name of the folder that is created and as the prefix of the paths shown in
// the result; the two must stay equal or the result would point at files that are not there.
constexpr std::string_view kFirstExecutionFolder = "first-execution";
// Lock files of large monorepos run to tens of MiB; anything past this is not a lock file.
constexpr std::uint64_t kPreparationFileLimit = 256ull * 1024 * 1024;

// Hands the captured standard output to read_report_json along with the report's name, so a report
// printed there can count. The listing uses this directly; execution_summary uses it only for the
// first execution.
std::optional<PlaywrightReportSummary> read_summary(const RunFolder& folder, const std::string& report,
                                                    const PlaywrightRunOutput& out, const std::string& workspace,
                                                    const std::string& working_directory) {
  const auto value = read_report_json(folder, report, out.stdout_bytes);
  if (!value) return std::nullopt;
  return summarize_report(*value, workspace, working_directory);
}

/// An execution's summary, from the process output when the report is missing or counts nothing. With
/// `report_only` a report printed to standard output does not count: only a failure read from the
/// output can stand in for the report file.
std::optional<PlaywrightReportSummary> execution_summary(const RunFolder& folder, const std::string& report,
                                                         const PlaywrightRunOutput& out, const std::string& workspace,
                                                         const std::string& working_directory, bool report_only) {
  std::optional<PlaywrightReportSummary> summary;
  if (report_only) {
    // The empty braces stand where read_summary passes standard output, which keeps a printed
    // report from counting for the repetition.
    if (const auto value = read_report_json(folder, report, {})) {
      summary = summarize_report(*value, workspace, working_directory);
    }
  } else {
    summary = read_summary(folder, report, out, workspace, working_directory);
  }
  // A report that counts no test is treated like a missing one: the output is searched for
  // something better. If nothing is found there, the zero-count summary is still returned, and
  // is_green then rejects it because its sum is 0.
  if (!summary || summary->passed + summary->unexpected + summary->skipped + summary->flaky == 0) {
    // The newline keeps the last line of standard output from running into the first line of
    // standard error.
    const std::string output = text::utf8_lossy(out.stdout_bytes) + "\n" + text::utf8_lossy(out.stderr_bytes);
    if (auto partial = partial_output_summary(output, workspace, working_directory)) summary = std::move(partial);
  }
  return summary;
}

// Needs all of: no time-out, an exit code that is present and 0, a summary, nothing unexpected,
// and at least one counted test. A suite with 0 passed and 3 skipped is therefore green (0 + 3 + 0
// is not 0), while an empty suite that exits with 0 is not.
bool is_green(const ExecutionFacts& e) {
  return !e.output.timed_out && e.output.exit_code == 0 && e.summary && e.summary->unexpected == 0 &&
         e.summary->passed + e.summary->skipped + e.summary->flaky != 0;
}

// Unlike is_green, unexpected tests do not disqualify here and are part of the sum: the question
// is only whether the listing ended normally and named at least one test.
bool listed_tests(const PlaywrightRunOutput& out, const std::optional<PlaywrightReportSummary>& s) {
  return !out.timed_out && out.exit_code == 0 && s && s->passed + s->unexpected + s->skipped + s->flaky != 0;
}

/// A project-authored browser spec: among the Playwright files, else among the first test-named
/// files that discovery would look at.
bool browser_spec_found(const PlaywrightProject& project) {
  const std::string& dir = project.working_directory;
  // The files already known as Playwright files are tried first, so the directory walk below
  // happens only when none of them contains the marker.
  for (const auto& file : project.playwright_files) {
    if (project_file_contains(dir, file, kPlaywrightMarker)) return true;
  }
  bool found = false;
  std::size_t examined = 0;
  walk_sorted(dir, kDiscoveryDepth, [&](const SortedEntry& e) {
    if (is_path_skipped(e.relative)) return WalkStep::prune;
    if (e.kind != EntryKind::file || !is_test_file_name(e.path)) return WalkStep::proceed;
    // Only test-named files use up the budget; directories and other files are passed over before
    // this check. Once kDiscoveryBudget files have been read without a match, the walk stops and
    // the answer is false.
    if (examined == kDiscoveryBudget) return WalkStep::stop;
    ++examined;
    if (project_file_contains(dir, e.path, kPlaywrightMarker)) found = true;
    return found ? WalkStep::stop : WalkStep::proceed;
  });
  return found;
}

// An absolute path is returned unchanged, even one outside the working directory, so the result
// still has to pass a containment check such as the one in read_contained_file.
std::string full_path(const std::string& working_directory, const std::string& path) {
  return path.starts_with('/') ? path : join_path(working_directory, path);
}

// The number keeps attachments with equal file names apart. Number 7 and "out/home.png" give
// "07-home.png", number 12 gives "12-home.png"; from 100 on the number is simply longer. A name
// that is not valid UTF-8 becomes "artifact", since the name ends up in a JSON result.
std::string numbered_name(std::size_t number, const std::string& path) {
  std::string prefix = std::to_string(number);
  if (prefix.size() < 2) prefix.insert(0, 2 - prefix.size(), '0');
  const std::string name(file_name(path));
  return prefix + "-" + (text::is_valid_utf8(name) ? name : std::string("artifact"));
}

/// Copies the green first execution's report, log and attachments into "first-execution", each
/// reached from the run folder's descriptor: what the confined run left may be a link.
ToolExpected<Json> retain_first_execution(const RunFacts& run, const PlaywrightReportSummary& summary) {
  auto folder = run.folder->make_folder(std::string(kFirstExecutionFolder));
  if (!folder) return std::unexpected(Error::tool("retain first Playwright execution: " + folder.error()));
  const auto name = [](std::string_view file) { return std::string(kFirstExecutionFolder) + "/" + std::string(file); };
  // The report and the log are mandatory: if either cannot be copied the call ends with an error,
  // because the repetition is about to replace both.
  if (auto copied = run.folder->copy_to("report.json", *folder, "report.json", kReportFileLimit); !copied) {
    return std::unexpected(Error::tool("retain first Playwright report: " + copied.error()));
  }
  if (auto copied = run.folder->copy_to("process.log", *folder, "process.log", kProcessLogFileLimit); !copied) {
    return std::unexpected(Error::tool("retain first Playwright process log: " + copied.error()));
  }
  Json artifacts = Json::array();
  std::size_t number = 0;
  for (const auto& attachment : summary.attachment_paths) {
    if (number == kArtifactLimit) break;
    // The number is taken before the read, so an attachment that cannot be read still uses one up,
    // both in the file names and against kArtifactLimit. With the second of three unreadable, the
    // copies start with "00-" and "02-".
    const std::size_t this_number = number++;
    const std::string source = full_path(run.working_directory, attachment);
    // Read through the containment check's own descriptor: the report may name anything.
    auto bytes = read_contained_file(run.workspace, source, kContainedFileLimit);
    // An attachment that is outside the workspace, too large or gone is left out without an error,
    // whereas failing to write a copy below ends the call.
    if (!bytes) continue;
    const std::string copy = numbered_name(this_number, source);
    auto size = folder->write_new(copy, *bytes);
    if (!size) return std::unexpected(Error::tool("retain first Playwright artifact: " + size.error()));
    // The kind is the copy's extension in lower case, so "PNG" and "png" are recorded alike, or
    // "file" when there is none. The unsigned char parameter matters: std::tolower is undefined
    // for negative values, which a plain char can hold.
    const auto ext = file_extension(copy);
    std::string kind = ext ? *ext : std::string("file");
    std::transform(kind.begin(), kind.end(), kind.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    artifacts.push_back(Json{{"path", run.folder->shown(name(copy))}, {"kind", kind}, {"size", *size}});
  }
  return Json{{"report", run.folder->shown(name("report.json"))},
              {"process_log", run.folder->shown(name("process.log"))},
              {"artifacts", std::move(artifacts)}};
}

ToolExpected<std::string> bounded(Json result) { return bounded_json(std::move(result)); }

}  // namespace

// Digests are added and never removed. A changed package, lock or configuration file gives a
// different digest, which is not in the set, so a stale entry does no harm.
bool PlaywrightRunState::preflight_known(const std::string& preparation_digest) {
  std::lock_guard lock(preflight_mutex_);
  return preflights_.contains(preparation_digest);
}

void PlaywrightRunState::remember_preflight(const std::string& preparation_digest) {
  std::lock_guard lock(preflight_mutex_);
  preflights_.insert(preparation_digest);
}

std::optional<std::string> PlaywrightRunState::cached_failure(const std::string& run_input_digest,
                                                              const std::string& fingerprint) {
  std::lock_guard lock(failure_mutex_);
  const auto it = failures_.find(run_input_digest);
  // A different fingerprint means the project has changed since the failure, so the caller must
  // run the browser again. The outdated entry stays in the map until that run overwrites it or,
  // when green, forgets it.
  if (it == failures_.end() || it->second.first != fingerprint) return std::nullopt;
  return it->second.second;
}

// Called after every green first execution, whether or not a failure was stored; erasing an absent
// key does nothing.
void PlaywrightRunState::forget_failure(const std::string& run_input_digest) {
  std::lock_guard lock(failure_mutex_);
  failures_.erase(run_input_digest);
}

void PlaywrightRunState::remember_failure(const std::string& run_input_digest, const std::string& working_directory,
                                          const std::string& result_text) {
  auto value = kernel::json::parse_value(result_text);
  if (!value || !value->is_object()) return;
  const std::string status = value->value("status", std::string());
  const auto diagnostic = value->find("primary_diagnostic");
  // Both conditions matter to later readers: a status such as "timed_out" says nothing lasting
  // about the project, and cached_failure_result returns an error for a stored text whose primary
  // diagnostic is not an object.
  if ((status != "test_failed" && status != "configuration_error") || diagnostic == value->end() ||
      !diagnostic->is_object()) {
    return;
  }
  std::lock_guard lock(failure_mutex_);
  // Replaces any older entry of the same digest. The fingerprint is computed here, after the run,
  // so it describes the project as the run left it, and the next call compares against that state.
  failures_[run_input_digest] = {project_fingerprint(working_directory), result_text};
}

ToolExpected<std::vector<std::string>> playwright_arguments(const PlaywrightProject& project,
                                                            const model::PlaywrightTestArgs& args) {
  std::vector<std::string> out{"test"};
  for (const auto& file : project.playwright_files) {
    const auto below = relative_below(project.working_directory, file);
    // A file that is not below the working directory ends the call here, before any Playwright
    // process is started.
    if (!below) return std::unexpected(Error::tool("playwright_test test_files must stay within working_directory"));
    // An empty relative path means the entry is the working directory itself. It has to become
    // ".", since an empty argument would not name that directory.
    out.push_back(below->empty() ? std::string(".") : forward_slashes(text::utf8_lossy(*below)));
  }
  if (project.config) out.push_back("--config=" + text::utf8_lossy(*project.config));
  // Option and value travel as one argument, so a grep value that begins with a dash is still read
  // as the value and not as another option.
  if (args.project) out.push_back("--project=" + *args.project);
  if (args.grep) out.push_back("--grep=" + *args.grep);
  out.emplace_back("--max-failures=1");
  out.emplace_back("--reporter=json");
  // With "on", Playwright records a trace for passing tests too, not just failing ones; the
  // network facts of a passed result depend on attachments from a green execution.
  out.emplace_back("--trace=on");
  return out;
}

std::string run_input_digest(std::string_view working_directory, std::string_view program,
                             const std::vector<std::string>& arguments, std::uint64_t timeout_secs) {
  // The zero bytes mark where each part ends. Without them the arguments "ab", "c" and "a", "bc"
  // would feed the same bytes and two different commands would share one remembered failure.
  util::Sha256 hasher;
  hasher.update(text::utf8_lossy(working_directory));
  hasher.update_zero();
  hasher.update(program);
  for (const auto& argument : arguments) {
    hasher.update_zero();
    hasher.update(argument);
  }
  hasher.update_zero();
  hasher.update(std::to_string(timeout_secs));
  return hasher.finish_hex();
}

ToolExpected<std::string> preparation_digest(std::string_view working_directory,
                                             const std::optional<std::string>& config) {
  std::vector<std::string> inputs;
  for (std::string_view name : kPreparationFiles) inputs.push_back(join_path(working_directory, name));
  // The configuration resolution settled, found or named: never one looked up again by name.
  if (config) inputs.push_back(*config);
  util::Sha256 hasher;
  hasher.update(text::utf8_lossy(working_directory));
  for (const auto& path : inputs) {
    hasher.update(text::utf8_lossy(path));
    const auto facts = stat_path(path);
    // An absent file is part of the digest and not an error. If a "bun.lock" appears later,
    // "missing" is replaced by its content digest, the whole digest changes and the listing runs
    // again. Anything that is not a regular file, such as a directory, counts as missing too.
    if (!facts || !facts->regular) {
      hasher.update("missing");
      continue;
    }
    auto bytes = read_file_bounded(path, kPreparationFileLimit);
    // A file that exists but cannot be read, or exceeds the limit, ends the call with an error;
    // hashing it as "missing" would let two different states share one digest.
    if (!bytes) {
      const std::string why = bytes.error().too_large ? "file is larger than 256 MiB" : bytes.error().os_text;
      return std::unexpected(Error::tool("read Playwright preparation input: " + why));
    }
    // Feeds the 32 raw bytes of the content's SHA-256 into the outer hash, so each file that is
    // read contributes the same length whatever its size.
    const auto digest = util::sha256(*bytes);
    hasher.update(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  }
  return hasher.finish_hex();
}

ToolExpected<std::string> cached_failure_result(const std::string& stored) {
  auto parsed = kernel::json::parse_value(stored);
  if (!parsed) return std::unexpected(Error::json(parsed.error().message));
  Json result = std::move(*parsed);
  if (!result.is_object()) return std::unexpected(Error::tool("cached playwright_test result must be an object"));
  auto diagnostic = result.find("primary_diagnostic");
  if (diagnostic == result.end() || !diagnostic->is_object()) {
    return std::unexpected(Error::tool("cached playwright_test result must have a primary diagnostic"));
  }
  // Used when the stored diagnostic has no message or one that is not a string. The message shown
  // is cut by truncate with a limit of 500, while the rerun record below keeps the previous
  // message whole.
  std::string previous = "The previous Playwright failure remains unresolved.";
  if (const auto m = diagnostic->find("message"); m != diagnostic->end() && m->is_string()) previous = *m;
  (*diagnostic)["message"] =
      "No project source or configuration changed, so the browser run was skipped. The retained failure is: " +
      truncate(previous, 500);
  (*diagnostic)["next_action"] =
      executor_next_action("Edit the project source or configuration identified by this diagnostic.");
  if (auto facts = diagnostic->find("observed_facts"); facts != diagnostic->end() && facts->is_object()) {
    (*facts)["unchanged_rerun_skipped"] = true;
  }
  (*diagnostic)["rerun"] = Json{{"executed", false},
                                {"reason", "project_unchanged_since_last_failure"},
                                {"required_next_action", "edit_project_source_or_configuration"},
                                {"previous_message", previous}};
  // The stored execution record is moved one level down, under previous_execution, so its exit
  // code cannot be taken for that of a run made now. The rewritten result is only returned and not
  // stored again, so a third unchanged call starts from the original text and the nesting does not
  // grow.
  Json execution{{"executed", false}, {"reason", "project_unchanged_since_last_failure"}};
  if (const auto former = result.find("execution"); former != result.end()) {
    execution["previous_execution"] = *former;
  }
  result["execution"] = std::move(execution);
  return bounded_json(std::move(result));
}

// The state is the tool's, which the dispatch holds until this ends.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<model::ToolResult> execute_playwright_run(PlaywrightProject project,
                                                                 model::PlaywrightTestArgs args,
                                                                 model::ToolContext context, PlaywrightRunState& state,
                                                                 std::chrono::steady_clock::time_point started) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  // 1. One managed run per tool object; held until the result or error is made.
  auto acquiring = state.run_lock.acquire();
  const auto permit = co_await std::move(acquiring);

  const std::string& workspace = project.workspace;
  const std::string& wd = project.working_directory;
  const std::uint64_t timeout = project.timeout_secs;
  // Counting starts at the caller's time point, so time spent waiting for the run lock above is
  // already gone from the budget.
  const RunBudget budget(started, timeout);

  // 2. The run folder, held from here on.
  auto folder = RunFolder::create(workspace, wd, util::random_uuid_v4());
  if (!folder) co_return std::unexpected(folder.error());
  RunFacts run;
  run.workspace = workspace;
  run.working_directory = wd;
  run.config = project.config;
  run.folder = std::move(*folder);
  // Stays null when the project has no adjacent files, and the result documents then show
  // adjacent_validation as null.
  run.adjacent_validation = nullptr;

  // 3-4. Adjacent validation, and a browser spec of the project's own after it.
  if (!project.adjacent_files.empty()) {
    auto validating = run_adjacent_validation(context, wd, project.config, run.folder, project.adjacent_files,
                                              budget, kPreflightTimeoutSecs);
    auto outcome = co_await std::move(validating);
    if (!outcome) co_return std::unexpected(outcome.error());
    // The outcome has three forms: an error, a finished result text for a failed validation, which
    // is returned as it is and not remembered, or a JSON record of a passing one, which is kept
    // for the later results.
    if (auto* failed = std::get_if<std::string>(&*outcome)) co_return std::move(*failed);
    run.adjacent_validation = std::get<Json>(std::move(*outcome));
    // The search for a spec happens only when adjacent files exist, which is also what makes the
    // first element safe to dereference.
    if (!browser_spec_found(project)) co_return bounded(browser_spec_result(run, *project.adjacent_files.begin()));
  }

  // 5-6. The command and what keys its memories.
  auto arguments = playwright_arguments(project, args);
  if (!arguments) co_return std::unexpected(arguments.error());
  run.program = text::utf8_lossy(project.executable.value_or(std::string()));
  run.arguments = std::move(*arguments);
  const std::string digest = run_input_digest(wd, run.program, run.arguments, timeout);
  // Taken after adjacent validation, so whatever that step changed in the project is already
  // included when it is compared with the stored failure.
  const std::string fingerprint = project_fingerprint(wd);

  // 7. An unchanged project's failure is returned again without a browser.
  if (auto stored = state.cached_failure(digest, fingerprint)) co_return cached_failure_result(*stored);

  // 8. Evidence capture.
  // Every process of the run is then confined with the capture folder hidden.
  auto capture =
      acceptance::record_execution_manifest(workspace, context.session_id, CommandLine{run.program, run.arguments});
  // This comes before the listing and both executions, so when the manifest cannot be recorded no
  // Playwright process is started.
  if (!capture) co_return std::unexpected(capture.error());

  // 9-10. The listing preflight, unless these preparation inputs already passed one.
  auto preparation = preparation_digest(wd, project.config);
  if (!preparation) co_return std::unexpected(preparation.error());
  // Must be set before any failure or result is built, since failure_input and the result
  // documents copy it.
  run.cache_hit = state.preflight_known(*preparation);

  // Gathers what failure_diagnostics needs for both the listing and the first execution. The facts
  // come by value and are moved out; the arguments are a parameter because the listing's command
  // differs from run.arguments by its "--list".
  const auto failure_input = [&](std::string phase, ExecutionFacts facts, std::vector<std::string> arguments,
                                 std::chrono::system_clock::time_point reference) {
    diagnostics::FailureDiagnosticsInput in;
    in.phase = std::move(phase);
    in.output = std::move(facts.output);
    in.summary = std::move(facts.summary);
    in.workspace = workspace;
    in.working_directory = wd;
    in.config = project.config;
    in.test_files = project.test_files;
    in.run_folder = run.folder;
    in.reference_time = reference;
    in.program = run.program;
    in.arguments = std::move(arguments);
    in.cache_hit = run.cache_hit;
    return in;
  };

  if (!run.cache_hit) {
    // Works on a copy: "--list" in run.arguments would turn both executions into listings and
    // change the command shown in the results.
    std::vector<std::string> listing = run.arguments;
    listing.emplace_back("--list");
    auto listing_run = run_managed_playwright_process(run.program, listing, wd, run.folder->file("preflight.json"),
                                                      budget.seconds_for(kPreflightTimeoutSecs), context);
    auto out = co_await std::move(listing_run);
    if (!out) co_return std::unexpected(out.error());
    auto summary = read_summary(*run.folder, "preflight.json", *out, workspace, wd);
    // Only a listing that succeeds is remembered. After a failed one the next call lists again,
    // unless the remembered failure already answers it.
    if (listed_tests(*out, summary)) {
      state.remember_preflight(*preparation);
    } else {
      // The log has to be written before the output is moved into the diagnosis just below. A
      // successful listing leaves no preflight.log.
      if (auto written =
              persist_process_log(*run.folder, "preflight.log", out->stdout_bytes, text::utf8_lossy(out->stderr_bytes));
          !written) {
        co_return std::unexpected(written.error());
      }
      auto diagnosing = diagnostics::failure_diagnostics(
          failure_input("preflight", ExecutionFacts{std::move(*out), std::move(summary)}, std::move(listing),
                        std::chrono::system_clock::now()),
          context);
      auto text = co_await std::move(diagnosing);
      if (!text) co_return std::unexpected(text.error());
      state.remember_failure(digest, wd, *text);
      co_return std::move(*text);
    }
  }

  // One execution of the unchanged command: run, log, summarise. The references are safe because
  // each execution is awaited here, inside this frame, before the frame ends.
  const auto execute = [&](bool report_only) -> boost::asio::awaitable<ToolExpected<ExecutionFacts>> {
    // Whatever an earlier execution left at the name must not speak for this one.
    if (auto cleared = run.folder->remove("report.json"); !cleared) {
      co_return std::unexpected(Error::tool("clear Playwright report: " + cleared.error()));
    }
    auto executing = run_managed_playwright_process(run.program, run.arguments, wd, run.folder->file("report.json"),
                                                    budget.seconds_for(timeout), context);
    auto out = co_await std::move(executing);
    if (!out) co_return std::unexpected(out.error());
    // Written for green and red executions alike, always under the same name, which is why the
    // first log is copied before the repetition.
    if (auto written =
            persist_process_log(*run.folder, "process.log", out->stdout_bytes, text::utf8_lossy(out->stderr_bytes));
        !written) {
      co_return std::unexpected(written.error());
    }
    // The summary is made while the output is still in place; the next line moves it away.
    auto summary = execution_summary(*run.folder, "report.json", *out, workspace, wd, report_only);
    co_return ExecutionFacts{std::move(*out), std::move(summary)};
  };

  // 11-12. The first execution; a red one is diagnosed and returned at once.
  const auto first_start = std::chrono::system_clock::now();
  auto first_run = execute(/*report_only=*/false);
  auto first = co_await std::move(first_run);
  if (!first) co_return std::unexpected(first.error());
  // A time-out is not green either, so a first execution that ran out of time is diagnosed here as
  // well. Whether the outcome is kept is then decided by remember_failure from the status in the
  // text.
  if (!is_green(*first)) {
    auto diagnosing =
        diagnostics::failure_diagnostics(failure_input("execution", *first, run.arguments, first_start), context);
    auto text = co_await std::move(diagnosing);
    if (!text) co_return std::unexpected(text.error());
    state.remember_failure(digest, wd, *text);
    co_return std::move(*text);
  }

  // 13. Green: the command's failure is history; it only counts with a screenshot.
  state.forget_failure(digest);
  // The summary can be dereferenced without a check because is_green is true only when there is
  // one; the same holds after the second execution.
  const auto first_artifacts = artifacts_from_attachments(workspace, wd, first->summary->attachment_paths);
  // Without a screenshot a repetition could not lead to a verified pass, so it is not started.
  // Nothing is remembered, and the next call runs the browser again.
  if (select_png_artifacts(first_artifacts).empty()) {
    co_return bounded(first_screenshot_result(run, *first, first_artifacts));
  }

  // 14. Retain the green execution before the repetition overwrites its report and log.
  auto retention = retain_first_execution(run, *first->summary);
  if (!retention) co_return std::unexpected(retention.error());

  // 15-16. The unchanged repetition, judged only on the report it writes itself.
  const auto second_start = std::chrono::system_clock::now();
  auto second_run = execute(/*report_only=*/true);
  auto second = co_await std::move(second_run);
  if (!second) co_return std::unexpected(second.error());
  // Has to be asked before is_green, which is false for a time-out too: in the other order running
  // out of time would be reported and remembered as a repeatability failure.
  if (second->output.timed_out) {
    // What was left of the call's time ran out: nothing is known about repeatability, and a call
    // with more time may well pass, so this is not remembered as the command's failure.
    static const std::set<std::string> kNone;
    const auto& attachments = second->summary ? second->summary->attachment_paths : kNone;
    // An execution that did not finish may have no summary and so no attachment list, so the start
    // of the repetition is passed along with the possibly empty set.
    const auto artifacts = collect_artifacts(workspace, wd, second_start, attachments);
    co_return bounded(repetition_timeout_result(run, *first, *second, artifacts, *retention, timeout));
  }
  if (!is_green(*second)) {
    static const std::set<std::string> kNone;
    const auto& attachments = second->summary ? second->summary->attachment_paths : kNone;
    const auto artifacts = collect_artifacts(workspace, wd, second_start, attachments);
    auto text = bounded(repeatability_failure_result(run, *first, *second, artifacts, *retention));
    if (!text) co_return std::unexpected(text.error());
    // Kept like any other failure: the same command on an unchanged project is then answered from
    // memory, although its first execution was green.
    state.remember_failure(digest, wd, *text);
    co_return std::move(*text);
  }

  // 17. Green twice: verified only with the repetition's own screenshot.
  const auto second_artifacts = artifacts_from_attachments(workspace, wd, second->summary->attachment_paths);
  if (select_png_artifacts(second_artifacts).empty()) {
    co_return bounded(second_screenshot_result(run, *second, second_artifacts, *retention));
  }
  // Reads the repetition's attachments only, so the network facts belong to the same execution as
  // the summary, tests and artifacts of the passed result.
  const Json network =
      diagnostics::network_diagnostics_from_attachments(workspace, wd, second->summary->attachment_paths);
  co_return bounded(passed_result(run, *first, *second, second_artifacts, *retention, network));
}

}  // namespace mirvak::kernel::tools::playwright
