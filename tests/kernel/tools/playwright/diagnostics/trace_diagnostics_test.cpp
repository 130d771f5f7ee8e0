// The trace scanners over real ZIP archives built in the test, hostile archives included.
#include "kernel/tools/playwright/diagnostics/trace_diagnostics.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "../../tool_test_util.hpp"
#include "kernel/tools/playwright/diagnostics/trace_archive.hpp"
#include "trace_zip_fixture.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using trace_fixture::json_lines;
using trace_fixture::zip_bytes;
using trace_fixture::ZipEntryBytes;

class TraceScanFixture : public ::testing::Test {
 protected:
  std::string archive(const std::string& rel, const std::vector<ZipEntryBytes>& entries) {
    fs::create_directories(ws_.at(rel).parent_path());
    trace_fixture::write_bytes(ws_.at(rel).string(), zip_bytes(entries));
    return ws_.at(rel).string();
  }
  std::string root() const { return ws_.root().string(); }
  std::string app() const { return ws_.at("app").string(); }

  testing::Workspace ws_;
};

json trace_snapshot_event(const json& body_children, double timestamp,
                          const std::string& url = "http://localhost:3000/") {
  json body = json::array({"BODY", json::object()});
  for (const auto& child : body_children) body.push_back(child);
  return json{{"type", "frame-snapshot"},
              {"snapshot",
               {{"isMainFrame", true},
                {"frameUrl", url},
                {"timestamp", timestamp},
                {"html", json::array({"HTML", json::object(), json::array({"HEAD"}), body})}}}};
}

TEST(PlaywrightSanitizeUrl, DropsCredentialsQueryAndFragment) {
  struct UrlRow {
    std::string in;
    std::string out;
  };
  const std::vector<UrlRow> rows{
      {"https://user:secret@example.com:8443/app/page?token=abc#frag", "https://example.com:8443/app/page"},
      {"HTTP://example.com", "HTTP://example.com"},
      {"http://a@b@host/x", "http://host/x"},
      {"data:text/html;base64,PGh0bWw+", "data:[redacted]"},
      {"file:///etc/passwd", "file:[redacted]"},
      {"ws://host/socket?key=1", "ws:[redacted]"},
      {"about:blank", "about:[redacted]"},
      {"/relative/path?x=1", "/relative/path"},
  };
  for (const auto& row : rows) EXPECT_EQ(sanitize_url(row.in), row.out) << row.in;
  const std::string long_url = "https://example.com/" + std::string(400, 'a');
  EXPECT_EQ(sanitize_url(long_url), "https://example.com/" + std::string(280, 'a') + "…[truncated]");
}

TEST_F(TraceScanFixture, PageOfAnEmptyRootAndOfAPasswordForm) {
  const json empty_root = trace_snapshot_event(json::array({json::array({"DIV", {{"id", "root"}}})}), 10);
  const json form = trace_snapshot_event(
      json::array({json::array({"FORM", json::object(),
                                json::array({"INPUT", {{"type", "PASSWORD"}, {"value", "hunter2-secret"}}}),
                                json::array({"BUTTON", {{"id", "go"}, {"type", "submit"}}, "Sign in"}),
                                json::array({"SCRIPT", json::object(), "var hidden = 1;"})})}),
      5, "https://u:p@example.com/login?next=%2F#top");
  const std::string path =
      archive("app/test-results/a/trace.zip", {{"trace.trace", json_lines({form, empty_root})}, {"trace.network", ""}});

  auto page = page_diagnostics_from_attachments(root(), app(), {path});
  ASSERT_TRUE(page);
  // The later snapshot wins, whatever order the lines come in.
  EXPECT_EQ((*page)["body_elements"], json::array({"div#root"}));
  EXPECT_EQ((*page)["visible_text"], false);
  EXPECT_EQ((*page)["scan_truncated"], false);
  EXPECT_EQ((*page)["url"], "http://localhost:3000/");
  EXPECT_FALSE(page->contains("visible_text_excerpt"));

  // Alone, the form shows its inputs by type, never their values, and a safe excerpt.
  archive("app/form.zip", {{"t.trace", json_lines({form})}});
  page = page_diagnostics_from_attachments(root(), app(), {"form.zip"});
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["body_elements"], json::array({"form", "button#go[type=submit]", "input[type=password]"}));
  EXPECT_EQ((*page)["visible_text"], true);
  EXPECT_EQ((*page)["visible_text_excerpt"], "Sign in");
  EXPECT_EQ((*page)["url"], "https://example.com/login");
  EXPECT_EQ(page->dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(page->dump().find("hidden"), std::string::npos);
}

TEST_F(TraceScanFixture, ExcerptsThatCouldCarryCredentialsAreLeftOut) {
  // Taken from the top of the stack: the last child first.
  const json texts = json::array({json::array({"P", json::object(), "Welcome back"}),
                                  json::array({"P", json::object(), "Your   password\n is set"}),
                                  json::array({"P", json::object(), "Call 555-1234"}),
                                  json::array({"P", json::object(), "a1b2c3d4e5f6g7h8i9j0k1l2m3n4o5p6q7"}),
                                  json::array({"P", json::object(), "mail me@example.com"})});
  archive("app/x.zip", {{"t.trace", json_lines({trace_snapshot_event(texts, 1)})}});
  const auto page = page_diagnostics_from_attachments(root(), app(), {"x.zip"});
  ASSERT_TRUE(page);
  EXPECT_EQ((*page)["visible_text_excerpt"], "Welcome back");

  // More than 32 elements: the first 32 taken, the scan marked truncated.
  json many = json::array();
  for (int i = 0; i < 40; ++i) many.push_back(json::array({"SPAN"}));
  archive("app/many.zip", {{"t.trace", json_lines({trace_snapshot_event(many, 1)})}});
  const auto crowded = page_diagnostics_from_attachments(root(), app(), {"many.zip"});
  ASSERT_TRUE(crowded);
  EXPECT_EQ((*crowded)["body_elements"].size(), 32u);
  EXPECT_EQ((*crowded)["scan_truncated"], true);
}

json trace_before_event(const std::string& id, const std::string& method, double start,
                        const std::string& selector = "") {
  json e{{"type", "before"}, {"callId", id}, {"method", method}, {"startTime", start}, {"params", json::object()}};
  if (!selector.empty()) e["params"]["selector"] = selector;
  return e;
}

json trace_after_event(const std::string& id, double end, const std::string& error = "") {
  json e{{"type", "after"}, {"callId", id}, {"endTime", end}};
  if (!error.empty()) e["error"] = {{"message", error}};
  return e;
}

TEST_F(TraceScanFixture, FailedActionsAreBoundedAndCarryTheLastSuccess) {
  ws_.write("app/tests/page.spec.ts", "test\n");
  std::vector<json> events{trace_before_event("c0", "goto", 100), trace_after_event("c0", 150)};
  events[0]["stack"] = json::array({{{"file", ws_.at("app/tests/page.spec.ts").string()}, {"line", 7}, {"column", 3}}});
  for (int i = 1; i <= 5; ++i) {
    const std::string id = "c" + std::to_string(i);
    events.push_back(trace_before_event(id, "click", 200.0 * i, "button#b" + std::to_string(i)));
    events.push_back(
        trace_after_event(id, 200.0 * i + 12.5, i == 1 ? "Timeout 5000ms exceeded." : "Element is detached"));
  }
  archive("app/t.zip", {{"trace.trace", json_lines(events)}});
  const json actions = action_diagnostics_from_attachments(root(), app(), {"t.zip"});
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[0]["action"], "click");
  EXPECT_EQ(actions[0]["failure"], "timeout");
  EXPECT_EQ(actions[0]["duration_ms"], 12u);
  EXPECT_EQ(actions[0]["selector"], "button#b1");
  EXPECT_EQ(actions[0]["last_successful_action"]["action"], "goto");
  EXPECT_EQ(actions[0]["last_successful_action"]["location"], "app/tests/page.spec.ts:7:3");
  EXPECT_EQ(actions[1]["failure"], "error");
  EXPECT_EQ(actions[3]["selector"], "button#b4");

  // Correlation: a tag and id observed with a type suffix, an id absent, a complex selector left alone.
  json annotated =
      json::array({{{"selector", "button#go"}}, {{"selector", "#missing"}}, {{"selector", "div >> text"}}});
  const json page{{"body_elements", json::array({"button#go[type=submit]"})}, {"scan_truncated", false}};
  correlate_action_selectors(annotated, page);
  EXPECT_EQ(annotated[0]["selector_observed_in_page"], true);
  EXPECT_EQ(annotated[1]["selector_observed_in_page"], false);
  EXPECT_FALSE(annotated[2].contains("selector_observed_in_page"));
  json truncated_page = page;
  truncated_page["scan_truncated"] = true;
  json again = json::array({{{"selector", "#missing"}}});
  correlate_action_selectors(again, truncated_page);
  EXPECT_FALSE(again[0].contains("selector_observed_in_page"));
}

TEST_F(TraceScanFixture, TerminalErrorFrontiersWithoutFailedActions) {
  const auto error = [](const std::string& message) { return json{{"type", "error"}, {"message", message}}; };
  archive("app/f.zip",
          {{"a.trace", json_lines({error("locator.fill: Timeout 3000ms exceeded waiting for locator('#token-field')"),
                                   error("locator.click: Error: waiting for locator('button').filter(has=x)"),
                                   error("locator.click: Error: waiting for locator('button').filter(has=x)"),
                                   error("page.goto: net::ERR_CONNECTION_REFUSED")})}});
  const json frontiers = action_diagnostics_from_attachments(root(), app(), {"f.zip"});
  ASSERT_EQ(frontiers.size(), 1u) << frontiers.dump();
  EXPECT_EQ(frontiers[0]["evidence_kind"], "terminal_error_frontier");
  EXPECT_EQ(frontiers[0]["action"], "click");
  EXPECT_EQ(frontiers[0]["locator_frontier"], "locator('button')");
  EXPECT_EQ(frontiers[0]["location"], nullptr);
}

TEST_F(TraceScanFixture, BrowserErrorsAreDistinctAndBounded) {
  std::vector<json> events;
  events.push_back(
      {{"type", "console"},
       {"messageType", "error"},
       {"text", "Failed to load resource"},
       {"location", {{"url", "http://localhost:3000/app.js?v=1"}, {"lineNumber", 4}, {"columnNumber", 2}}}});
  events.push_back(events.back());
  events.push_back({{"type", "console"}, {"messageType", "warning"}, {"text", "ignored"}});
  events.push_back({{"type", "event"},
                    {"method", "pageError"},
                    {"params", {{"error", {{"error", {{"message", "Unexpected token '<'"}}}}}}}});
  for (int i = 0; i < 20; ++i) events.push_back({{"type", "page-error"}, {"message", "boom " + std::to_string(i)}});
  archive("app/b.zip", {{"b.trace", json_lines(events)}});
  const json errors = browser_diagnostics_from_attachments(root(), app(), {"b.zip"});
  ASSERT_EQ(errors.size(), 8u);
  EXPECT_EQ(errors[0], json({{"kind", "console_error"},
                             {"message", "Failed to load resource"},
                             {"url", "http://localhost:3000/app.js"},
                             {"line", 4},
                             {"column", 2}}));
  EXPECT_EQ(errors[1]["kind"], "page_error");
  EXPECT_EQ(errors[1]["message"], "Unexpected token '<'");
  EXPECT_EQ(errors[1]["url"], nullptr);
  EXPECT_EQ(errors[7]["message"], "boom 5");
}

json trace_resource_event(const std::string& method, const std::string& url, int status, const std::string& mime,
                          const std::string& dest, const std::string& failure = "") {
  const json headers = json::array({{{"name", "Sec-Fetch-Dest"}, {"value", dest}}});
  const json request{{"method", method}, {"url", url}, {"headers", headers}};
  const json response{{"status", status}, {"content", {{"mimeType", mime}}}};
  json e{{"type", "resource-snapshot"}, {"snapshot", {{"request", request}, {"response", response}}}};
  if (!failure.empty()) e["snapshot"]["response"]["_failureText"] = failure;
  return e;
}

TEST_F(TraceScanFixture, NetworkCountsRecordsAndDocuments) {
  std::vector<json> events{
      trace_resource_event("get", "http://localhost:3000/?session=abc", 200, "application/octet-stream", "document"),
      trace_resource_event("GET", "http://localhost:3000/app.js", 200, "text/javascript", "script"),
      trace_resource_event("GET", "http://localhost:3000/app.js", 200, "text/javascript", "script"),
      trace_resource_event("POST", "http://localhost:3000/api", 500, "application/json", "empty"),
      trace_resource_event("GET", "http://localhost:3000/gone.css", 0, "", "style", "net::ERR_FAILED"),
  };
  archive("app/n.zip", {{"n.network", json_lines(events)}});
  const json net = network_diagnostics_from_attachments(root(), app(), {"n.zip"});
  EXPECT_EQ(net["trace_archives_scanned"], 1u);
  EXPECT_EQ(net["network_entries_scanned"], 5u);
  EXPECT_EQ(net["observed_requests"], 5u);
  EXPECT_EQ(net["document_requests"], 1u);
  EXPECT_EQ(net["non_document_requests"], 4u);
  EXPECT_EQ(net["non_read_request_candidates"], 1u);
  EXPECT_EQ(net["unique_requests"], 4u);
  EXPECT_EQ(net["failed_requests"], 1u);
  EXPECT_EQ(net["non_2xx_responses"], 2u);
  EXPECT_EQ(net["methods"], json({{"GET", 4}, {"POST", 1}}));
  EXPECT_EQ(net["scan_truncated"], false);
  ASSERT_EQ(net["requests"].size(), 4u);
  EXPECT_EQ(net["requests"][0]["url"], "http://localhost:3000/gone.css");
  EXPECT_EQ(net["requests"][1]["method"], "POST");
  EXPECT_EQ(net["requests"][3]["url"], "http://localhost:3000/");
  ASSERT_EQ(net["document_responses"].size(), 1u);
  const json& doc = net["document_responses"][0];
  EXPECT_EQ(doc["diagnosis"], "document_response_not_html");
  EXPECT_EQ(doc["html_compatible"], false);
  EXPECT_EQ(doc["browser_effect"], "browser_may_treat_response_as_download_and_abort_navigation");
  EXPECT_EQ(doc["repair_scope"], "project_server_response_headers_or_static_file_serving");
  EXPECT_EQ(net.dump().find("session=abc"), std::string::npos);
}

TEST_F(TraceScanFixture, NetworkScanStopsAfterTwoThousandEvents) {
  std::vector<json> events;
  for (int i = 0; i < 2500; ++i) {
    events.push_back(trace_resource_event(i % 2 == 0 ? "GET" : "PATCH", "http://h/r" + std::to_string(i), 200,
                                          "text/plain", "empty"));
  }
  archive("app/big.zip", {{"big.network", json_lines(events)}});
  const json net = network_diagnostics_from_attachments(root(), app(), {"big.zip"});
  EXPECT_EQ(net["scan_truncated"], true);
  EXPECT_EQ(net["network_entries_scanned"], 2000u);
  EXPECT_EQ(net["observed_requests"], 2000u);
  EXPECT_EQ(net["unique_requests"], 2000u);
  EXPECT_EQ(net["non_read_request_candidates"], 1000u);
  EXPECT_EQ(net["requests"].size(), 8u);
  // Within one severity the later events come first.
  EXPECT_EQ(net["requests"][0]["url"], "http://h/r1999");

  // Exactly 2000 events are all read: nothing was left out.
  events.resize(2000);
  archive("app/exact.zip", {{"e.network", json_lines(events)}});
  EXPECT_EQ(network_diagnostics_from_attachments(root(), app(), {"exact.zip"})["scan_truncated"], false);
}

TEST_F(TraceScanFixture, OnlyContainedZipAttachmentsAreRead) {
  const std::vector<ZipEntryBytes> entries{
      {"x.trace", json_lines({{{"type", "console"}, {"messageType", "error"}, {"text", "seen"}}})}};
  archive("app/rel/t.zip", entries);
  // A relative path is taken from the working directory; one leading outside the workspace is not read.
  trace_fixture::write_bytes((ws_.base() / "outside.zip").string(), zip_bytes(entries));
  trace_fixture::write_bytes(ws_.at("app/t.trace.txt").string(), zip_bytes(entries));
  EXPECT_EQ(browser_diagnostics_from_attachments(root(), app(), {"rel/t.zip"}).size(), 1u);
  EXPECT_TRUE(browser_diagnostics_from_attachments(root(), app(), {"../../outside.zip", "t.trace.txt"}).empty());
  const json none = network_diagnostics_from_attachments(root(), app(), {"../../outside.zip"});
  EXPECT_EQ(none["trace_archives_scanned"], 0u);
  EXPECT_EQ(none["requests"], json::array());
}

TEST_F(TraceScanFixture, HostileArchivesAreBoundedAndHarmless) {
  fs::create_directories(ws_.at("app"));
  const json early{{"type", "console"}, {"messageType", "error"}, {"text", "early"}};
  const json late{{"type", "console"}, {"messageType", "error"}, {"text", "late"}};
  // An entry that claims a few bytes but inflates past 4 MiB: read no further than the bound.
  std::string body = json_lines({early});
  const std::string filler = json{{"type", "noise"}, {"pad", std::string(1000, 'x')}}.dump() + "\n";
  while (body.size() < kTraceEntryLimit + 100'000) body += filler;
  body += json_lines({late});
  std::string lying = zip_bytes({{"lying.trace", body}});
  trace_fixture::declare_uncompressed_size(lying, 64);
  trace_fixture::write_bytes(ws_.at("app/lying.zip").string(), lying);
  const json seen = browser_diagnostics_from_attachments(root(), app(), {"lying.zip"});
  ASSERT_EQ(seen.size(), 1u) << seen.dump();
  EXPECT_EQ(seen[0]["message"], "early");

  // An entry declaring more than 4 MiB is not read at all.
  std::string huge = zip_bytes({{"huge.trace", json_lines({early})}});
  trace_fixture::declare_uncompressed_size(huge, 5 * 1024 * 1024);
  trace_fixture::write_bytes(ws_.at("app/huge.zip").string(), huge);
  EXPECT_TRUE(browser_diagnostics_from_attachments(root(), app(), {"huge.zip"}).empty());

  // Many entries, and names that climb out of any folder: only compared, never created.
  std::vector<ZipEntryBytes> many;
  for (int i = 0; i < 3000; ++i) many.push_back({"n/" + std::to_string(i) + ".network", ""});
  many.push_back({"../../escaped.trace", json_lines({early})});
  many.push_back({"/abs/escaped.trace", json_lines({late})});
  archive("app/many.zip", many);
  const json from_many = browser_diagnostics_from_attachments(root(), app(), {"many.zip"});
  ASSERT_EQ(from_many.size(), 2u);
  EXPECT_FALSE(fs::exists(ws_.base() / "escaped.trace"));
  EXPECT_FALSE(fs::exists(ws_.at("escaped.trace")));
  EXPECT_EQ(network_diagnostics_from_attachments(root(), app(), {"many.zip"})["trace_archives_scanned"], 1u);

  // A corrupt archive and a cut one give nothing and do not crash.
  trace_fixture::write_bytes(ws_.at("app/corrupt.zip").string(), "PK\x03\x04 this is not a zip at all");
  const std::string whole = zip_bytes({{"c.trace", json_lines({early})}});
  trace_fixture::write_bytes(ws_.at("app/cut.zip").string(), whole.substr(0, whole.size() / 2));
  const std::set<std::string> broken{"corrupt.zip", "cut.zip"};
  EXPECT_FALSE(page_diagnostics_from_attachments(root(), app(), broken));
  EXPECT_TRUE(action_diagnostics_from_attachments(root(), app(), broken).empty());
  EXPECT_TRUE(browser_diagnostics_from_attachments(root(), app(), broken).empty());
  EXPECT_EQ(network_diagnostics_from_attachments(root(), app(), broken)["trace_archives_scanned"], 0u);
}

TEST_F(TraceScanFixture, AtMostEightArchivesAreOpened) {
  std::set<std::string> paths;
  for (int i = 0; i < 10; ++i) {
    paths.insert(archive("app/t" + std::to_string(i) + ".zip",
                         {{"n.network", json_lines({trace_resource_event("GET", "http://h/" + std::to_string(i), 200,
                                                                         "text/html", "document")})}}));
  }
  const json net = network_diagnostics_from_attachments(root(), app(), paths);
  EXPECT_EQ(net["trace_archives_scanned"], 8u);
  EXPECT_EQ(net["observed_requests"], 8u);
  EXPECT_EQ(net["document_responses"].size(), 4u);
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright::diagnostics
