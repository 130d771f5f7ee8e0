// Reading a Playwright execution's JSON report, or its output, into a bounded summary.
#include "kernel/tools/playwright/report.hpp"

#include <re2/re2.h>

#include <cmath>
#include <limits>
#include <utility>

#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/acceptance/protected_folders.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/playwright/ascii_text.hpp"
#include "kernel/tools/playwright/file_facts.hpp"
#include "kernel/tools/playwright/result.hpp"
#include "kernel/tools/resolve_beneath.hpp"
#include "kernel/tools/workspace_folder.hpp"

namespace mirvak::kernel::tools::playwright {
namespace {

using Json = nlohmann::json;

// Turns what a Playwright run left behind into a PlaywrightReportSummary. The usual path is
// read_report_json, then summarize_report, which settles the root folder, copies the counters and
// lets ReportWalk fill the same summary from the nested suites. The root folder has to come first,
// because the walk resolves spec files against it. Without a report, partial_output_summary pieces
// together one failure from the process output by pattern matching. JSON of an unexpected shape is
// treated as absent rather than as an error, and attachment text is read through
// open_contained_file.
constexpr std::size_t kTitleChars = 300;
constexpr std::size_t kMatcherChars = 500;
constexpr std::size_t kMessageChars = 1200;

// Gives null for a pattern RE2 rejects, with RE2's own logging turned off. Callers treat null as
// "no match": strip_ansi returns its input unchanged and partial_output_summary keeps its default
// wording.
std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingUTF8);
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return nullptr;
  return re;
}

// The pointer borrows from `object` and is valid only while that JSON value lives unchanged. A key
// that holds JSON null still gives a pointer; only a missing key or a non-object gives nullptr.
const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& object, const char* key) {
  const Json* m = member(object, key);
  return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

/// A whole number that is not negative, however the JSON value stores it.
std::optional<std::uint64_t> as_unsigned(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A non-negative number can also be stored as signed, for instance when built from an int. The
  // sign is tested before the cast, since -1 would otherwise become the largest 64-bit value.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// Missing, negative and fractional values all read as 0, so a caller cannot tell them from a real
// zero.
std::uint64_t unsigned_member(const Json& object, const char* key) {
  const Json* m = member(object, key);
  return m != nullptr ? as_unsigned(*m).value_or(0) : 0;
}

std::uint64_t duration_of(const Json& stats) {
  const Json* m = member(stats, "duration");
  if (m == nullptr || !m->is_number()) return 0;
  // Integers skip the double conversion below, which would lose precision above 2^53. Fractional
  // durations are cut, not rounded: 1534.7 gives 1534.
  if (m->is_number_integer()) return as_unsigned(*m).value_or(0);
  const double d = m->get<double>();
  if (std::isnan(d) || d <= 0) return 0;
  // As a double this literal is 2^64, one past the largest uint64_t. Casting such a value, or
  // infinity, is undefined behaviour, so it is capped here before the cast.
  if (d >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(d);
}

std::string location_text(const Json& holder) {
  const std::string* file = string_member(holder, "file");
  return (file != nullptr ? *file : std::string("unknown")) + ":" + std::to_string(unsigned_member(holder, "line")) +
         ":" + std::to_string(unsigned_member(holder, "column"));
}

// The value under matcherResult wins over one directly on the error, even when it is an array or
// object and therefore yields nothing. JSON null counts as a value and is returned, so the failure
// then shows an explicit null.
std::optional<Json> matcher_value(const Json& error, const char* key) {
  const Json* found = nullptr;
  if (const Json* mr = member(error, "matcherResult"); mr != nullptr) found = member(*mr, key);
  if (found == nullptr) found = member(error, key);
  if (found == nullptr || found->is_array() || found->is_object()) return std::nullopt;
  if (found->is_string()) return Json(truncate(found->get_ref<const std::string&>(), kMatcherChars));
  return *found;
}

// A string "path" is required before anything else, and failure_of relies on this when it
// dereferences the path. After that either the name, in any letter case, or a markdown content
// type is enough.
bool is_error_context(const Json& attachment) {
  if (string_member(attachment, "path") == nullptr) return false;
  if (const std::string* name = string_member(attachment, "name");
      name != nullptr && ascii_lower(*name).find("error context") != std::string::npos) {
    return true;
  }
  const std::string* type = string_member(attachment, "contentType");
  return type != nullptr && type->find("markdown") != std::string::npos;
}

// Colour codes and surrounding blanks are removed first, because the comparison is for the exact
// sentence. diagnostic_text leaves the codes in.
bool is_stop_early_notice(const Json& error) {
  return trim_blank(strip_ansi(diagnostic_text(error))) == kStopEarlyNotice;
}

// Borrows the two paths and writes straight into the caller's summary, so it must not outlive
// them. summary.root_dir has to be set before the walk starts, as add_spec_file reads it.
struct ReportWalk {
  std::string_view workspace;
  std::string_view working_directory;
  PlaywrightReportSummary& summary;

  // A suite's own specs come before its child suites, depth first. This order decides which titles
  // fill the limited list and which unexpected test becomes the reported failure.
  void suite(const Json& node) {
    if (const Json* specs = member(node, "specs"); specs != nullptr && specs->is_array()) {
      for (const Json& s : *specs) spec(s);
    }
    if (const Json* suites = member(node, "suites"); suites != nullptr && suites->is_array()) {
      for (const Json& child : *suites) suite(child);
    }
  }

  void spec(const Json& node) {
    const std::string* title_member = string_member(node, "title");
    const std::string title = title_member != nullptr ? *title_member : "unnamed test";
    // A full title list does not end the walk: attachments and the first failure are still
    // collected from later specs. Repeated titles are kept.
    if (summary.tests.size() < kSummaryTitleLimit) summary.tests.push_back(title);
    if (const std::string* file = string_member(node, "file");
        file != nullptr && summary.spec_files.size() < kSummarySpecFileLimit) {
      add_spec_file(*file);
    }
    const Json* tests = member(node, "tests");
    if (tests == nullptr || !tests->is_array()) return;
    for (const Json& test : *tests) {
      const Json* last = nullptr;
      if (const Json* results = member(test, "results");
          results != nullptr && results->is_array() && !results->empty()) {
        // Playwright lists one result per attempt, so with retries the last entry is the final
        // one. Attachments and errors of earlier attempts are ignored.
        last = &results->back();
      }
      const Json* attachments = last != nullptr ? member(*last, "attachments") : nullptr;
      if (attachments != nullptr && attachments->is_array()) {
        for (const Json& a : *attachments) {
          if (const std::string* path = string_member(a, "path")) summary.attachment_paths.insert(*path);
        }
      }
      const std::string* status = string_member(test, "status");
      // Only the first unexpected test is recorded, which keeps failures at one entry at most. The
      // test stands after the attachment loop so that every test still contributes its attachment
      // paths.
      if (status == nullptr || *status != "unexpected" || !summary.failures.empty()) continue;
      summary.failures.push_back(failure_of(node, title, last, attachments));
    }
  }

  // Combines the spec's location with the first error of the last attempt. Without an error the
  // message is a fixed text, and "expected" and "actual" are left out entirely, whereas
  // "page_context" is present as null when no text was read.
  Json failure_of(const Json& spec_node, const std::string& title, const Json* last, const Json* attachments) const {
    const Json* first_error = nullptr;
    if (last != nullptr) {
      if (const Json* errors = member(*last, "errors"); errors != nullptr && errors->is_array() && !errors->empty()) {
        first_error = &errors->front();
      }
    }
    Json page_context = nullptr;
    if (attachments != nullptr && attachments->is_array()) {
      for (const Json& a : *attachments) {
        if (!is_error_context(a)) continue;
        // An attachment that cannot be read does not end the search; the next matching one is
        // tried.
        if (auto text = read_bounded_text(workspace, working_directory, *string_member(a, "path"))) {
          page_context = std::move(*text);
          break;
        }
      }
    }
    Json failure{{"test", title},
                 {"location", location_text(spec_node)},
                 {"message", first_error != nullptr ? diagnostic_text(*first_error) : "Playwright test failed"},
                 {"page_context", std::move(page_context)}};
    if (first_error != nullptr) {
      if (auto v = matcher_value(*first_error, "expected")) failure["expected"] = std::move(*v);
      if (auto v = matcher_value(*first_error, "actual")) failure["actual"] = std::move(*v);
    }
    return failure;
  }

  // Lists a spec file only if it exists as a regular file inside the workspace. A relative name
  // starts at the report's root folder when known, else at the working directory: with workspace
  // /w, root "e2e" and file "login.spec.ts" the candidate is /w/e2e/login.spec.ts.
  void add_spec_file(const std::string& file) {
    std::string candidate;
    if (file.starts_with('/')) {
      candidate = file;
    } else if (summary.root_dir) {
      candidate = join_path(join_path(workspace, *summary.root_dir), file);
    } else {
      candidate = join_path(working_directory, file);
    }
    // Both sides are made canonical so that a link inside the workspace pointing elsewhere is
    // compared by its real target. If either path cannot be canonicalised, the file is left out.
    const auto ws = canonical_path(workspace);
    const auto canon = canonical_path(candidate);
    if (!ws || !canon || !relative_below(*ws, *canon)) return;
    const auto facts = stat_path(*canon);
    if (!facts || !facts->regular) return;
    if (acceptance::any_regime_asked() && acceptance::ProtectedFolders::of_workspace(workspace)->holds_path(*canon)) {
      return;
    }
    std::string shown = relative_display(*ws, *canon);
    // Several specs usually share one file. Comparing the displayed canonical form also merges
    // different spellings of the same path.
    for (const auto& known : summary.spec_files) {
      if (known == shown) return;
    }
    summary.spec_files.push_back(std::move(shown));
  }
};

}  // namespace

std::string strip_ansi(std::string_view text) {
  // Matches ESC and "[", then parameter bytes, intermediate bytes and one final byte, so
  // "\x1b[31mError\x1b[0m" becomes "Error". Escape sequences that do not begin with ESC and "["
  // stay in the text.
  const auto re = compile(R"(\x1b\[[0-?]*[ -/]*[@-~])");
  std::string out(text);
  if (!re) return out;
  RE2::GlobalReplace(&out, *re, "");
  return out;
}

std::string diagnostic_text(const Json& value) {
  // A key counts only when it holds a string: a numeric "message" falls through to "stack", while
  // an empty string is returned as it is.
  if (const std::string* m = string_member(value, "message")) return truncate(*m, kMessageChars);
  if (const std::string* s = string_member(value, "stack")) return truncate(*s, kMessageChars);
  if (value.is_string()) return truncate(value.get_ref<const std::string&>(), kMessageChars);
  return "Playwright failed";
}

std::string relative_display(std::string_view base, std::string_view path) {
  const std::string b = canonical_path(base).value_or(std::string(base));
  const std::string p = canonical_path(path).value_or(std::string(path));
  // The result goes into JSON, which must be UTF-8, so invalid bytes are replaced. Such a shown
  // path may therefore no longer name the file on disk.
  std::string shown = text::utf8_lossy(relative_below(b, p).value_or(p));
  for (char& c : shown) {
    if (c == '\\') c = '/';
  }
  return shown;
}

util::Fd open_contained_file(std::string_view root, std::string_view path, std::uint64_t limit) {
  auto folder = WorkspaceFolder::open(root);
  if (!folder) return {};
  auto reached = open_beneath_no_links(**folder, path, OpenAs::file);
  // Type and size come from the entry that was reached, not from a second look at the path, which
  // could by then name something else. A file of exactly `limit` bytes is accepted.
  if (!reached || !reached->is_regular() || static_cast<std::uint64_t>(reached->info.st_size) > limit) return {};
  if (acceptance::any_regime_asked() &&
      acceptance::ProtectedFolders::of_workspace(root)->holds_reached(reached->enclosing_fd(), reached->path,
                                                                      reached->fd.get())) {
    return {};
  }
  return std::move(reached->fd);
}

std::optional<std::string> read_contained_file(std::string_view root, std::string_view path, std::uint64_t limit) {
  const util::Fd fd = open_contained_file(root, path, limit);
  if (!fd.valid()) return std::nullopt;
  auto bytes = read_fd_bounded(fd.get(), limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The answer holds only for this moment, and for the larger limit. A 5 MiB .md file passes here
// and is listed as an artifact, yet read_bounded_text refuses it as page context.
bool is_contained_bounded_file(std::string_view root, std::string_view path) {
  return open_contained_file(root, path, kContainedFileLimit).valid();
}

std::optional<std::string> read_bounded_text(std::string_view root, std::string_view base, std::string_view path) {
  // `base` only decides where a relative path starts; containment is still judged against `root`.
  const std::string candidate = path.starts_with('/') ? std::string(path) : join_path(base, path);
  // The limit is applied again while reading: the file may have grown since it was opened.
  auto bytes = read_contained_file(root, candidate, kPageContextFileLimit);
  if (!bytes || !text::is_valid_utf8(*bytes)) return std::nullopt;
  return truncate(*bytes, kMessageChars);
}

std::optional<Json> read_report_json(const RunFolder& folder, const std::string& name, std::string_view stdout_bytes) {
  // A report file that is present but does not parse also falls through to the standard output.
  if (auto bytes = folder.read(name, kReportFileLimit)) {
    if (auto value = kernel::json::parse_value(*bytes)) return std::move(*value);
  }
  if (auto value = kernel::json::parse_value(stdout_bytes)) return std::move(*value);
  return std::nullopt;
}

PlaywrightReportSummary summarize_report(const Json& report, std::string_view workspace,
                                         std::string_view working_directory) {
  PlaywrightReportSummary summary;
  if (!report.is_object()) return summary;
  const std::string* root = nullptr;
  if (const Json* config = member(report, "config")) {
    root = string_member(*config, "rootDir");
    // The first project's testDir stands in only when the configuration has no string rootDir.
    if (root == nullptr) {
      if (const Json* projects = member(*config, "projects");
          projects != nullptr && projects->is_array() && !projects->empty()) {
        root = string_member(projects->front(), "testDir");
      }
    }
  }
  if (root != nullptr) {
    // A relative root starts at the working directory but is stored relative to the workspace:
    // with workspace /w, working directory /w/app and root "tests", root_dir becomes "app/tests".
    // add_spec_file joins it to the workspace again.
    const std::string root_path = root->starts_with('/') ? *root : join_path(working_directory, *root);
    summary.root_dir = relative_display(workspace, root_path);
  }
  if (const Json* stats = member(report, "stats")) {
    const std::uint64_t expected = unsigned_member(*stats, "expected");
    summary.flaky = unsigned_member(*stats, "flaky");
    // Flaky tests passed in the end, so they count as passed as well as flaky: 7 expected and 2
    // flaky give 9 passed. The comparison subtracts because the unsigned sum would wrap on
    // overflow; the result is capped instead.
    summary.passed = expected > std::numeric_limits<std::uint64_t>::max() - summary.flaky
                         ? std::numeric_limits<std::uint64_t>::max()
                         : expected + summary.flaky;
    summary.unexpected = unsigned_member(*stats, "unexpected");
    summary.skipped = unsigned_member(*stats, "skipped");
    summary.duration_ms = duration_of(*stats);
  }
  ReportWalk walk{workspace, working_directory, summary};
  if (const Json* suites = member(report, "suites"); suites != nullptr && suites->is_array()) {
    for (const Json& s : *suites) walk.suite(s);
  }
  // Report-level errors matter only when no test failure was found. The stop-early notice is
  // passed over because it names no cause, and the break keeps the list at one entry.
  if (summary.failures.empty()) {
    if (const Json* errors = member(report, "errors"); errors != nullptr && errors->is_array()) {
      for (const Json& e : *errors) {
        if (is_stop_early_notice(e)) continue;
        const Json* where = member(e, "location");
        summary.failures.push_back(Json{{"test", "global Playwright error"},
                                        {"location", where != nullptr ? Json(location_text(*where)) : Json(nullptr)},
                                        {"message", diagnostic_text(e)}});
        break;
      }
    }
  }
  return summary;
}

std::optional<PlaywrightReportSummary> partial_output_summary(std::string_view output, std::string_view workspace,
                                                              std::string_view working_directory) {
  // Colour codes go first, since they could split the phrases searched for below and sit in front
  // of the text the line patterns anchor on. The later string views point into `t`, so it must
  // stay unchanged.
  const std::string t = strip_ansi(output);
  const std::string lower = ascii_lower(t);
  if (lower.find("test timeout") == std::string::npos && lower.find("locator.") == std::string::npos &&
      lower.find("expect(") == std::string::npos) {
    return std::nullopt;
  }
  std::string title = "partial Playwright failure";
  // Takes the first numbered heading of the output: "  1) login.spec.ts:3:1 logs in  " gives
  // "login.spec.ts:3:1 logs in". Without one the default title stays.
  if (const auto re = compile(R"((?m)^\s*\d+\)\s+([^\r\n]+?)\s*$)")) {
    std::string found;
    if (RE2::PartialMatch(t, *re, &found)) title = truncate(trim_blank(found), kTitleChars);
  }
  std::string message = "Playwright test timed out before the full report was written";
  // "Error:" must be the first text on its line, so "TimeoutError: ..." does not match and the
  // timeout wording is kept unless another line does.
  if (const auto re = compile(R"((?m)^\s*(Error:\s*[^\r\n]+)$)")) {
    std::string found;
    if (RE2::PartialMatch(t, *re, &found)) message = truncate(trim_blank(found), kMessageChars);
  }
  // A set drops paths printed more than once and fixes their order, so the page context below
  // comes from the first readable .md file by path, not by output order.
  std::set<std::string> artifacts;
  std::string_view rest = t;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = trim_blank(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    const auto at = line.find("test-results/");
    if (at == std::string_view::npos) continue;
    // Everything from "test-results/" to the end of the line is taken as the path, less closing
    // dots and colons: "see test-results/login/trace.zip." gives "test-results/login/trace.zip".
    // Further words after the name make the extension test fail and the line is skipped.
    std::string_view named = line.substr(at);
    while (!named.empty() && (named.back() == '.' || named.back() == ':')) named.remove_suffix(1);
    if (!named.ends_with(".md") && !named.ends_with(".png") && !named.ends_with(".zip")) continue;
    std::string joined = join_path(working_directory, named);
    if (is_contained_bounded_file(workspace, joined)) artifacts.insert(std::move(joined));
  }
  Json page_context = nullptr;
  for (const auto& path : artifacts) {
    const auto ext = file_extension(path);
    if (!ext || ascii_lower(*ext) != "md") continue;
    if (auto text = read_bounded_text(workspace, working_directory, path)) {
      page_context = std::move(*text);
      break;
    }
  }
  const auto location = web_server_source_location(t, workspace, working_directory);
  PlaywrightReportSummary summary;
  summary.tests = {title};
  summary.failures.push_back(Json{{"test", title},
                                  {"location", location ? Json(*location) : Json(nullptr)},
                                  {"message", message},
                                  {"page_context", std::move(page_context)}});
  // Matches the single failure above. The other counters stay 0 because the output was not
  // searched for them.
  summary.unexpected = 1;
  summary.attachment_paths = std::move(artifacts);
  return summary;
}

std::optional<std::string> web_server_source_location(std::string_view output, std::string_view workspace,
                                                      std::string_view working_directory) {
  const std::string w = text::utf8_lossy(workspace);
  const std::string d = text::utf8_lossy(working_directory);
  const auto is_number = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // The workspace is looked for first and the working directory only when the line lacks it.
    // With workspace /w, "at start (/w/server.js:10:5)" is cut to "/w/server.js:10:5", split at
    // its last two colons and returned as "server.js:10:5".
    auto at = w.empty() ? std::string_view::npos : line.find(w);
    if (at == std::string_view::npos && !d.empty()) at = line.find(d);
    if (at == std::string_view::npos) continue;
    std::string_view tail = trim_blank(line.substr(at));
    while (!tail.empty() && (tail.back() == ')' || tail.back() == ']' || tail.back() == '}')) tail.remove_suffix(1);
    const auto c2 = tail.rfind(':');
    if (c2 == std::string_view::npos) continue;
    // For c2 == 0, c2 - 1 would wrap and search the whole text again. Searching at 0 finds the
    // same colon, which the next test rejects.
    const auto c1 = tail.rfind(':', c2 == 0 ? 0 : c2 - 1);
    if (c1 == std::string_view::npos || c1 == c2) continue;
    const std::string_view path = tail.substr(0, c1);
    const std::string_view line_no = tail.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view column = tail.substr(c2 + 1);
    // A line that mentions the folder without a numeric line and column is passed over, and the
    // search goes on with the next one.
    if (!is_number(line_no) || !is_number(column)) continue;
    std::string_view relative;
    if (path.starts_with(w)) {
      relative = path.substr(w.size());
    } else if (path.starts_with(d)) {
      relative = path.substr(d.size());
    } else {
      continue;
    }
    while (relative.starts_with('/') || relative.starts_with('\\')) relative.remove_prefix(1);
    std::string shown(relative);
    for (char& c : shown) {
      if (c == '\\') c = '/';
    }
    return shown + ":" + std::string(line_no) + ":" + std::string(column);
  }
  return std::nullopt;
}

}  // namespace mirvak::kernel::tools::playwright
