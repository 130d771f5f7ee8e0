// Failure category, fallback message, test-discovery diagnostic and validation messages.
#include "kernel/tools/playwright/diagnostics/failure_classification.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <set>

#include "kernel/text/lines.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/playwright/diagnostics/evidence_access.hpp"
#include "kernel/tools/playwright/file_facts.hpp"
#include "kernel/tools/playwright/resolution.hpp"
#include "kernel/tools/playwright/result.hpp"
#include "kernel/tools/playwright/sorted_walk.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

using Json = nlohmann::json;

// Derives a failure category and readable diagnostics from a run's raw output and its parsed
// report. failure_category tests causes in a fixed order, so an environment problem is named
// before its consequences. primary_message picks the text to show, and test_discovery_diagnostic
// explains the "no_tests" category, including Bun unit tests that Playwright picked up. The last
// two functions serve bun validation output, extracting a missing module or a source position and
// accepting only paths inside the working directory.
constexpr std::array<std::string_view, 8> kClassifyStartMarkers{"process from config.webserver was not able to start",
                                                                "process from config.webserver exited early",
                                                                "webserver process was not able to start",
                                                                "web server process was not able to start",
                                                                "webserver exited early",
                                                                "web server exited early",
                                                                "webserver process exited",
                                                                "web server process exited"};
// Like the start markers, these are compared with lower-cased output, so any new entry must be
// written in lower case or it can never match.
constexpr std::array<std::string_view, 4> kClassifyTimeoutMarkers{"timed out waiting", "server startup timeout",
                                                                  "webserver timeout", "web server timeout"};

bool classify_contains_any(std::string_view text, auto markers) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return text.find(m) != std::string_view::npos; });
}

/// Scheme, host and port of a URL, lower-cased; a text that is no URL stays as written.
std::string classify_origin(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const auto slash = url.find('/', sep + 3);
  return ascii_lowered(slash == std::string_view::npos ? url : url.substr(0, slash));
}

// The pointer refers into the summary and is valid only as long as that lives. It is null both
// without a summary and with one that lists no failures.
const Json* classify_first_failure(const std::optional<PlaywrightReportSummary>& summary) {
  if (!summary || summary->failures.empty()) return nullptr;
  return &summary->failures.front();
}

}  // namespace

// The first match wins, so the order of the checks is part of the result. A missing browser or a
// busy port is reported even when the summary also counts unexpected failures, since those may
// simply follow from it.
std::string failure_category(bool timed_out, std::string_view output,
                             const std::optional<PlaywrightReportSummary>& summary,
                             const std::vector<std::string>& configured_urls,
                             const std::vector<std::string>& observed_urls) {
  const std::string t = ascii_lowered(output);
  const auto has = [&](std::string_view needle) { return t.find(needle) != std::string::npos; };
  if (has("executable doesn't exist") || has("playwright install") || has("browser has not been found")) {
    return "browser_missing";
  }
  if (has("eaddrinuse") || has("address already in use") || has("port is already in use")) return "port_in_use";
  // The phrase " is already used" is too general on its own, so the two configuration names must
  // appear in the output as well.
  if (has(" is already used") && has("reuseexistingserver") && has("config.webserver")) return "port_in_use";
  if (summary && summary->unexpected != 0) return "test_failed";
  const bool start = classify_contains_any(t, kClassifyStartMarkers);
  const bool timeout = classify_contains_any(t, kClassifyTimeoutMarkers);
  if (start || timeout) {
    std::set<std::string> configured;
    for (const auto& url : configured_urls) configured.insert(classify_origin(url));
    const bool mismatch =
        !configured.empty() && std::any_of(observed_urls.begin(), observed_urls.end(), [&](const std::string& url) {
          return !configured.contains(classify_origin(url));
        });
    if (mismatch) return "port_mismatch";
    // When both marker groups match, the timeout is the one reported.
    return timeout ? "web_server_timeout" : "web_server_error";
  }
  if (has("no tests found")) return "no_tests";
  if (summary) {
    // unexpected is already known to be 0 here. A report that counted nothing yields "no_tests"
    // even if the run also timed out.
    const bool zero = summary->passed + summary->unexpected + summary->skipped + summary->flaky == 0;
    if (zero) return "no_tests";
    return timed_out ? "tool_timeout" : "invalid_configuration";
  }
  return timed_out ? "tool_timeout" : "invalid_configuration";
}

// Falls back step by step: the first reported failure's message, the timeout sentence, the first
// non-blank output line, then a fixed sentence, so the result is never empty for want of output.
std::string primary_message(std::string_view output, const std::optional<PlaywrightReportSummary>& summary,
                            bool timed_out) {
  if (const Json* failure = classify_first_failure(summary)) {
    if (const auto* message = json_string(*failure, "message")) return truncate(*message, 1200);
  }
  if (timed_out) return "Playwright command exceeded the configured timeout";
  for (const auto line : text::split_lines(output)) {
    const auto trimmed = trim_ascii(line);
    if (!trimmed.empty()) return truncate(text::utf8_lossy(trimmed), 1200);
  }
  return "Playwright command failed without a diagnostic message";
}

// Applies only to the "no_tests" category and returns nothing for any other. It distinguishes
// three cases: a Bun unit test was selected, a test file failed to load, or the selection was
// simply empty.
std::optional<Json> test_discovery_diagnostic(std::string_view category, std::string_view message,
                                              std::string_view workspace, std::string_view working_directory,
                                              const std::optional<std::string>& config,
                                              const std::vector<std::string>& test_files,
                                              const std::optional<PlaywrightReportSummary>& summary) {
  if (category != "no_tests") return std::nullopt;
  Json requested = Json::array();
  for (const auto& file : test_files) requested.push_back(relative_display(workspace, file));
  const std::string test_root =
      summary && summary->root_dir ? *summary->root_dir : relative_display(workspace, working_directory);

  const std::string m = ascii_lowered(message);
  const bool bun = m.find("bun:") != std::string::npos;
  const Json* failure = classify_first_failure(summary);
  // A failure counts as a load error only if the message doesn't say "no tests found"; otherwise
  // the selection itself was empty.
  const bool has_failure = failure != nullptr && m.find("no tests found") == std::string::npos;

  Json location;
  // The location goes from precise to general: the failure's own position, then the config file,
  // then the working directory. A null location in the report counts as absent.
  if (const Json* loc = failure != nullptr ? json_member(*failure, "location") : nullptr; loc && !loc->is_null()) {
    location = *loc;
  } else if (config) {
    location = relative_display(workspace, *config);
  } else {
    location = relative_display(workspace, working_directory);
  }
  Json facts{{"requested_test_files", requested}, {"effective_test_root", test_root}};
  if (bun) facts["unsupported_protocol"] = "bun:";

  if (bun && has_failure) {
    // The set keeps candidates sorted, so the same project names the same file each time, whatever
    // order test_files came in.
    std::set<std::string> candidates;
    // With an explicit request only those files are considered; the folder walk runs only when
    // none were named.
    if (!test_files.empty()) {
      for (const auto& file : test_files) {
        if (is_test_file_name(file)) candidates.insert(file);
      }
    } else {
      walk_sorted(std::string(working_directory), 6, [&](const SortedEntry& e) {
        // Files in skipped folders are never read below, so their folders need not be walked.
        if (is_path_skipped(e.relative)) return WalkStep::prune;
        if (e.kind == EntryKind::file && is_test_file_name(e.name)) candidates.emplace(e.path);
        return WalkStep::proceed;
      });
    }
    for (const auto& candidate : candidates) {
      // The file must mention bun:test and must not mention @playwright/test, so a file naming
      // both is never blamed as a Bun unit test.
      if (!project_file_contains(working_directory, candidate, "bun:test") ||
          project_file_contains(working_directory, candidate, "@playwright/test")) {
        continue;
      }
      const std::string shown = relative_display(workspace, candidate);
      facts["incompatible_test_file"] = shown;
      facts["incompatible_test_framework"] = "bun:test";
      return build_primary_diagnostic(
          "playwright_bun_unit_test_selected", "test_discovery",
          "Playwright selected a Bun unit test, which is not a browser E2E spec and cannot load in Node Playwright.",
          shown, std::move(facts), "project_playwright_browser_test_selection",
          "Do not rewrite the application runtime, database, or Bun unit test. Exclude this Bun unit test from "
          "Playwright. Create a separate browser E2E spec importing @playwright/test that exercises the rendered "
          "application UI, select it with testDir or testMatch, and encode required build and server startup in "
          "project-owned webServer or browser test setup.");
    }
  }
  // Also reached when the message mentions "bun:" but no candidate qualified; facts then still
  // carries unsupported_protocol.
  if (has_failure) {
    return build_primary_diagnostic("playwright_test_discovery_load_failed", "test_discovery", message,
                                    std::move(location), std::move(facts), "project_playwright_test_discovery",
                                    "Inspect the Playwright test selection, testMatch, and testIgnore boundaries "
                                    "for the named file that the discovery runtime could not load.");
  }
  return build_primary_diagnostic(
      "playwright_test_selection_empty", "test_discovery",
      "Playwright discovered no tests for the requested selection and configured test root.", std::move(location),
      std::move(facts), "project_playwright_test_selection",
      "Inspect test_files and the Playwright testDir, testMatch, and testIgnore configuration for the empty "
      "browser-test selection.");
}

// Resolves the first missing relative module against the folder of the validation file. With
// "/w/app/tests/a.test.ts" and "../src/db", the parts w, app, tests lose "tests" to the ".." and
// gain src and db, giving "/w/app/src/db".
std::optional<std::string> managed_validation_missing_module(std::string_view output, std::string_view validation_file,
                                                             std::string_view workspace,
                                                             std::string_view working_directory) {
  // Only specifiers beginning with "./" or "../" match, so a missing package such as 'zod' is not
  // reported as a project module. The static pattern is compiled once, on first use.
  static const RE2 pattern(R"re(Cannot find module ['"](\.{1,2}/[^'"\r\n]+)['"])re");
  std::string module;
  if (!pattern.ok() || !RE2::PartialMatch(re2::StringPiece(output.data(), output.size()), pattern, &module)) {
    return std::nullopt;
  }
  const std::string file(validation_file);
  const auto slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : file.substr(0, slash);
  std::vector<std::string> parts;
  for (const auto& piece : {folder, module}) {
    for (const auto part : path_components(piece)) {
      if (part != "..") {
        parts.emplace_back(part);
      } else if (parts.empty()) {
        // A ".." with nothing left to remove would climb above the starting point, so no module is
        // named.
        return std::nullopt;
      } else {
        parts.pop_back();
      }
    }
  }
  std::string normalised = file.starts_with('/') ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) normalised += (i == 0 ? "" : "/") + parts[i];
  // The check runs on the path with its ".." parts already removed; on the raw text,
  // "/w/app/../other" would appear to lie below "/w/app". The work is purely textual because the
  // module file doesn't exist and can't be looked up on disk.
  if (!path_starts_with(normalised, working_directory)) return std::nullopt;
  // failure_result in adjacent_validation.cpp cuts off this opening by length and drops the final
  // dot, so the wording must change in both places together.
  return "Cannot find the project module " + relative_display(workspace, normalised) + ".";
}

// Tries the web server search first, then looks through the output word by word for a relative
// "path:line:column" that names a real file. The first hit wins, and it is shown relative to the
// workspace with its line and column unchanged.
std::optional<std::string> managed_validation_source_location(std::string_view output, std::string_view workspace,
                                                              std::string_view working_directory) {
  if (auto found = web_server_source_location(output, workspace, working_directory)) return found;
  // Resolved paths are compared with the canonical folder, because a symbolic link in
  // working_directory could otherwise make the prefix test fail.
  const auto wd_canonical = canonical_path(working_directory);
  if (!wd_canonical) return std::nullopt;
  for (const auto line : text::split_lines(output)) {
    std::size_t at = 0;
    while (at < line.size()) {
      const auto start = line.find_first_not_of(" \t\r\f\v", at);
      if (start == std::string_view::npos) break;
      auto end = line.find_first_of(" \t\r\f\v", start);
      if (end == std::string_view::npos) end = line.size();
      // Moving on before the checks matters: each `continue` below relies on it, and without it a
      // rejected word would be read again forever.
      at = end;
      std::string_view word = line.substr(start, end - start);
      // Brackets, quotes and commas around a word are removed, so "(src/a.test.ts:12:5)," becomes
      // "src/a.test.ts:12:5". Colons are not in the list because split_location needs them.
      constexpr std::string_view kWrapping = "\"(),[]{}";
      const auto first = word.find_first_not_of(kWrapping);
      if (first == std::string_view::npos) continue;
      word = word.substr(first, word.find_last_not_of(kWrapping) - first + 1);
      const auto split = split_location(word);
      // Absolute paths are passed over; this fallback deals only with paths relative to the
      // working directory.
      if (!split || split->path.empty() || split->path.starts_with('/')) continue;
      auto resolved = resolve_path(workspace, text::utf8_lossy(join_path(working_directory, split->path)));
      if (!resolved || !path_starts_with(*resolved, *wd_canonical)) continue;
      const auto facts = stat_path(*resolved);
      if (!facts || !facts->regular) continue;
      return relative_display(workspace, *resolved) + ":" + std::string(split->line) + ":" + std::string(split->column);
    }
  }
  return std::nullopt;
}

}  // namespace mirvak::kernel::tools::playwright::diagnostics
