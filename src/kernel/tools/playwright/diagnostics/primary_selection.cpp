// The ordered rules that pick a failed run's primary diagnostic.
#include "kernel/tools/playwright/diagnostics/primary_selection.hpp"

#include <utility>

#include "kernel/text/lines.hpp"
#include "kernel/tools/playwright/diagnostics/evidence_access.hpp"
#include "kernel/tools/playwright/result.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

using Json = nlohmann::json;

// Reduces the evidence of a failed run to one diagnostic record by testing numbered rules from top
// to bottom and returning at the first match. Small predicates over JSON requests and browser
// errors feed those rules, and missing or oddly typed fields make a predicate fail instead of
// raising an error. Two conditions computed midway, a loaded document and a completely scanned
// page with an empty root, gate rules 6 to 8, 10 and 11. The order carries meaning, because later
// rules rely on earlier ones having returned. page_failure_diagnostic builds a record with the
// keys rule 5 reads, and failure_facts assembles the evidence for rules 12 and 13.
constexpr std::string_view kBehaviorScope = "project_behavior_or_playwright_assertion";

// A missing string becomes JSON null, not an empty string, so callers can test is_null() and move
// on to a second source for the location.
Json select_string_or_null(const Json& object, std::string_view key) {
  const std::string* s = json_string(object, key);
  return s != nullptr ? Json(*s) : Json(nullptr);
}

std::string select_text_or(const Json& object, std::string_view key, std::string_view fallback) {
  const std::string* s = json_string(object, key);
  return s != nullptr ? *s : std::string(fallback);
}

Json select_config_location(const PrimaryDiagnosticInputs& in) {
  return in.config_path ? Json(*in.config_path) : Json(nullptr);
}

// An absent status yields nullopt, which the callers treat as neither success nor an error status;
// only a recorded 0 counts as a failed load.
std::optional<std::int64_t> select_status(const Json& request) {
  const Json* m = json_member(request, "status");
  return m != nullptr ? json_integer(*m) : std::nullopt;
}

bool select_has_failure_text(const Json& request) { return json_string(request, "failure") != nullptr; }

// Accepts a request on its destination or, failing that, on its URL ending. The method must be
// present and spelled exactly GET or HEAD, so a POST to a .js address is not taken for a script
// load.
bool select_is_script_request(const Json& request) {
  const std::string* method = json_string(request, "method");
  if (method == nullptr || (*method != "GET" && *method != "HEAD")) return false;
  const std::string* destination = json_string(request, "destination");
  if (destination != nullptr && *destination == "script") return true;
  const std::string* url = json_string(request, "url");
  if (url == nullptr) return false;
  // The ending is compared with the whole URL and with case kept: /app.js matches here, while
  // /app.js?v=1 is recognised only through a destination of "script".
  for (const std::string_view ext : {".js", ".mjs", ".jsx", ".ts", ".tsx", ".wasm"}) {
    if (url->ends_with(ext)) return true;
  }
  return false;
}

// Needs both a 2xx status and no failure text, so a response that began with 200 and then recorded
// a failure is not a success.
bool select_is_successful(const Json& request) {
  const auto status = select_status(request);
  return status && *status >= 200 && *status <= 299 && !select_has_failure_text(request);
}

// Not the plain opposite of select_is_successful: a 302 or 304 without failure text, or a request
// with neither status nor failure text, is in neither group. Rules 6 and 7 therefore both pass
// over such requests.
bool select_is_failed(const Json& request) {
  const auto status = select_status(request);
  return select_has_failure_text(request) || (status && (*status == 0 || (*status >= 400 && *status <= 599)));
}

std::string select_mime_essence(const Json& request) {
  const std::string* mime = json_string(request, "mime_type");
  if (mime == nullptr) return {};
  // Parameters after the semicolon are dropped before trimming and lowering, so "Text/HTML ;
  // charset=utf-8" becomes "text/html". Without a semicolon find gives npos, and substr then keeps
  // the whole string.
  return ascii_lowered(trim_ascii(std::string_view(*mime).substr(0, mime->find(';'))));
}

bool select_is_html_mime(const Json& request) {
  if (json_string(request, "mime_type") == nullptr) return false;
  const std::string essence = select_mime_essence(request);
  return essence == "text/html" || essence == "application/xhtml+xml" || essence.ends_with("+html");
}

// Looks for a substring of the MIME essence so that variants such as text/javascript and
// application/x-javascript both count. Rules 10 and 11 split on whether such a response exists.
bool select_is_javascript_response(const Json& request) {
  if (!select_is_script_request(request) || !select_is_successful(request)) return false;
  const std::string essence = select_mime_essence(request);
  return essence.find("javascript") != std::string::npos || essence.find("ecmascript") != std::string::npos;
}

// Recognises messages typical of a browser parsing module or TypeScript source as a plain script.
// "Unexpected token" must open the trimmed message, while the other two phrases may stand anywhere
// in it. Since the kind must be page_error, an error matched here but not used by rule 8 is still
// picked up by rule 9.
bool select_is_parser_error(const Json& error) {
  const std::string* kind = json_string(error, "kind");
  const std::string* message = json_string(error, "message");
  if (kind == nullptr || *kind != "page_error" || message == nullptr) return false;
  const std::string m = ascii_lowered(trim_ascii(*message));
  return m.find("unexpected strict mode reserved word") != std::string::npos || m.starts_with("unexpected token") ||
         m.find("cannot use import statement outside a module") != std::string::npos;
}

bool select_is_untranspiled_request(const Json& request) {
  const std::string* method = json_string(request, "method");
  const std::string* url = json_string(request, "url");
  if (method == nullptr || (*method != "GET" && *method != "HEAD") || url == nullptr) return false;
  if (!select_is_successful(request)) return false;
  std::string_view path = *url;
  // The query and fragment are cut before the ending is tested, so /src/Main.TSX?t=1 is compared
  // as /src/main.tsx. When neither character occurs, npos keeps the full URL.
  path = path.substr(0, path.find_first_of("?#"));
  const std::string lower = ascii_lowered(path);
  return lower.ends_with(".ts") || lower.ends_with(".tsx") || lower.ends_with(".jsx");
}

// Returns a pointer into the list itself, so the list must outlive the result and must not be
// changed while it is in use. List order decides between several matches, and a value that is not
// an array gives nullptr just like an array without a match.
const Json* select_first(const Json& list, auto predicate) {
  if (!list.is_array()) return nullptr;
  for (const auto& item : list) {
    if (predicate(item)) return &item;
  }
  return nullptr;
}

const Json& select_requests(const PrimaryDiagnosticInputs& in) {
  // The function returns a reference, so the empty case needs an object that outlives the call; a
  // local array would leave the caller with a dangling reference.
  static const Json kNone = Json::array();
  const Json* requests = json_array(in.network, "requests");
  return requests != nullptr ? *requests : kNone;
}

// Looks at the first entry only. An empty list, a non-array or an entry without a location gives
// JSON null.
Json select_first_location(const Json& list) {
  if (!list.is_array() || list.empty()) return nullptr;
  return select_string_or_null(list.front(), "location");
}

}  // namespace

bool page_shows_empty_root(const Json& page) {
  const Json* visible = json_member(page, "visible_text");
  // The field must be present and be the boolean false. A missing field means nothing is known
  // about visible text, so the page is not declared empty.
  if (visible == nullptr || *visible != false) return false;
  const Json* elements = json_array(page, "body_elements");
  // Exactly one body element is required: ["div#root"] passes, but ["div#root", "div#modal"] does
  // not, since something besides the root was rendered.
  if (elements == nullptr || elements->size() != 1 || !elements->front().is_string()) return false;
  const auto& only = elements->front().get_ref<const std::string&>();
  return only == "div#root" || only == "main#root" || only == "div#app";
}

// Searches the failures in order for a snapshot with a line that says only "not found", and
// returns one fixed record at the first hit. A failure without page context or without a
// recognisable snapshot section is skipped, not treated as an error.
std::optional<Json> page_failure_diagnostic(const std::vector<Json>& failures) {
  for (const auto& failure : failures) {
    const std::string* context = json_string(failure, "page_context");
    if (context == nullptr) continue;
    std::string_view part;
    if (const auto at = context->find("# Page snapshot"); at != std::string::npos) {
      // 15 is the length of "# Page snapshot", and the section ends at the next line that starts a
      // top-level heading. Cutting there keeps a "not found" line in later sections from counting
      // as page content. In the fallback branch 7 is the length of the yaml fence, and the closing
      // fence ends the section.
      part = std::string_view(*context).substr(at + 15);
      part = part.substr(0, part.find("\n# "));
    } else if (const auto fence = context->find("```yaml"); fence != std::string::npos) {
      part = std::string_view(*context).substr(fence + 7);
      part = part.substr(0, part.find("```"));
    } else {
      continue;
    }
    for (const auto line : text::split_lines(part)) {
      const std::string lower = ascii_lowered(trim_ascii(line));
      // The whole trimmed line is compared, ignoring case. "- text: Not Found" matches, while "-
      // text: User not found" does not, as that may be ordinary application output.
      if (lower == "- text: not found" || lower == "text: not found") {
        return Json{{"failure_kind", "configured_root_rendered_not_found"},
                    {"observed_text", "Not Found"},
                    {"browser_effect", "expected_application_controls_are_absent"},
                    {"repair_scope", "project_static_entry_or_configured_web_server_startup"},
                    {"required_preparation_placement", "project_or_playwright_web_server_configuration"}};
      }
    }
  }
  return std::nullopt;
}

Json failure_facts(const Json& entry, const std::optional<Json>& documents, const std::optional<Json>& page,
                   const Json& network) {
  // A non-object entry is replaced by an empty object because assigning keys to a JSON string or
  // number throws. The keys page, document and network added below overwrite entry fields of the
  // same name.
  Json facts = entry.is_object() ? entry : Json::object();
  if (page) facts["page"] = *page;
  if (documents && documents->is_array() && !documents->empty()) facts["document"] = documents->front();
  Json excerpt = Json::object();
  for (const char* key : {"observed_requests", "failed_requests", "non_2xx_responses", "scan_truncated"}) {
    // Keys that the network record lacks are left out instead of being written as null, so a
    // reader can tell "not recorded" from a recorded zero.
    if (const Json* m = json_member(network, key)) excerpt[key] = *m;
  }
  if (const Json* requests = json_array(network, "requests")) {
    Json first = Json::array();
    // Keeps at most the first three requests to bound the record's size. With ten requests,
    // entries 0 to 2 are copied while the counters above are copied unchanged, so they can exceed
    // the length of this list.
    for (std::size_t i = 0; i < requests->size() && i < 3; ++i) first.push_back((*requests)[i]);
    excerpt["requests"] = std::move(first);
  }
  // The network key is omitted only when nothing at all was copied; an empty requests array still
  // makes the excerpt non-empty.
  if (!excerpt.empty()) facts["network"] = std::move(excerpt);
  return facts;
}

// Walks the rules once without changing its input. References and pointers taken along the way
// point into the inputs or into static empty arrays, so they stay valid until the record is built.
// When adding a rule, place it by how directly its evidence proves the cause, since whatever
// stands above hides it.
Json select_primary_diagnostic(const PrimaryDiagnosticInputs& in) {
  const std::string& fallback = in.message;
  // 1. The runtime binding the probe observed.
  if (in.runtime_binding) {
    const Json& d = *in.runtime_binding;
    return build_primary_diagnostic("runtime_binding_not_callable", "web_server",
                                    select_text_or(d, "summary", fallback), select_string_or_null(d, "source"), d,
                                    "project_web_server_source",
                                    "Inspect the named runtime import or binding and its caller at the confirmed "
                                    "web-server failure boundary.");
  }
  // 2. The configured web server.
  if (in.web_server) {
    const Json& d = *in.web_server;
    Json location = select_string_or_null(d, "source");
    // The Playwright configuration is the next best place to look when the server evidence names
    // no source; without a config path the location stays null.
    if (location.is_null()) location = select_config_location(in);
    return build_primary_diagnostic(
        select_text_or(d, "failure_kind", in.category), "web_server", select_text_or(d, "message", fallback),
        std::move(location), d, select_text_or(d, "repair_scope", "project_web_server_source_or_configuration"),
        select_text_or(d, "next_action",
                       "Inspect the named project server source and Playwright webServer configuration at the "
                       "confirmed process boundary."));
  }
  // 3. Test discovery, already a finished record.
  if (in.test_discovery) return *in.test_discovery;

  // A value that is present but not an array is treated like an absent one, so the searches below
  // can use documents without testing it again.
  const bool documents_listed = in.document_responses && in.document_responses->is_array();
  static const Json kNoDocuments = Json::array();
  const Json& documents = documents_listed ? *in.document_responses : kNoDocuments;
  // 4. A document response that was not a good HTML page.
  if (documents_listed) {
    // Entries without a string diagnosis are skipped, since they prove neither success nor
    // failure. One bad document is enough, even when others in the list loaded well.
    const Json* bad = select_first(documents, [](const Json& d) {
      const std::string* diagnosis = json_string(d, "diagnosis");
      return diagnosis != nullptr && *diagnosis != "document_response_ok";
    });
    if (bad != nullptr) {
      // The dereference relies on the predicate above, which selected this entry only because its
      // diagnosis is a string.
      const std::string code = *json_string(*bad, "diagnosis");
      const char* message = code == "document_response_not_html"
                                ? "The page document returned a non-HTML response, so the application could not render."
                            : code == "document_http_error" ? "The page document returned an unsuccessful HTTP status."
                                                            : "The browser document navigation failed.";
      // An empty diagnosis also differs from document_response_ok and so arrives here; it is
      // reported under the general navigation code so that the record still has a kind.
      return build_primary_diagnostic(
          code.empty() ? "document_navigation_failed" : code, "navigation", message, select_string_or_null(*bad, "url"),
          *bad, select_text_or(*bad, "repair_scope", "project_server_response_or_navigation"),
          "Inspect the document response and navigation source identified by the confirmed facts.");
    }
  }
  // 5. A rendered "Not Found" page.
  if (in.page_failure) {
    const Json& d = *in.page_failure;
    return build_primary_diagnostic(
        select_text_or(d, "failure_kind", "configured_root_rendered_not_found"), "render", fallback,
        select_config_location(in), d,
        select_text_or(d, "repair_scope", "project_static_entry_or_web_server_configuration"),
        "Inspect the project entry route and configured web server startup that produced the observed page.");
  }

  const Json& requests = select_requests(in);
  // Rule 4 has already returned for any other diagnosis, so at this point a listed document either
  // is document_response_ok or has no string diagnosis. A list holding only the latter leaves
  // loaded false.
  const Json* loaded_document = select_first(documents, [](const Json& d) {
    const std::string* diagnosis = json_string(d, "diagnosis");
    return diagnosis != nullptr && *diagnosis == "document_response_ok";
  });
  const bool loaded = documents_listed && loaded_document != nullptr;
  // An empty root is evidence only if the page was scanned completely, so scan_truncated must be
  // present and false; a missing flag counts as unknown and disqualifies the page. The && is
  // evaluated first, so the lambda never dereferences an absent page.
  const bool eligible = in.page && [&] {
    const Json* truncated = json_member(*in.page, "scan_truncated");
    return truncated != nullptr && *truncated == false && page_shows_empty_root(*in.page);
  }();
  const Json page_json = in.page ? *in.page : Json(nullptr);

  // 6. The application script answered with an HTML page.
  if (loaded && eligible) {
    // A 2xx status alone would look like a good load. A server that answers unknown paths with its
    // index page gives 200 and text/html for /assets/app.js, and this rule catches that case.
    if (const Json* script = select_first(requests, [](const Json& r) {
          return select_is_script_request(r) && select_is_successful(r) && select_is_html_mime(r);
        })) {
      // The predicate already required a 2xx status, so the 0 from value_or is never printed.
      const auto status = select_status(*script);
      const std::string message =
          "The application script response " + select_text_or(*script, "url", "the application script") +
          " returned HTTP " + std::to_string(status.value_or(0)) + " with MIME type " +
          select_text_or(*script, "mime_type", "an unknown MIME type") + ", which is not JavaScript-compatible.";
      return build_primary_diagnostic(
          "application_script_response_not_javascript", "render", message, select_string_or_null(*script, "url"),
          Json{{"document_loaded", true}, {"page", page_json}, {"application_script", *script}},
          "project_script_reference_build_or_server_response",
          "Inspect the named document script reference, client build output, and static-server response headers at "
          "this confirmed response boundary; the evidence does not decide which project component should change.");
    }
    // 7. The application script failed to load.
    if (const Json* script =
            select_first(requests, [](const Json& r) { return select_is_script_request(r) && select_is_failed(r); })) {
      const auto status = select_status(*script);
      // A recorded status takes precedence over the failure text, so a 404 reads "failed to load
      // (HTTP 404)"; the text is used when no status was recorded.
      const std::string reason =
          status ? "HTTP " + std::to_string(*status) : select_text_or(*script, "failure", "a network failure");
      const std::string message = "The HTML document loaded, but the application script " +
                                  select_text_or(*script, "url", "the application script") + " failed to load (" +
                                  reason + "), leaving the application root empty.";
      return build_primary_diagnostic(
          "application_script_load_failed", "render", message, select_string_or_null(*script, "url"),
          Json{{"document_loaded", true}, {"page", page_json}, {"application_script", *script}},
          "project_client_entry_build_or_static_serving",
          "Inspect the project client entry, build output path, and static-file serving for the named failed script "
          "request; use project source and configuration rather than retained artifacts or generated bundles.");
    }
    // 8. Browser source served without transpiling.
    const Json* parser_error = select_first(in.browser_errors, select_is_parser_error);
    // Both findings are needed. A successful .tsx request proves little alone, because a
    // development server may compile the file under the same URL, and a parser error alone does
    // not show which source was served.
    const Json* source = select_first(requests, select_is_untranspiled_request);
    if (parser_error != nullptr && source != nullptr) {
      const std::string message = "The browser loaded " + select_text_or(*source, "url", "the client source") +
                                  ", but could not parse it as executable JavaScript (" +
                                  select_text_or(*parser_error, "message", "browser parser error") +
                                  "), leaving the application root empty.";
      return build_primary_diagnostic(
          "browser_source_not_transpiled", "browser_runtime", message, select_string_or_null(*source, "url"),
          Json{{"document_loaded", true}, {"browser_error", *parser_error}, {"source_request", *source}},
          "project_client_build_entry_or_static_serving",
          "Inspect the client build, document entry, and static-server reference for the named parser failure using "
          "project source and configuration instead of generated bundles.");
    }
  }
  // 9. A page error.
  if (const Json* error = select_first(in.browser_errors, [](const Json& e) {
        const std::string* kind = json_string(e, "kind");
        return kind != nullptr && *kind == "page_error";
      })) {
    // Unlike rules 6 to 8, this one needs neither a loaded document nor an empty root: an uncaught
    // page error is worth reporting even when part of the interface was rendered.
    return build_primary_diagnostic(
        "page_error", "browser_runtime", select_text_or(*error, "message", fallback),
        select_string_or_null(*error, "url"), *error, "project_browser_script_or_module_configuration",
        "Inspect the client script, module graph, browser runtime, and build configuration associated with the "
        "reported page error; do not assume which project component is wrong.");
  }
  const bool has_action = in.actions.is_array() && !in.actions.empty();
  const Json* chosen_action = nullptr;
  if (has_action) {
    // Prefers the first action whose selector was explicitly not seen in the page, as that best
    // supports the claim that a control was absent. If actions lack the flag or have it true, the
    // first action stands in, so chosen_action is non-null whenever has_action holds.
    chosen_action = select_first(in.actions, [](const Json& a) {
      const Json* observed = json_member(a, "selector_observed_in_page");
      return observed != nullptr && *observed == false;
    });
    if (chosen_action == nullptr) chosen_action = &in.actions.front();
  }
  const Json* script_response = select_first(requests, select_is_javascript_response);
  // 10. The expected interface never rendered although its script loaded.
  if (loaded && eligible && has_action && script_response != nullptr) {
    // Rules 6 to 9 did not match, so there is no HTML answer for a script, no failed script and no
    // page error left to blame. The wording therefore reports what was observed without naming a
    // cause.
    const std::string message = "The document and JavaScript-compatible application script response " +
                                select_text_or(*script_response, "url", "the application script") +
                                " were observed, but the page retained only an empty root element and the expected "
                                "control was absent.";
    return build_primary_diagnostic(
        "expected_ui_not_rendered", "render", message, select_string_or_null(in.actions.front(), "location"),
        Json{{"document_loaded", true},
             {"application_script_loaded", true},
             {"application_script", *script_response},
             {"page", page_json},
             {"failed_action", *chosen_action}},
        kBehaviorScope,
        "Inspect the user requirement, authored Playwright expectation, client entry, runtime errors, route, "
        "initialization, and rendered page facts; the evidence does not determine whether product behavior or the "
        "assertion is wrong.");
  }
  // 11. The expected interface never rendered and no script loaded.
  if (loaded && in.page && has_action && script_response == nullptr && eligible) {
    // Differs from rule 10 only in script_response being null. Together they take each failed
    // action on a loaded page with an empty root, so rule 12 sees only the remaining actions. The
    // dereference of loaded_document is covered by loaded.
    return build_primary_diagnostic(
        "expected_ui_not_rendered", "render",
        "The HTML document loaded successfully, but the complete page snapshot retained only an empty application "
        "root and the expected control was absent; no successful external application script request was observed.",
        select_string_or_null(*chosen_action, "location"),
        Json{{"document", *loaded_document},
             {"page", page_json},
             {"failed_action", *chosen_action},
             {"successful_external_application_script_observed", false}},
        kBehaviorScope,
        "Inspect the user requirement, authored Playwright expectation, client entry, runtime, route, "
        "initialization, and static-serving facts; the evidence does not determine whether product behavior or the "
        "assertion is wrong.");
  }
  // 12. A failed browser action.
  if (has_action) {
    // This rule reports the first action in the list; chosen_action serves only the two rules
    // above.
    const Json& action = in.actions.front();
    const std::string* failure = json_string(action, "failure");
    Json location = select_string_or_null(action, "location");
    // An action without its own location borrows that of the first failure. The vector is wrapped
    // in a JSON array because the helper expects one, and an empty vector gives null.
    if (location.is_null()) location = select_first_location(Json(in.failures));
    return build_primary_diagnostic(
        failure != nullptr && *failure == "timeout" ? "playwright_action_timeout" : "playwright_action_failed",
        "browser_action", fallback, std::move(location),
        failure_facts(action, in.document_responses, in.page, in.network), kBehaviorScope,
        "Inspect the failed browser action, its source expectation, the last successful action, and the related "
        "page, service, and network facts before deciding whether project behavior or the Playwright assertion "
        "should change.");
  }
  // 13. A failed assertion.
  if (!in.failures.empty()) {
    // Reached only when no browser action was recorded, so the test's own failure is the closest
    // evidence left.
    const Json& failure = in.failures.front();
    return build_primary_diagnostic(
        "playwright_assertion_failed", "assertion", select_text_or(failure, "message", fallback),
        select_string_or_null(failure, "location"), failure_facts(failure, in.document_responses, in.page, in.network),
        kBehaviorScope,
        "Inspect the failed test, source location, expected and actual values when available, and related page, "
        "service, and network facts before deciding whether project behavior or the Playwright assertion should "
        "change.");
  }
  // 14. Any browser error.
  if (in.browser_errors.is_array() && !in.browser_errors.empty()) {
    // No entry here can be of kind page_error, since rule 9 would have returned for it. The
    // error's own kind becomes the diagnostic kind.
    const Json& error = in.browser_errors.front();
    return build_primary_diagnostic(select_text_or(error, "kind", "browser_error"), "browser_runtime",
                                    select_text_or(error, "message", fallback), select_string_or_null(error, "url"),
                                    error, "project_browser_runtime",
                                    "Inspect the reported browser runtime error and related project source and "
                                    "configuration without assuming its final root cause.");
  }
  // 15. The command itself.
  return build_primary_diagnostic(in.timed_out ? "playwright_command_timeout" : in.category, in.phase, fallback,
                                  select_config_location(in), Json{{"category", in.category}},
                                  "project_playwright_configuration_or_behavior",
                                  "Inspect the reported Playwright execution boundary, project configuration, and "
                                  "behavior before choosing a repair.");
}

}  // namespace mirvak::kernel::tools::playwright::diagnostics
