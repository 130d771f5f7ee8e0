// Result documents of a playwright_test run that ends without a failure diagnosis.
#include "kernel/tools/playwright/run_results.hpp"

#include <optional>

#include "kernel/tools/playwright/diagnostics/failure_record.hpp"
#include "kernel/tools/playwright/result.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

using Json = nlohmann::json;
using diagnostics::argv;
using diagnostics::summary_document;

// Builds the JSON documents for the ways a run can end other than through a failure diagnosis: no
// browser spec, a missing screenshot, a failed or timed-out repetition, and a pass. Each public
// function starts from the common keys of base and adds its own summary, diagnostic and records,
// using small helpers that turn absent values into null, zero or an empty array. Results after a
// repetition share add_repeated_run_records, so evidence, preflight and execution look the same in
// all of them. The functions start no process and change no run state; they only describe the
// RunFacts and ExecutionFacts they are given.
Json shown(const RunFacts& run, const std::string& path) { return relative_display(run.workspace, path); }

// Null when the project has no configuration file. The diagnostics also use this value as their
// location, so that can be null too.
Json config_of(const RunFacts& run) { return run.config ? shown(run, *run.config) : Json(nullptr); }

/// The keys every result of the run carries.
Json base(const RunFacts& run, std::string_view status, std::string_view category) {
  return Json{{"schema_version", kSchemaVersion},
              {"status", status},
              {"category", category},
              {"executor_policy", executor_policy()},
              {"working_directory", shown(run, run.working_directory)},
              {"config", config_of(run)}};
}

// An execution can lack a summary, for example when it timed out before writing a report. The key
// is then present with null, which differs from a summary that counts zero tests.
Json summary_of(const ExecutionFacts& e) {
  return e.summary ? summary_document(*e.summary, e.output.duration_ms) : Json(nullptr);
}

Json tests_of(const ExecutionFacts& e) { return e.summary ? Json(e.summary->tests) : Json::array(); }

// Gives 0 both for a summary without passed tests and for no summary at all; the summary key of
// the same result tells the two apart.
std::uint64_t passed_of(const ExecutionFacts& e) { return e.summary ? e.summary->passed : 0; }

// The exit code is optional, and a missing one becomes null so that it cannot be read as a
// successful 0.
Json exit_code_of(const ExecutionFacts& e) { return e.output.exit_code ? Json(*e.output.exit_code) : Json(nullptr); }

Json execution_of(const RunFacts& run, const ExecutionFacts& e) {
  return Json{{"argv", argv(run.program, run.arguments)}, {"exit_code", exit_code_of(e)}};
}

// Names the files at the top of the run folder. They belong to the latest execution: after a
// repetition they are the repetition's, and the first execution's copies are found only through
// the retention record.
Json evidence_of(const RunFacts& run, const std::vector<Json>& artifacts) {
  return Json{{"artifacts", artifacts},
              {"report", run.folder->shown("report.json")},
              {"process_log", run.folder->shown("process.log")}};
}

// True means that the listing was skipped because the same preparation inputs had passed one
// earlier; false means that it ran in this call.
Json preflight_of(const RunFacts& run) { return Json{{"cache_hit", run.cache_hit}}; }

/// The records every result of a repeated run ends with: the evidence, with what was kept of the first
/// execution, the preflight and the repeated execution (with its `timed_out` when given).
void add_repeated_run_records(Json& result, const RunFacts& run, const ExecutionFacts& second,
                              const std::vector<Json>& artifacts, const Json& retention,
                              std::optional<bool> timed_out = std::nullopt) {
  Json evidence = evidence_of(run, artifacts);
  // The retention record comes from the copies made before the repetition, so both executions can
  // be inspected from one result.
  evidence["first_execution"] = retention;
  result["evidence"] = std::move(evidence);
  result["preflight"] = preflight_of(run);
  Json execution = execution_of(run, second);
  // The key appears only when the caller passes a value. Failed and timed-out repetitions pass
  // one; the passed and screenshot results leave it out, as a green execution cannot have timed
  // out.
  if (timed_out) execution["timed_out"] = *timed_out;
  result["execution"] = std::move(execution);
}

// Shared by the two screenshot results, which differ only in message and observed facts; code,
// scope and next action are the same whichever execution lacked the PNG.
Json screenshot_diagnostic(const RunFacts& run, std::string_view message, Json observed) {
  return Json{{"code", "playwright_success_screenshot_required"},
              {"phase", "evidence"},
              {"message", message},
              {"location", config_of(run)},
              {"observed_facts", std::move(observed)},
              {"repair_scope", "project_playwright_evidence"},
              {"next_action", kScreenshotInstruction},
              {"rerun", std::string(kToolName)}};
}

/// The first failure of the summary with a non-blank diagnostic text, cut to 500 characters.
Json repeated_failure_text(const ExecutionFacts& e) {
  if (!e.summary) return nullptr;
  for (const auto& failure : e.summary->failures) {
    const std::string text = diagnostic_text(failure);
    // A text made only of spaces, tabs or line breaks is passed over. With the failures "\n" and
    // "expected 2", the second is returned; if all are blank, or there are none, the result is
    // null.
    if (text.find_first_not_of(" \t\r\n") != std::string::npos) return truncate(text, 500);
  }
  return nullptr;
}

std::uint64_t number_or_zero(const Json& object, const char* key) {
  const auto it = object.find(key);
  // A missing key, a value that is not an integer and a negative one all give 0: 7 stays 7, while
  // -3 and 2.5 become 0. The sign is checked before the conversion, as a negative number would
  // otherwise turn into a huge unsigned one.
  return it != object.end() && it->is_number_integer() && *it >= 0 ? it->get<std::uint64_t>() : 0;
}

}  // namespace

// Used when adjacent validation has passed but no browser spec was found. The run stops before the
// command is built, so there is no Playwright summary and the key is set to null.
Json browser_spec_result(const RunFacts& run, const std::string& first_adjacent_file) {
  Json result = base(run, "verification_required", "browser_spec_required");
  result["summary"] = nullptr;
  result["primary_diagnostic"] =
      Json{{"code", "playwright_adjacent_validation_passed_browser_spec_required"},
           {"phase", "adjacent_validation"},
           {"message",
            "The managed Bun acceptance validation passed, but no separate project-authored Playwright browser spec "
            "was found. A local validation pass is not a Playwright pass."},
           {"location", first_adjacent_file.empty() ? Json(nullptr) : shown(run, first_adjacent_file)},
           {"observed_facts",
            {{"adjacent_validation", run.adjacent_validation},
             {"browser_spec_found", false},
             {"adjacent_validation_counts_as_playwright", false}}},
           {"repair_scope", "project_playwright_browser_spec"},
           {"next_action",
            executor_next_action("Preserve the passing Bun acceptance file. Use file tools to create a separate "
                                 "@playwright/test browser spec and project configuration that exercise the requested "
                                 "user-visible behavior.")},
           {"rerun", std::string(kToolName)}};
  // The value lookup throws on anything but a JSON object, so run.adjacent_validation must already
  // hold the validation's record and not the null it starts with. The protocol sets it before it
  // calls this function. A record without process_logs gives an empty array.
  result["evidence"] =
      Json{{"adjacent_validation_process_logs", run.adjacent_validation.value("process_logs", Json::array())}};
  // Written as a constant because the memory of earlier listings has not been consulted at this
  // point.
  result["preflight"] = Json{{"cache_hit", false}};
  result["execution"] = Json{{"playwright_executed", false}, {"reason", "separate_browser_spec_required"}};
  return result;
}

Json first_screenshot_result(const RunFacts& run, const ExecutionFacts& first, const std::vector<Json>& artifacts) {
  Json result = base(run, "verification_required", "screenshot_evidence_required");
  result["summary"] = summary_of(first);
  // The call ends before the retention step, so no copy of the green execution exists. Its report
  // and log are still at the top of the run folder, where the evidence below points.
  result["repeatability"] = Json{{"verified", false}, {"executions", 0}, {"green_execution_retained", false}};
  result["primary_diagnostic"] = screenshot_diagnostic(
      run,
      "The browser suite passed, but it produced no fresh PNG evidence, so this execution cannot become a verified "
      "pass.",
      Json{{"execution_passed", true},
           {"passed", passed_of(first)},
           {"png_artifacts", 0},
           {"adjacent_validation", run.adjacent_validation}});
  result["tests"] = tests_of(first);
  result["evidence"] = evidence_of(run, artifacts);
  result["preflight"] = preflight_of(run);
  result["execution"] = execution_of(run, first);
  return result;
}

// Describes a repetition that ended without a time-out yet was not green. The second execution
// supplies summary and execution record, the first only its passed count and duration for
// comparison.
Json repeatability_failure_result(const RunFacts& run, const ExecutionFacts& first, const ExecutionFacts& second,
                                  const std::vector<Json>& artifacts, const Json& retention) {
  // The status "test_failed" together with an object as primary diagnostic is what
  // PlaywrightRunState::remember_failure accepts; changing either would stop this failure from
  // being remembered.
  Json result = base(run, "test_failed", "repeatability_failed");
  result["phase"] = "repeatability";
  result["summary"] = summary_of(second);
  // Worked out once and used twice, so the repeatability record and the observed facts quote the
  // same text. It is null when the repetition failed without a readable failure.
  const Json repeated = repeated_failure_text(second);
  result["repeatability"] = Json{{"managed_internally", true},
                                 {"first_execution_passed", true},
                                 {"repeated_execution_passed", false},
                                 {"first_passed", passed_of(first)},
                                 {"first_process_duration_ms", first.output.duration_ms},
                                 {"repeated_failure", repeated}};
  result["primary_diagnostic"] = Json{
      {"code", "playwright_state_not_isolated"},
      {"phase", "repeatability"},
      {"message",
       "The browser suite passed once, then failed when repeated without a project change. This establishes a "
       "repeatability failure but does not determine which project, test, or environment state caused it."},
      {"location", config_of(run)},
      {"observed_facts",
       {{"first_execution_passed", true},
        {"repeated_execution_passed", false},
        {"repeated_passed", passed_of(second)},
        {"repeated_failed", second.summary ? second.summary->unexpected : 0},
        {"repeated_timed_out", second.output.timed_out},
        {"repeated_failure", repeated}}},
      {"repair_scope", "project_behavior_or_playwright_repeatability"},
      {"next_action", executor_next_action("Inspect databases, files, caches, accounts, browser state, environment "
                                           "state, and project-owned setup and teardown before choosing a repair.")},
      {"rerun", std::string(kToolName)}};
  add_repeated_run_records(result, run, second, artifacts, retention, second.output.timed_out);
  return result;
}

Json repetition_timeout_result(const RunFacts& run, const ExecutionFacts& first, const ExecutionFacts& second,
                               const std::vector<Json>& artifacts, const Json& retention, std::uint64_t timeout_secs) {
  // The separate status keeps a lack of time apart from "test_failed": the tests showed nothing
  // against the project, so the advice is a longer time-out and not an edit.
  Json result = base(run, "timed_out", "tool_timeout");
  result["phase"] = "repeatability";
  result["summary"] = summary_of(second);
  result["repeatability"] = Json{{"verified", false},
                                 {"managed_internally", true},
                                 {"first_execution_passed", true},
                                 {"repeated_execution_passed", false},
                                 {"repeated_execution_timed_out", true},
                                 {"first_passed", passed_of(first)},
                                 {"first_process_duration_ms", first.output.duration_ms}};
  // This is the time-out of the whole call and not the share the repetition had. With 60 seconds,
  // of which the listing and first execution used 45, the repetition had about 15, yet the message
  // names 60.
  const std::string seconds = std::to_string(timeout_secs);
  // The duration of the first execution is given so that the caller can choose a better value: if
  // it took 40000 ms, two executions alone need about 80 seconds, with the listing on top.
  result["primary_diagnostic"] = Json{
      {"code", "playwright_command_timeout"},
      {"phase", "repeatability"},
      {"message", "The browser suite passed once, but its unchanged repetition did not finish within what was left "
                  "of the call's " +
                      seconds +
                      " second time-out, which the listing and both executions share. This is a time-out, not a "
                      "repeatability failure."},
      {"location", config_of(run)},
      {"observed_facts",
       {{"first_execution_passed", true},
        {"first_process_duration_ms", first.output.duration_ms},
        {"repeated_timed_out", true},
        {"timeout_secs", timeout_secs}}},
      {"repair_scope", "playwright_test_timeout"},
      {"next_action", "Call playwright_test again with a timeout_secs long enough for two executions of the suite; "
                      "the first execution alone took " +
                          std::to_string(first.output.duration_ms) + " ms."},
      {"rerun", std::string(kToolName)}};
  add_repeated_run_records(result, run, second, artifacts, retention, true);
  return result;
}

Json second_screenshot_result(const RunFacts& run, const ExecutionFacts& second, const std::vector<Json>& artifacts,
                              const Json& retention) {
  // Has the same status and category as first_screenshot_result. Readers tell them apart by the
  // repeatability record, with 2 executions here and 0 there, and by the message.
  Json result = base(run, "verification_required", "screenshot_evidence_required");
  result["summary"] = summary_of(second);
  result["repeatability"] = Json{{"verified", false},
                                 {"executions", 2},
                                 {"managed_internally", true},
                                 {"first_execution_passed", true},
                                 {"repeated_execution_passed", true},
                                 {"repeated_png_artifacts", 0}};
  result["primary_diagnostic"] = screenshot_diagnostic(
      run,
      "The browser suite passed twice, but the repeated execution produced no fresh PNG evidence, so repeatability "
      "cannot become a verified pass.",
      Json{{"first_execution_passed", true},
           {"repeated_execution_passed", true},
           {"passed", passed_of(second)},
           {"repeated_png_artifacts", 0},
           {"adjacent_validation", run.adjacent_validation}});
  result["tests"] = tests_of(second);
  add_repeated_run_records(result, run, second, artifacts, retention);
  return result;
}

// The only result with status "passed" and with repeatability marked as verified. Counts, tests
// and artifacts come from the repetition; the first execution adds its passed count and duration.
Json passed_result(const RunFacts& run, const ExecutionFacts& first, const ExecutionFacts& second,
                   const std::vector<Json>& artifacts, const Json& retention, const Json& network) {
  Json result = base(run, "passed", "tests_passed");
  result["summary"] = summary_of(second);
  result["tests"] = tests_of(second);
  result["repeatability"] = Json{{"verified", true},
                                 {"executions", 2},
                                 {"managed_internally", true},
                                 {"first_passed", passed_of(first)},
                                 {"first_process_duration_ms", first.output.duration_ms},
                                 {"repeated_process_duration_ms", second.output.duration_ms}};
  const auto scanned = network.find("network_entries_scanned");
  Json requests = Json::array();
  if (const auto it = network.find("requests"); it != network.end() && it->is_array()) {
    // Copies at most the first four requests to keep the result short. With ten in the list four
    // are shown, while observed_requests is taken from its own key and is not reduced by this cut.
    for (std::size_t i = 0; i < it->size() && i < 4; ++i) requests.push_back((*it)[i]);
  }
  const auto methods = network.find("methods");
  const auto truncated = network.find("scan_truncated");
  // Each iterator is compared with end() before it is read, so an empty network object is allowed:
  // it gives false, zeros, an empty methods object and no requests. Trace evidence counts as
  // available only when the number of scanned entries is not 0, so 12 gives true and 0 gives
  // false.
  result["runtime_boundary"] =
      Json{{"trace_evidence_available", scanned != network.end() && scanned->is_number() && *scanned != 0},
           {"observed_requests", number_or_zero(network, "observed_requests")},
           {"document_requests", number_or_zero(network, "document_requests")},
           {"non_document_requests", number_or_zero(network, "non_document_requests")},
           {"non_read_request_candidates", number_or_zero(network, "non_read_request_candidates")},
           {"methods", methods != network.end() ? *methods : Json::object()},
           {"requests", std::move(requests)},
           {"scan_truncated", truncated != network.end() && truncated->is_boolean() && truncated->get<bool>()}};
  // Null when the project had no adjacent files; otherwise the record of the validation that
  // passed before the browser was started.
  result["adjacent_validation"] = run.adjacent_validation;
  add_repeated_run_records(result, run, second, artifacts, retention);
  return result;
}

}  // namespace mirvak::kernel::tools::playwright
