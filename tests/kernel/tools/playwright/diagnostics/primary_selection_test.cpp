// The ordered rules of the primary-diagnostic selection, and the "Not Found" page diagnostic.
#include "kernel/tools/playwright/diagnostics/primary_selection.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

using json = nlohmann::json;

// The only body element is the root and no text is visible, which is what page_shows_empty_root
// accepts. Several cases depend on this blank page, since faulty scripts and a missing interface
// are blamed only while it looks like this.
const json kEmptyRootPage{{"url", "http://localhost:3000/"},
                          {"body_elements", json::array({"div#root"})},
                          {"visible_text", false},
                          {"scan_truncated", false}};
// Its diagnosis does not trigger the failed-document rule, but its presence counts as a loaded
// document, which the script rules need.
const json kLoadedDocument{{"url", "http://localhost:3000/"}, {"status", 200}, {"diagnosis", "document_response_ok"}};

// failure stays null even for a 404, so an HTTP error has to be recognised from the status.
json select_request(const std::string& url, int status, const std::string& mime, const std::string& dest = "script") {
  return json{{"method", "GET"},    {"url", url},        {"status", status},
              {"failure", nullptr}, {"mime_type", mime}, {"destination", dest}};
}

/// Everything present: each case takes evidence away until its rule is the first that applies.
PrimaryDiagnosticInputs select_all_evidence() {
  PrimaryDiagnosticInputs in;
  in.category = "test_failed";
  in.phase = "execution";
  in.message = "fallback";
  in.config_path = "app/playwright.config.ts";
  in.runtime_binding = json{{"summary", "Observed `serve` as undefined, not callable."}, {"source", "app/s.ts:1:1"}};
  // With no source of its own, this diagnostic takes its location from config_path.
  in.web_server = json{{"failure_kind", "runtime_type_error"}, {"message", "TypeError: x"}, {"source", nullptr}};
  // The extra key has no meaning to the selection; it shows that the finished record is returned
  // whole and not rebuilt.
  in.test_discovery = json{{"code", "playwright_test_selection_empty"}, {"untouched", true}};
  in.page_failure = json{{"failure_kind", "configured_root_rendered_not_found"}};
  // The failed document stands second, so the rule has to look past the loaded one.
  in.document_responses = json::array({kLoadedDocument, {{"url", "http://x/"}, {"diagnosis", "document_http_error"}}});
  in.page = kEmptyRootPage;
  in.actions = json::array({{{"action", "click"}, {"failure", "timeout"}, {"location", "tests/a.spec.ts:4:3"}}});
  in.browser_errors =
      json::array({{{"kind", "page_error"}, {"message", "Unexpected token 'export'"}, {"url", "http://x/a.ts"}}});
  // Three faulty requests in the order of the script rules: HTML for a script, a 404, and a .tsx
  // source sent as plain text. The fourth is a good script. Erasing the first element uncovers the
  // next rule's evidence.
  in.network =
      json{{"requests", json::array({select_request("http://localhost:3000/main.js", 200, "text/html; charset=utf-8"),
                                     select_request("http://localhost:3000/b.js", 404, "text/plain"),
                                     select_request("http://localhost:3000/src/main.tsx", 200, "text/plain"),
                                     select_request("http://localhost:3000/ok.js", 200, "text/javascript")})},
           {"observed_requests", 4}};
  in.failures = {json{{"message", "expect(locator).toBeVisible() failed"}, {"location", "tests/a.spec.ts:5:1"}}};
  return in;
}

// Each row starts from the full evidence and removes what the earlier rules would use, leaving
// evidence of later rules in place. A rule that moved ahead of its turn would therefore show up as
// a wrong code. The test-discovery rule has no row; MessagesAndFinishedRecords checks it.
TEST(PlaywrightSelectPrimaryDiagnostic, RulesApplyInOrder) {
  struct SelectRow {
    const char* name;
    std::function<void(PrimaryDiagnosticInputs&)> take_away;
    std::string code;
    json location;
  };
  const std::vector<SelectRow> rows{
      {"runtime binding beats everything", [](auto&) {}, "runtime_binding_not_callable", "app/s.ts:1:1"},
      {"web server, located at the configuration", [](auto& in) { in.runtime_binding.reset(); }, "runtime_type_error",
       "app/playwright.config.ts"},
      {"failed document",
       [](auto& in) {
         in.runtime_binding.reset();
         in.web_server.reset();
         // Test discovery has to go as well, since it ranks between the web server and the
         // documents.
         in.test_discovery.reset();
       },
       "document_http_error", "http://x/"},
      {"not found page",
       [](auto& in) {
         in.runtime_binding.reset();
         in.web_server.reset();
         in.test_discovery.reset();
         in.document_responses = json::array({kLoadedDocument});
       },
       "configured_root_rendered_not_found", "app/playwright.config.ts"},
      {"script answered with HTML",
       [](auto& in) {
         in.runtime_binding.reset();
         in.web_server.reset();
         in.test_discovery.reset();
         in.page_failure.reset();
         in.document_responses = json::array({kLoadedDocument});
       },
       "application_script_response_not_javascript", "http://localhost:3000/main.js"},
      {"script failed to load",
       [](auto& in) {
         in.runtime_binding.reset();
         in.web_server.reset();
         in.test_discovery.reset();
         in.page_failure.reset();
         in.document_responses = json::array({kLoadedDocument});
         // Drops main.js, so b.js with its 404 is the first faulty script.
         in.network["requests"].erase(0);
       },
       "application_script_load_failed", "http://localhost:3000/b.js"},
      {"untranspiled source",
       [](auto& in) {
         in.runtime_binding.reset();
         in.web_server.reset();
         in.test_discovery.reset();
         in.page_failure.reset();
         in.document_responses = json::array({kLoadedDocument});
         in.network["requests"].erase(0);
         // The indexes shift after each erase, so this second erase(0) removes b.js and leaves
         // main.tsx and ok.js.
         in.network["requests"].erase(0);
       },
       "browser_source_not_transpiled", "http://localhost:3000/src/main.tsx"},
      {"page error without a listed document",
       [](auto& in) {
         in.runtime_binding.reset();
         in.web_server.reset();
         in.test_discovery.reset();
         in.page_failure.reset();
         // The three faulty scripts are still in the network record, yet none is blamed: without a
         // loaded document the page error comes first.
         in.document_responses.reset();
       },
       "page_error", "http://x/a.ts"},
      {"expected interface with a script",
       [](auto& in) {
         in.runtime_binding.reset();
         in.web_server.reset();
         in.test_discovery.reset();
         in.page_failure.reset();
         in.document_responses = json::array({kLoadedDocument});
         // Only a good script is left, so the root stayed empty although its code arrived. The
         // location is that of the timed-out action, 4:3, not of the failed assertion, 5:1.
         in.network["requests"] = json::array({select_request("http://localhost:3000/ok.js", 200, "text/javascript")});
         in.browser_errors = json::array();
       },
       "expected_ui_not_rendered", "tests/a.spec.ts:4:3"},
      {"browser action on a page with text",
       [](auto& in) {
         in.runtime_binding.reset();
         in.web_server.reset();
         in.test_discovery.reset();
         in.page_failure.reset();
         in.document_responses = json::array({kLoadedDocument});
         // Visible text means that the page rendered something, so the faulty scripts still in the
         // record are passed over and the action is blamed.
         in.page->at("visible_text") = true;
         in.browser_errors = json::array();
       },
       "playwright_action_timeout", "tests/a.spec.ts:4:3"},
      {"assertion",
       [](auto& in) {
         in.runtime_binding.reset();
         in.web_server.reset();
         in.test_discovery.reset();
         in.page_failure.reset();
         in.document_responses.reset();
         // A console error is kept to show that the assertion outranks it, unlike a page error,
         // which ranks above the assertion.
         in.browser_errors = json::array({{{"kind", "console_error"}, {"message", "x"}}});
         in.actions = json::array();
       },
       "playwright_assertion_failed", "tests/a.spec.ts:5:1"},
      {"console error",
       [](auto& in) {
         in.runtime_binding.reset();
         in.web_server.reset();
         in.test_discovery.reset();
         in.page_failure.reset();
         in.document_responses.reset();
         in.browser_errors = json::array({{{"kind", "console_error"}, {"message", "x"}, {"url", "http://x/c.js"}}});
         in.actions = json::array();
         in.failures.clear();
       },
       "console_error", "http://x/c.js"},
      {"bare time-out",
       [](auto& in) {
         in = PrimaryDiagnosticInputs{};
         // The input was just emptied, so the time-out is the only thing known and there is no
         // location.
         in.category = "tool_timeout";
         in.phase = "preflight";
         in.message = "Playwright command exceeded the configured timeout";
         in.timed_out = true;
       },
       "playwright_command_timeout", nullptr},
  };
  for (const auto& row : rows) {
    auto in = select_all_evidence();
    row.take_away(in);
    const json d = select_primary_diagnostic(in);
    EXPECT_EQ(d["code"], row.code) << row.name << ": " << d.dump();
    EXPECT_EQ(d["location"], row.location) << row.name;
    EXPECT_EQ(d["rerun"], "playwright_test") << row.name;
  }
}

TEST(PlaywrightSelectPrimaryDiagnostic, MessagesAndFinishedRecords) {
  // The test-discovery record comes back exactly as built.
  auto in = select_all_evidence();
  in.runtime_binding.reset();
  in.web_server.reset();
  EXPECT_EQ(select_primary_diagnostic(in), *in.test_discovery);

  // The steps from here on change the same input and build on each other, so their order matters.
  // The record is dropped only after the comparison above has read it.
  in.test_discovery.reset();
  in.page_failure.reset();
  in.document_responses = json::array({kLoadedDocument});
  const json html_script = select_primary_diagnostic(in);
  EXPECT_EQ(html_script["message"],
            "The application script response http://localhost:3000/main.js returned HTTP 200 with MIME type text/html; "
            "charset=utf-8, which is not JavaScript-compatible.");
  EXPECT_EQ(html_script["phase"], "render");
  EXPECT_EQ(html_script["observed_facts"]["document_loaded"], true);
  EXPECT_EQ(html_script["cause"]["status"], "confirmed");

  // A page that is not an empty root: the HTML script no longer explains the failure.
  in.page->at("body_elements") = json::array({"div#root", "p"});
  in.browser_errors = json::array();
  const json action = select_primary_diagnostic(in);
  EXPECT_EQ(action["code"], "playwright_action_timeout");
  EXPECT_EQ(action["message"], "fallback");
  EXPECT_EQ(action["observed_facts"]["document"], kLoadedDocument);
  EXPECT_EQ(action["observed_facts"]["network"]["observed_requests"], 4);
  // The count of observed requests is carried over as 4 while only three requests are listed.
  EXPECT_EQ(action["observed_facts"]["network"]["requests"].size(), 3u);
  EXPECT_EQ(action["cause"]["status"], "undetermined");

  // A bare failure of another category names the category.
  PrimaryDiagnosticInputs bare;
  bare.category = "invalid_configuration";
  bare.phase = "execution";
  bare.message = "Error: bad config";
  const json last = select_primary_diagnostic(bare);
  EXPECT_EQ(last["code"], "invalid_configuration");
  EXPECT_EQ(last["phase"], "execution");
  // The comparison is exact, so absent evidence must leave no null entries beside the category.
  EXPECT_EQ(last["observed_facts"], json({{"category", "invalid_configuration"}}));
}

TEST(PlaywrightPageFailureDiagnostic, NotFoundInThePageSnapshot) {
  // The first entry has a number where text is expected and must be skipped without an error. In
  // the second, the item sits under the snapshot heading and inside the fence, before the next
  // heading ends that part.
  const std::vector<json> snapshot{
      json{{"page_context", 7}},
      json{{"page_context", "# Page snapshot\n\n```yaml\n- heading \"Oops\"\n- text: Not Found\n```\n# Other\n"}}};
  const auto d = page_failure_diagnostic(snapshot);
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["failure_kind"], "configured_root_rendered_not_found");
  EXPECT_EQ((*d)["observed_text"], "Not Found");

  // A yaml fence is enough without the heading, and case and surrounding blanks are ignored.
  EXPECT_TRUE(page_failure_diagnostic({json{{"page_context", "```yaml\n  TEXT: NOT FOUND  \n```"}}}));
  // The text outside the snapshot part does not count.
  EXPECT_FALSE(
      page_failure_diagnostic({json{{"page_context", "# Page snapshot\n- text: Hello\n# Notes\n- text: Not Found"}}}));
  // The same item with neither heading nor fence is not taken for a snapshot.
  EXPECT_FALSE(page_failure_diagnostic({json{{"page_context", "- text: Not Found"}}}));
  EXPECT_FALSE(page_failure_diagnostic({}));
  EXPECT_TRUE(page_shows_empty_root(kEmptyRootPage));
  EXPECT_FALSE(page_shows_empty_root(json{{"body_elements", json::array({"div#root"})}, {"visible_text", true}}));
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright::diagnostics
