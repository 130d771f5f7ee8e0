// playwright_test result documents and their size bounding.
#include "kernel/tools/playwright/result.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "kernel/json/value_tree.hpp"
#include "kernel/json/writer.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/playwright/ascii_text.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

using Json = nlohmann::json;

// Builds the JSON documents of playwright_test and keeps their text within a byte budget. A
// failure record starts in build_primary_diagnostic, which cuts the message and passes the record
// through confirmed_failure_facts to fill in the keys it lacks. bounded_json repeats that
// completion on a finished result, measures the text, and while it is too long moves on to a
// smaller form of the document, measuring again until the last one. The functions share no state
// beyond constants: each works on values passed to it.
constexpr std::size_t kStage1Tests = 8;
constexpr std::size_t kStage1Artifacts = 4;
// Message limits count Unicode scalar values, while the result and facts limits count bytes of
// written JSON. A message of 800 four-byte characters therefore still takes 3200 bytes, plus the
// marker.
constexpr std::size_t kStage1Message = 800;
constexpr std::size_t kStage3Message = 600;
constexpr std::size_t kFactsLimitBytes = 2000;

// Gives a copy, and null for a non-object as well as for a missing key, so lookups can be chained:
// without "evidence" the first call gives null, and looking up "report" in that null gives null
// again.
Json member_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? Json(nullptr) : *it;
}

/// The codes whose cause the evidence itself establishes.
constexpr std::array<std::string_view, 20> kConfirmedCodes{"browser_missing",
                                                           "playwright_not_installed",
                                                           "configured_web_server_endpoint_in_use",
                                                           "configured_observed_endpoint_mismatch",
                                                           "startup_process_exit",
                                                           "browser_build_rejected_runtime_builtin",
                                                           "runtime_type_error",
                                                           "runtime_reference_error",
                                                           "runtime_syntax_error",
                                                           "runtime_range_error",
                                                           "runtime_uri_error",
                                                           "runtime_eval_error",
                                                           "runtime_binding_not_callable",
                                                           "document_http_error",
                                                           "document_response_not_html",
                                                           "application_script_response_not_javascript",
                                                           "application_script_load_failed",
                                                           "playwright_test_discovery_load_failed",
                                                           "playwright_test_selection_empty",
                                                           "playwright_bun_unit_test_selected"};

Json retained_details() { return Json{{"details", std::string(kDetailsRetained)}}; }

}  // namespace

// The marker comes on top of `n`: a text cut to 1200 has 1212 scalars. Cutting it again to 800
// drops the old marker with the tail, so markers do not pile up.
std::string truncate(std::string_view text, std::size_t n) {
  if (text::scalar_count(text) <= n) return std::string(text);
  std::string out(text::truncate_scalars(text, n));
  out += kTruncatedMarker;
  return out;
}

Json executor_policy() {
  return Json{{"tool", std::string(kToolName)},
              {"owned_action", "playwright_execution"},
              {"shell_allowed_for_non_owned_actions", true},
              {"call_first", false},
              {"manual_preparation_allowed", true},
              {"bash_or_shell_allowed", true},
              {"instruction", std::string(kExecutorInstruction)}};
}

// Not idempotent: passing in a finished next_action would append the instruction a second time.
// The instruction also stands in the executor policy, so the two copies take about 1000 of the
// 6000 bytes a result may have.
std::string executor_next_action(std::string_view text) {
  std::string out(trim_blank(text));
  out += ' ';
  out += kExecutorInstruction;
  out += " Rerun playwright_test after the project change.";
  return out;
}

// Fills in absent keys only, which lets build_primary_diagnostic and bounded_json both run it on
// the same record. A key that is present with a null value counts as present and stays null.
Json confirmed_failure_facts(Json record) {
  if (!record.is_object()) return record;
  // A missing or non-string member reads as empty instead of throwing; a record without a usable
  // code thus ends up with an undetermined cause.
  const auto text_of = [&](const char* key) {
    const auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string code = text_of("code");
  const std::string message = text_of("message");
  if (!record.contains("confirmed_facts")) {
    // The facts are copied, not moved, so from here on they appear twice in the written text.
    const auto observed = record.find("observed_facts");
    record["confirmed_facts"] = observed != record.end() ? *observed : Json::object();
  }
  if (!record.contains("boundary")) {
    // Confirms only where the run failed; final_root_cause_claimed stays false even for codes
    // whose cause is confirmed below.
    record["boundary"] = Json{
        {"status", "confirmed"}, {"meaning", "current_primary_failure_boundary"}, {"final_root_cause_claimed", false}};
  }
  // "cause" and "hypothesis" are set as a pair, decided by "cause" alone: a record bringing its
  // own cause gets no hypothesis added, and one without a cause has its hypothesis overwritten.
  if (!record.contains("cause")) {
    // The match is exact. The array's declared size must equal the number of codes: a larger size
    // would pad it with empty entries, and a record without a code would then match as confirmed.
    if (std::find(kConfirmedCodes.begin(), kConfirmedCodes.end(), code) != kConfirmedCodes.end()) {
      // The summary is a separate copy of the message, so the later cuts of "message" in
      // bounded_json do not shorten it.
      record["cause"] = Json{{"status", "confirmed"}, {"scope", "execution_boundary"}, {"summary", message}};
      record["hypothesis"] = nullptr;
    } else {
      record["cause"] = Json{{"status", "undetermined"},
                             {"summary",
                              "The normalized evidence establishes this failure boundary but does not determine "
                              "whether project behavior, runtime setup, or the Playwright expectation is wrong."}};
      record["hypothesis"] = Json{{"status", "undetermined"}, {"asserted", false}};
    }
  }
  return record;
}

Json build_primary_diagnostic(std::string_view code, std::string_view phase, std::string_view message, Json location,
                              Json observed_facts, std::string_view repair_scope, std::string_view next_action) {
  Json record{{"code", std::string(code)},
              {"phase", std::string(phase)},
              {"message", truncate(message, 1200)},
              {"location", std::move(location)},
              {"observed_facts", std::move(observed_facts)},
              {"repair_scope", std::string(repair_scope)},
              {"next_action", executor_next_action(next_action)},
              {"rerun", std::string(kToolName)}};
  return confirmed_failure_facts(std::move(record));
}

error::Error playwright_serialization_error(std::string_view writer_message) {
  return error::Error::tool("serialize playwright_test result: " + std::string(writer_message));
}

ToolExpected<std::string> bounded_json(Json result) {
  // Turns a writer failure into the tool's serialization error. After each stage a failed write
  // returns at once, since a smaller form is tried only for size.
  const auto write = [](const Json& value) -> ToolExpected<std::string> {
    auto text = kernel::json::value_text(value);
    if (!text) return std::unexpected(playwright_serialization_error(text.error().message));
    return std::move(*text);
  };
  // Completion comes before the first measurement because it adds keys, and their bytes must count
  // against the limit.
  if (result.is_object()) {
    if (auto it = result.find("primary_diagnostic"); it != result.end()) {
      *it = confirmed_failure_facts(std::move(*it));
    }
  }
  auto text = write(result);
  // A text of exactly 6000 bytes passes. A value that is not an object has no keys to drop, so it
  // is returned whatever its size.
  if (!text || text->size() <= kResultLimitBytes || !result.is_object()) return text;

  // Stage 1: cut the long lists and the message, and move bulky facts out of the document.
  if (auto it = result.find("tests"); it != result.end() && it->is_array() && it->size() > kStage1Tests) {
    // Keeps the leading entries in their order: of 12 tests the first 8 stay.
    it->erase(it->begin() + kStage1Tests, it->end());
  }
  if (auto ev = result.find("evidence"); ev != result.end() && ev->is_object()) {
    if (auto it = ev->find("artifacts"); it != ev->end() && it->is_array() && it->size() > kStage1Artifacts) {
      it->erase(it->begin() + kStage1Artifacts, it->end());
    }
  }
  if (auto pd = result.find("primary_diagnostic"); pd != result.end() && pd->is_object()) {
    if (auto msg = pd->find("message"); msg != pd->end() && msg->is_string()) {
      *msg = truncate(msg->get_ref<const std::string&>(), kStage1Message);
    }
    const Json* facts = nullptr;
    if (auto it = pd->find("confirmed_facts"); it != pd->end()) {
      facts = &*it;
    } else if (auto obs = pd->find("observed_facts"); obs != pd->end()) {
      facts = &*obs;
    }
    // One copy is measured but both keys are replaced, because the facts normally stand under
    // each. Facts of 2000 bytes stay, and may take 4000 in all; at 2001 both become the short
    // reference.
    if (facts != nullptr) {
      auto facts_text = write(*facts);
      if (!facts_text) return std::unexpected(facts_text.error());
      if (facts_text->size() > kFactsLimitBytes) {
        (*pd)["observed_facts"] = retained_details();
        (*pd)["confirmed_facts"] = retained_details();
      }
    }
  }
  // Set before writing so that the flag itself is part of the measured size.
  result["result_truncated"] = true;
  text = write(result);
  if (!text || text->size() <= kResultLimitBytes) return text;

  // Stage 2: only the keys that locate the failure and its evidence.
  Json compact = Json::object();
  // Copies from the document as stage 1 left it, so its cuts carry over. "tests" is not among the
  // keys below and disappears entirely.
  compact["schema_version"] = result.contains("schema_version") ? result["schema_version"] : Json(kSchemaVersion);
  for (const char* key : {"status", "category", "executor_policy", "phase", "working_directory", "config", "summary",
                          "primary_diagnostic", "evidence", "preflight"}) {
    // A key the result lacks is written as null, which keeps the shape of the compact form
    // constant.
    compact[key] = member_or_null(result, key);
  }
  compact["result_truncated"] = true;
  text = write(compact);
  if (!text || text->size() <= kResultLimitBytes) return text;

  // Stage 3: the diagnostic's skeleton, whatever its size.
  const Json pd = member_or_null(result, "primary_diagnostic");
  // Without a primary diagnostic these keys all become null, while the fact references and "rerun"
  // below are still written.
  Json diagnostic = Json::object();
  for (const char* key :
       {"code", "phase", "location", "boundary", "cause", "hypothesis", "repair_scope", "next_action"}) {
    diagnostic[key] = member_or_null(pd, key);
  }
  const Json message = member_or_null(pd, "message");
  diagnostic["message"] =
      message.is_string() ? Json(truncate(message.get_ref<const std::string&>(), kStage3Message)) : Json(nullptr);
  // Replaced regardless of size here, unlike in stage 1, where small facts survive.
  diagnostic["confirmed_facts"] = retained_details();
  diagnostic["observed_facts"] = retained_details();
  diagnostic["rerun"] = std::string(kToolName);
  const Json evidence = member_or_null(result, "evidence");
  // Of the evidence only three references remain; the artifacts go, as do "config", "phase",
  // "summary" and "preflight" at the top level. The schema version is now the constant, where
  // stage 2 preferred the result's own.
  Json skeleton{{"schema_version", kSchemaVersion},
                {"status", member_or_null(result, "status")},
                {"category", member_or_null(result, "category")},
                {"executor_policy", member_or_null(result, "executor_policy")},
                {"working_directory", member_or_null(result, "working_directory")},
                {"primary_diagnostic", std::move(diagnostic)},
                {"evidence",
                 {{"diagnostics", member_or_null(evidence, "diagnostics")},
                  {"report", member_or_null(evidence, "report")},
                  {"process_log", member_or_null(evidence, "process_log")}}},
                {"result_truncated", true}};
  // No size check follows: location, cause and next_action are carried uncut, so this text can
  // still exceed the limit.
  return write(skeleton);
}

}  // namespace mirvak::kernel::tools::playwright
