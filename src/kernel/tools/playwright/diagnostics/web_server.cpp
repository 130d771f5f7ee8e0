// Web-server diagnostics of a failed Playwright run.
#include "kernel/tools/playwright/diagnostics/web_server.hpp"

#include <re2/re2.h>

#include <array>
#include <set>

#include "kernel/json/value_tree.hpp"
#include "kernel/text/lines.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/playwright/diagnostics/evidence_access.hpp"
#include "kernel/tools/playwright/file_facts.hpp"
#include "kernel/tools/playwright/report.hpp"
#include "kernel/tools/playwright/result.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

using Json = nlohmann::json;

// Builds the JSON diagnostic for a web server that failed before the browser tests, and reads the
// inputs and the answer of the runtime-binding probe. URLs found in the configuration and in the
// output go into web_server_diagnostic, which picks a report by category and falls back to
// web_server_failure_message for the general case. For the probe, text is narrowed step by step:
// from an error message to a local name, from a location to a source file, from that source to the
// exported name, and from the process result to a checked object. The functions keep no state
// between calls apart from compiled patterns.
constexpr std::uint64_t kConfigTextLimit = 1'048'576;
// Probe output above this size is rejected whole, because JSON cut in the middle could not be
// parsed.
constexpr std::size_t kProbeOutputLimit = 65'536;
// These are the results JavaScript's typeof can give; a probe answer with another type name is not
// accepted.
constexpr std::array<std::string_view, 8> kJavaScriptTypes{"undefined", "object", "boolean", "number",
                                                           "bigint",    "string", "symbol",  "function"};

re2::StringPiece server_piece(std::string_view text) { return {text.data(), text.size()}; }

// The pattern is compiled once, on first use. It takes ASCII names only, so an identifier with
// other letters is refused although JavaScript allows it.
const RE2& server_identifier_pattern() {
  static const RE2 pattern("^[A-Za-z_$][A-Za-z0-9_$]*$");
  return pattern;
}

bool server_is_identifier(const std::string& name) { return RE2::FullMatch(name, server_identifier_pattern()); }

bool server_is_js_type(std::string_view type) {
  for (const auto known : kJavaScriptTypes) {
    if (type == known) return true;
  }
  return false;
}

std::string server_join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

Json server_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

std::vector<std::string> extract_urls(std::string_view text) {
  static const RE2 pattern(R"re((https?://[^\s"'<>`)\]]+))re");
  if (!pattern.ok()) return {};
  std::set<std::string> found;
  re2::StringPiece input = server_piece(text);
  std::string url;
  while (RE2::FindAndConsume(&input, pattern, &url)) found.insert(url);
  return {found.begin(), found.end()};
}

// The configuration is scanned as plain text, not evaluated, so a URL in a comment counts too. A
// missing path or unreadable file gives the same empty list as a file without URLs.
std::vector<std::string> configured_urls(const std::optional<std::string>& config_path) {
  if (!config_path) return {};
  auto bytes = read_file_bounded(*config_path, kConfigTextLimit);
  if (!bytes) return {};
  return extract_urls(*bytes);
}

std::vector<std::string> observed_urls(std::string_view output) {
  std::set<std::string> found;
  for (const auto line : text::split_lines(output)) {
    const std::string lower = ascii_lowered(line);
    bool announces = false;
    for (const std::string_view marker : {"running", "listening", "started", "available at", "server at"}) {
      if (lower.find(marker) != std::string::npos) announces = true;
    }
    if (!announces) continue;
    for (auto& url : extract_urls(line)) found.insert(std::move(url));
  }
  // The order is alphabetical, not the order of printing; web_server_diagnostic takes the front
  // element as the endpoint.
  return {found.begin(), found.end()};
}

// Searches in two passes. A JavaScript error name on any line beats a general "error" line, even
// one printed earlier, and sets the kind itself. Only when no such name is found does the category
// choose between timeout and process exit, with a fixed sentence if no line fits.
std::pair<std::string, std::string> web_server_failure_message(std::string_view text, std::string_view category) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kPrefixes{{
      {"TypeError:", "runtime_type_error"},
      {"ReferenceError:", "runtime_reference_error"},
      {"SyntaxError:", "runtime_syntax_error"},
      {"RangeError:", "runtime_range_error"},
      {"URIError:", "runtime_uri_error"},
      {"EvalError:", "runtime_eval_error"},
  }};
  const auto lines = text::split_lines(text);
  for (const auto line : lines) {
    for (const auto& [prefix, kind] : kPrefixes) {
      // Within one line the table order decides, not the position in the text.
      const auto at = line.find(prefix);
      if (at == std::string_view::npos) continue;
      std::string_view message = line.substr(at);
      // Drops the engine's trailing explanation: "TypeError: x is not a function. (In 'x()', 'x'
      // is undefined)" becomes "TypeError: x is not a function."
      message = message.substr(0, message.find(" (In '"));
      return {std::string(kind), truncate(text::utf8_lossy(trim_ascii(message)), 300)};
    }
  }
  const bool timeout = category == "web_server_timeout";
  const std::string kind = timeout ? "startup_timeout" : "startup_process_exit";
  for (const auto line : lines) {
    // The tag is 11 characters long and can be repeated, so it is removed until the line no longer
    // starts with it.
    std::string_view rest = trim_ascii(line);
    while (rest.starts_with("[WebServer]")) rest = trim_ascii(rest.substr(11));
    if (rest.empty()) continue;
    const std::string lower = ascii_lowered(rest);
    // This line only says that the configured process failed; since it can contain "error" itself,
    // it would otherwise hide the server's own message further down.
    if (lower.find("process from config.webserver") != std::string::npos) continue;
    if (lower.find("error") == std::string::npos) continue;
    return {kind, truncate(text::utf8_lossy(rest), 300)};
  }
  return {kind, timeout ? "Configured web server did not become ready before the startup timeout."
                        : "Configured web server exited before browser tests could start."};
}

// The two port categories are answered from the URL lists alone; the output is searched only for
// the two web-server categories. Any other category gives nothing.
std::optional<Json> web_server_diagnostic(std::string_view category, std::string_view output,
                                          std::string_view workspace, std::string_view working_directory,
                                          const std::vector<std::string>& configured,
                                          const std::vector<std::string>& observed) {
  if (category == "port_in_use") {
    // An announced address is preferred to a configured one, as it comes from the run itself; the
    // fixed phrase keeps the message readable when both lists are empty.
    const std::string endpoint = !observed.empty()     ? observed.front()
                                 : !configured.empty() ? configured.front()
                                                       : std::string("configured endpoint");
    return Json{{"failure_kind", "configured_web_server_endpoint_in_use"},
                {"message", "Configured web server endpoint " + endpoint +
                                " is already in use after Playwright Tool cleaned its session-owned background "
                                "processes."},
                {"source", nullptr},
                {"endpoint", endpoint},
                {"configured_urls", server_list(configured)},
                {"observed_urls", server_list(observed)},
                {"process_effect", "configured_web_server_was_not_started_before_browser_tests"},
                {"session_owned_process_cleanup_attempted", true},
                {"repair_scope", "project_playwright_web_server_endpoint_or_external_process"},
                {"next_action",
                 "Inspect the project Playwright webServer endpoint and process lifecycle; consider "
                 "reuseExistingServer only when the existing server is intentional."},
                {"manual_replay_adds_evidence", false}};
  }
  if (category == "port_mismatch") {
    return Json{{"failure_kind", "configured_observed_endpoint_mismatch"},
                {"message", "Configured web server endpoint " + server_join(configured) +
                                " does not match announced endpoint " + server_join(observed) + "."},
                {"source", nullptr},
                {"configured_urls", server_list(configured)},
                {"observed_urls", server_list(observed)},
                {"process_effect", "configured_web_server_exited_or_never_became_ready_at_expected_endpoint"},
                {"repair_scope", "project_web_server_startup_or_playwright_configuration"},
                {"manual_replay_adds_evidence", false}};
  }
  if (category != "web_server_error" && category != "web_server_timeout") return std::nullopt;
  // Colour codes have to go first: one in the middle of "TypeError:" or of a path would keep the
  // searches below from matching.
  const std::string t = strip_ansi(output);
  const auto source = web_server_source_location(t, workspace, working_directory);
  const Json source_json = source ? Json(*source) : Json(nullptr);
  // The builtin rejection is tested before the general message because it names the module and has
  // its own repair advice. A timeout skips this test.
  if (category == "web_server_error") {
    static const RE2 builtin(R"re(Browser build cannot import Bun builtin:\s*["'](bun:[^"'\r\n]+)["'])re");
    std::string module;
    if (builtin.ok() && RE2::PartialMatch(server_piece(t), builtin, &module)) {
      // The capture excludes only quotes and line ends, so it can hold invalid bytes, on which
      // nlohmann's dump would throw by default.
      module = text::utf8_lossy(module);
      return Json{{"failure_kind", "browser_build_rejected_runtime_builtin"},
                  {"message", "The configured browser build rejected the Bun runtime builtin " + module +
                                  " and exited before browser tests started."},
                  {"source", source_json},
                  {"runtime_builtin", module},
                  {"process_effect", "configured_browser_client_build_exited_before_browser_tests"},
                  {"repair_scope", "project_browser_build_dependency_boundary"},
                  {"next_action", "Inspect why " + module +
                                      " reached the configured browser build dependency graph and which "
                                      "browser-safe project boundary should provide the required behavior. This "
                                      "evidence does not by itself prescribe a bundle target or project "
                                      "architecture."},
                  {"manual_replay_adds_evidence", false}};
    }
  }
  auto [kind, message] = web_server_failure_message(t, category);
  return Json{{"failure_kind", kind},
              {"message", message},
              {"source", source_json},
              {"process_effect", category == "web_server_timeout"
                                     ? "configured_web_server_did_not_become_ready_before_browser_tests"
                                     : "configured_web_server_exited_before_browser_tests"},
              {"repair_scope", "project_web_server_source_or_configuration"},
              {"manual_replay_adds_evidence", false}};
}

// Takes the first match in the text: "TypeError: serve is not a function" gives "serve". A member
// call such as "a.b is not a function" does not match, because the name must be a single
// identifier followed by white space.
std::optional<std::string> failed_runtime_binding(std::string_view text) {
  static const RE2 pattern(
      R"re((?:TypeError|ReferenceError):\s*([A-Za-z_$][A-Za-z0-9_$]*)\s+(?:is not a function|is not defined))re");
  std::string name;
  if (!pattern.ok() || !RE2::PartialMatch(server_piece(text), pattern, &name)) return std::nullopt;
  return name;
}

// A relative path is tried below the workspace first, then below the working directory. With "/w",
// "/w/app" and "src/a.ts" that means "/w/src/a.ts", then "/w/app/src/a.ts"; the first regular file
// wins.
std::optional<std::string> source_path_from_location(std::string_view workspace, std::string_view working_directory,
                                                     std::string_view location) {
  const auto split = split_location(location);
  if (!split || split->path.empty()) return std::nullopt;
  std::vector<std::string> candidates;
  if (split->path.starts_with('/')) {
    candidates.emplace_back(split->path);
  } else {
    candidates.push_back(join_path(workspace, split->path));
    candidates.push_back(join_path(working_directory, split->path));
  }
  for (const auto& candidate : candidates) {
    auto resolved = resolve_path(workspace, text::utf8_lossy(candidate));
    // A candidate that does not resolve only moves the search on to the next one.
    if (!resolved) continue;
    const auto facts = stat_path(*resolved);
    if (facts && facts->regular) return *resolved;
  }
  return std::nullopt;
}

// Maps a local name back to the name "bun" exports. For import { serve as s, type Server } from
// "bun", the local "s" gives "serve" and "Server" gives itself. Only imports with a brace list
// directly after the keyword are seen, not default or namespace imports.
std::optional<std::string> bun_imported_binding(std::string_view source, std::string_view local) {
  static const RE2 pattern(R"re((?s)import\s*\{([^}]*)\}\s*from\s*["']bun["'])re");
  if (!pattern.ok()) return std::nullopt;
  re2::StringPiece input = server_piece(source);
  std::string group;
  while (RE2::FindAndConsume(&input, pattern, &group)) {
    // This view and the words cut from it point into group, so they are valid only until the next
    // match overwrites it.
    std::string_view rest = group;
    while (true) {
      const auto comma = rest.find(',');
      const std::string_view import_item = rest.substr(0, comma);
      std::vector<std::string_view> words;
      std::size_t at = 0;
      while (at < import_item.size()) {
        const auto start = import_item.find_first_not_of(" \t\r\n\f\v", at);
        if (start == std::string_view::npos) break;
        auto end = import_item.find_first_of(" \t\r\n\f\v", start);
        if (end == std::string_view::npos) end = import_item.size();
        const std::string_view word = import_item.substr(start, end - start);
        // Without the "type" modifier, "type Server" has the same one-word shape as a plain
        // import.
        if (word != "type") words.push_back(word);
        at = end;
      }
      std::optional<std::pair<std::string_view, std::string_view>> names;
      // Other shapes, such as the empty item after a trailing comma, leave names unset and are
      // passed over.
      if (words.size() == 1) names = std::pair{words[0], words[0]};
      if (words.size() == 3 && words[1] == "as") names = std::pair{words[0], words[2]};
      if (names && names->second == local) {
        std::string imported(names->first);
        // A rejected name does not end the search; later items and import statements are still
        // looked at.
        if (server_is_identifier(imported)) return imported;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(comma + 1);
    }
  }
  return std::nullopt;
}

// Accepts the answer only from a run that ended in time with exit code 0, then checks each level:
// size and encoding, JSON object, known type name, list of exports. A failure at any of these
// gives nothing, while a bad entry within the list is merely skipped.
std::optional<Json> parse_bun_binding_probe(const ports::RunOutcome& outcome) {
  if (outcome.timed_out || outcome.exit_code != 0) return std::nullopt;
  if (outcome.stdout_text.size() > kProbeOutputLimit || !text::is_valid_utf8(outcome.stdout_text)) {
    return std::nullopt;
  }
  auto value = kernel::json::parse_value(trim_ascii(outcome.stdout_text));
  if (!value || !value->is_object()) return std::nullopt;
  const std::string* type = json_string(*value, "binding_type");
  const Json* exports = json_array(*value, "matching_exports");
  if (type == nullptr || !server_is_js_type(*type) || exports == nullptr) return std::nullopt;
  Json kept = Json::array();
  for (const auto& entry : *exports) {
    // The cap counts accepted entries, so skipped ones take no place.
    if (kept.size() == 8) break;
    const std::string* name = json_string(entry, "name");
    const std::string* entry_type = json_string(entry, "type");
    if (name == nullptr || entry_type == nullptr || !server_is_identifier(*name) || !server_is_js_type(*entry_type)) {
      continue;
    }
    kept.push_back(Json{{"name", *name}, {"type", *entry_type}});
  }
  // The object is built anew from checked values, so extra fields printed by the process are not
  // passed on.
  return Json{{"binding_type", *type}, {"matching_exports", std::move(kept)}};
}

// The name is inserted unchanged; "serve" gives import { serve } from "bun"; and the names from
// bun_imported_binding are plain identifiers that need no escaping.
std::string bun_import_statement(std::string_view name) { return "import { " + std::string(name) + " } from \"bun\";"; }

}  // namespace mirvak::kernel::tools::playwright::diagnostics
