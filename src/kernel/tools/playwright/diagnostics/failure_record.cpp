// Gathering, writing and condensing the diagnostics of a failed Playwright run.
#include "kernel/tools/playwright/diagnostics/failure_record.hpp"

#include <utility>

#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/playwright/diagnostics/evidence_access.hpp"
#include "kernel/tools/playwright/diagnostics/failure_classification.hpp"
#include "kernel/tools/playwright/diagnostics/primary_selection.hpp"
#include "kernel/tools/playwright/diagnostics/runtime_binding_probe.hpp"
#include "kernel/tools/playwright/diagnostics/trace_diagnostics.hpp"
#include "kernel/tools/playwright/diagnostics/web_server.hpp"
#include "kernel/tools/playwright/file_facts.hpp"
#include "kernel/tools/playwright/result.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

using Json = nlohmann::json;

// Turns an absent diagnostic into an explicit JSON null, so the key stays in the record and a
// reader can tell "looked for, not found" from a key that does not exist.
Json record_optional(const std::optional<Json>& value) { return value ? *value : Json(nullptr); }

/// Playwright colours its messages even when not on a terminal; no colour code reaches a result.
void record_strip_colour(Json& value) {
  // Recurses through arrays and object values and rewrites strings in place. Object keys are left
  // as they are, and numbers, booleans and nulls fall through untouched.
  if (value.is_string()) {
    value = strip_ansi(value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    for (auto& item : value) record_strip_colour(item);
  }
}

// Invalid UTF-8 is replaced item by item because JSON text must be valid UTF-8. An empty list
// gives [] and not null, since the value starts as an array.
Json record_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(text::utf8_lossy(item));
  return out;
}

}  // namespace

// The array is built explicitly, so a program without arguments still gives a one-element list:
// "tool" with {"a", "b"} gives ["tool", "a", "b"], and with {} gives ["tool"].
Json argv(std::string_view program, const std::vector<std::string>& arguments) {
  Json out = Json::array({text::utf8_lossy(program)});
  for (const auto& arg : arguments) out.push_back(text::utf8_lossy(arg));
  return out;
}

// "failed" takes the report's unexpected count, and flaky tests are counted apart from it. The two
// durations differ in source: duration_ms is the report's own figure, process_duration_ms the one
// measured for the whole process.
Json summary_document(const PlaywrightReportSummary& summary, std::uint64_t process_duration_ms) {
  return Json{{"passed", summary.passed},           {"failed", summary.unexpected},
              {"skipped", summary.skipped},         {"flaky", summary.flaky},
              {"duration_ms", summary.duration_ms}, {"process_duration_ms", process_duration_ms}};
}

// The category is tested before the time-out, so a run that timed out with category "test_failed"
// still gives "test_failed". The time-out flag decides only for the remaining categories:
// "port_in_use" gives "timed_out" with the flag set and "configuration_error" without it.
std::string failure_status(std::string_view category, bool timed_out) {
  if (category == "browser_missing" || category == "playwright_not_installed") return "not_configured";
  if (category == "test_failed") return "test_failed";
  return timed_out ? "timed_out" : "configuration_error";
}

// Works in one pass: clean the texts, derive the category, gather the diagnostics that depend on
// it, choose the message, scan the traces, pick the primary diagnostic, then write the full record
// and return the short result. Later steps read earlier values, so the order matters. The input is
// taken by value and therefore lives in the coroutine frame, which keeps references such as
// `output` valid across the co_await.
boost::asio::awaitable<ToolExpected<std::string>> failure_diagnostics(FailureDiagnosticsInput in,
                                                                      model::ToolContext context) {
  const auto& output = in.output;
  std::optional<PlaywrightReportSummary> summary = std::move(in.summary);
  // Colour codes are removed from the stored failures before anything reads them, because the same
  // objects feed the classifier text, the primary selection and the written record.
  if (summary) {
    for (auto& failure : summary->failures) record_strip_colour(failure);
  }
  // 1. The texts every classifier reads.
  const std::string stderr_text = strip_ansi(text::utf8_lossy(output.stderr_bytes));
  // Standard output comes first and standard error after it, so a search for the first matching
  // line prefers standard output.
  const std::string output_text = strip_ansi(text::utf8_lossy(output.stdout_bytes)) + "\n" + stderr_text;
  std::string failure_texts;
  if (summary) {
    for (const auto& failure : summary->failures) {
      if (!failure_texts.empty()) failure_texts += "\n";
      failure_texts += diagnostic_text(failure);
    }
  }
  // Failure texts are appended to the process output, so an address or error that appears only in
  // the report can still be recognised. Without such texts no trailing newline is added.
  const std::string classified = failure_texts.empty() ? output_text : output_text + "\n" + failure_texts;

  // 2-6. Category, web server, runtime binding and page failure.
  const auto configured = configured_urls(in.config);
  const auto observed = observed_urls(classified);
  // Must come before the web-server, binding-probe and test-discovery calls and the status, all of
  // which take the category as input.
  const std::string category = failure_category(output.timed_out, classified, summary, configured, observed);
  const auto web_server =
      web_server_diagnostic(category, classified, in.workspace, in.working_directory, configured, observed);
  // The only awaited step. It runs before the message is chosen because its summary outranks every
  // other message source.
  auto probing = runtime_binding_probe(category, classified, in.workspace, in.working_directory, context.session_id,
                                       context.subprocess_runner);
  const std::optional<Json> runtime_binding = co_await std::move(probing);
  // An empty list with static lifetime lets `failures` be a reference whether or not a report was
  // read, so the code below needs no null case.
  static const std::vector<Json> kNoFailures;
  const auto& failures = summary ? summary->failures : kNoFailures;
  const auto page_failure = page_failure_diagnostic(failures);

  // 7-9. Message, test discovery and status.
  std::string message;
  // The most specific cause wins: binding summary, then web-server message, then the not-found
  // page, then the general message. A diagnostic that yields no text falls through to the next
  // source, so its mere presence does not leave the message empty.
  if (const std::string* s = runtime_binding ? json_string(*runtime_binding, "summary") : nullptr) {
    message = *s;
  } else if (const std::string* m = web_server ? json_string(*web_server, "message") : nullptr) {
    message = *m;
  } else if (page_failure) {
    message = kNotFoundPageMessage;
  } else {
    message = primary_message(classified, summary, output.timed_out);
  }
  // Takes the message chosen above, so it cannot move ahead of that choice.
  const auto test_discovery = test_discovery_diagnostic(category, message, in.workspace, in.working_directory,
                                                        in.config, in.test_files, summary);
  const std::string status = failure_status(category, output.timed_out);

  // 10. What the trace archives hold.
  static const std::set<std::string> kNoAttachments;
  const auto& attachments = summary ? summary->attachment_paths : kNoAttachments;
  const auto page = page_diagnostics_from_attachments(in.workspace, in.working_directory, attachments);
  Json actions = action_diagnostics_from_attachments(in.workspace, in.working_directory, attachments);
  // Adds the page match to `actions` in place. It has to run before `actions` is copied into the
  // selection and the record, or both would lack the result.
  correlate_action_selectors(actions, page);
  Json browser = browser_diagnostics_from_attachments(in.workspace, in.working_directory, attachments);
  Json network = network_diagnostics_from_attachments(in.workspace, in.working_directory, attachments);
  // The contains check matters because operator[] on a missing key of a mutable object would
  // insert a null into `network`, which is itself written to the record.
  Json documents = network.contains("document_responses") ? network["document_responses"] : Json::array();

  // 11-12. Artifacts, report and log.
  const auto artifacts = collect_artifacts(in.workspace, in.working_directory, in.reference_time, attachments);
  const bool preflight = in.phase == "preflight";
  const std::string report_name = preflight ? "preflight.json" : "report.json";
  // The report path is given only when the file is present in the run folder; a run that ended
  // before writing one gets null. The log path below is given without such a check.
  const Json report = in.run_folder->holds_file(report_name) ? Json(in.run_folder->shown(report_name)) : Json(nullptr);
  const Json process_log = in.run_folder->shown(preflight ? "preflight.log" : "process.log");

  // 13. The one primary diagnostic.
  PrimaryDiagnosticInputs selection;
  selection.category = category;
  selection.phase = in.phase;
  selection.message = message;
  // Shown as everywhere else in the result: relative to the workspace.
  if (in.config) selection.config_path = relative_display(in.workspace, *in.config);
  selection.runtime_binding = runtime_binding;
  selection.web_server = web_server;
  selection.test_discovery = test_discovery;
  selection.page_failure = page_failure;
  selection.document_responses = documents;
  selection.actions = actions;
  selection.page = page;
  selection.browser_errors = browser;
  selection.network = network;
  selection.failures = failures;
  selection.timed_out = output.timed_out;
  // The selection holds its own copies, so the originals stay available for the full record below.
  const Json primary = select_primary_diagnostic(selection);

  const Json working_directory = relative_display(in.workspace, in.working_directory);
  const Json config = in.config ? Json(relative_display(in.workspace, *in.config)) : Json(nullptr);
  const Json summary_json = summary ? summary_document(*summary, output.duration_ms) : Json(nullptr);
  // Together with the web-server diagnostic this decides whether the record carries raw standard
  // error: it is kept, cut to 1200, only when neither of the two explains the failure.
  const bool reported_failure = summary && !summary->failures.empty();
  Json artifact_list = Json::array();
  for (const auto& artifact : artifacts) artifact_list.push_back(artifact);

  // 14. The full record, kept for audit.
  Json record{{"schema_version", kSchemaVersion},
              {"status", status},
              {"category", category},
              {"phase", in.phase},
              {"message", message},
              {"executor_policy", executor_policy()},
              {"primary_diagnostic", primary},
              {"working_directory", working_directory},
              {"config", config},
              {"configured_urls", record_list(configured)},
              {"observed_urls", record_list(observed)},
              {"summary", summary_json},
              {"failures", Json(failures)},
              {"action_diagnostics", actions},
              {"page_diagnostics", record_optional(page)},
              {"browser_diagnostics", browser},
              {"network_diagnostics", network},
              {"document_diagnostics", documents},
              {"page_failure_diagnostic", record_optional(page_failure)},
              {"web_server_diagnostic", record_optional(web_server)},
              {"test_discovery_diagnostic", record_optional(test_discovery)},
              {"runtime_binding_diagnostic", record_optional(runtime_binding)},
              {"artifacts", artifact_list},
              {"report", report},
              {"process_log", process_log},
              {"diagnostic_guidance",
               {{"next_step", "repair_project_source_or_configuration_then_rerun_playwright"},
                {"manual_server_or_artifact_probe_needed", false},
                {"duplicate_configured_server_command_needed", false},
                {"configured_server_failure_already_captured", web_server.has_value()},
                {"standalone_build_or_server_command_needed", false},
                {"required_setup_must_be_encoded_in_project_configuration", page_failure.has_value()},
                {"retained_paths_are_audit_artifacts", true}}},
              {"stderr", !web_server && !reported_failure ? Json(truncate(stderr_text, 1200)) : Json(nullptr)},
              {"preflight", {{"cache_hit", in.cache_hit}}},
              {"execution",
               {{"argv", argv(in.program, in.arguments)},
                {"exit_code", output.exit_code ? Json(*output.exit_code) : Json(nullptr)},
                {"timed_out", output.timed_out}}}};
  const std::string diagnostics_name(kDiagnosticsFileName);
  // Serialization and writing come before the result is built, since the result points to this
  // file. If either fails the caller gets the error and not a result naming a file that was not
  // written.
  auto text = kernel::json::value_text(record);
  if (!text) co_return std::unexpected(playwright_serialization_error(text.error().message));
  if (auto written = in.run_folder->write(diagnostics_name, *text); !written) {
    co_return std::unexpected(written.error());
  }

  // 15. The compact result.
  Json shown_artifacts = Json::array();
  // Only the result is shortened: with 7 artifacts the record lists all 7 and the result the first
  // 4.
  for (std::size_t i = 0; i < artifacts.size() && i < kResultArtifactLimit; ++i)
    shown_artifacts.push_back(artifacts[i]);
  // Leaves out the message, the failures and the separate scans; a reader reaches them through
  // evidence.diagnostics. Fields shared with the record come from the same locals, so the two
  // cannot disagree.
  Json result{{"schema_version", kSchemaVersion},
              {"status", status},
              {"category", category},
              {"phase", in.phase},
              {"executor_policy", executor_policy()},
              {"working_directory", working_directory},
              {"config", config},
              {"summary", summary_json},
              {"primary_diagnostic", primary},
              {"evidence",
               {{"diagnostics", in.run_folder->shown(diagnostics_name)},
                {"report", report},
                {"process_log", process_log},
                {"artifacts", std::move(shown_artifacts)}}},
              {"preflight", {{"cache_hit", in.cache_hit}}}};
  co_return bounded_json(std::move(result));
}

}  // namespace mirvak::kernel::tools::playwright::diagnostics
