// Web-server diagnostics: URLs, failure kinds and messages, source locations and bun imports.
#include "kernel/tools/playwright/diagnostics/web_server.hpp"

#include <gtest/gtest.h>

#include "../../tool_test_util.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

using json = nlohmann::json;
using StrList = std::vector<std::string>;

TEST(PlaywrightWebServerUrls, ConfiguredAndAnnounced) {
  testing::Workspace ws;
  ws.write("playwright.config.ts",
           "export default { webServer: { url: 'http://localhost:3000', command: 'bun run start' },\n"
           "  use: { baseURL: \"http://localhost:3000\" }, other: `https://example.com/a`, x: (http://b.test) };\n");
  EXPECT_EQ(configured_urls(ws.at("playwright.config.ts").string()),
            (StrList{"http://b.test", "http://localhost:3000", "https://example.com/a"}));
  EXPECT_TRUE(configured_urls(ws.at("missing.config.ts").string()).empty());
  EXPECT_TRUE(configured_urls(std::nullopt).empty());

  EXPECT_EQ(observed_urls("see http://localhost:1111 for docs\n[WebServer] Server RUNNING at http://localhost:5173/\n"
                          "Listening on http://127.0.0.1:5173 and http://localhost:5173/\n"),
            (StrList{"http://127.0.0.1:5173", "http://localhost:5173/"}));
}

TEST(PlaywrightWebServerDiagnostic, KindsByCategory) {
  testing::Workspace ws;
  const std::string root = ws.root().string();
  const std::string app = ws.at("app").string();
  EXPECT_FALSE(web_server_diagnostic("test_failed", "x", root, app, {}, {}));

  const auto in_use = web_server_diagnostic("port_in_use", "", root, app, {"http://localhost:3000"}, {});
  ASSERT_TRUE(in_use);
  EXPECT_EQ((*in_use)["failure_kind"], "configured_web_server_endpoint_in_use");
  EXPECT_EQ((*in_use)["endpoint"], "http://localhost:3000");
  EXPECT_EQ((*in_use)["message"],
            "Configured web server endpoint http://localhost:3000 is already in use after Playwright Tool cleaned its "
            "session-owned background processes.");
  EXPECT_EQ((*web_server_diagnostic("port_in_use", "", root, app, {}, {}))["endpoint"], "configured endpoint");

  const auto mismatch =
      web_server_diagnostic("port_mismatch", "", root, app, {"http://a:1", "http://a:2"}, {"http://a:3"});
  ASSERT_TRUE(mismatch);
  EXPECT_EQ((*mismatch)["message"],
            "Configured web server endpoint http://a:1, http://a:2 does not match announced endpoint http://a:3.");
  EXPECT_FALSE(mismatch->contains("next_action"));

  const std::string type_error =
      "[WebServer] \x1b[31mTypeError: serve is not a function. (In 'serve({ port })', "
      "'serve' is undefined)\x1b[0m\n[WebServer]     at " +
      ws.at("app/src/server.ts").string() + ":14:3)\n";
  const auto runtime = web_server_diagnostic("web_server_error", type_error, root, app, {}, {});
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)["failure_kind"], "runtime_type_error");
  EXPECT_EQ((*runtime)["message"], "TypeError: serve is not a function.");
  EXPECT_EQ((*runtime)["source"], "app/src/server.ts:14:3");
  EXPECT_EQ((*runtime)["process_effect"], "configured_web_server_exited_before_browser_tests");

  const auto builtin = web_server_diagnostic(
      "web_server_error", "error: Browser build cannot import Bun builtin: \"bun:sqlite\"\n", root, app, {}, {});
  ASSERT_TRUE(builtin);
  EXPECT_EQ((*builtin)["failure_kind"], "browser_build_rejected_runtime_builtin");
  EXPECT_EQ((*builtin)["runtime_builtin"], "bun:sqlite");
  EXPECT_EQ((*builtin)["source"], nullptr);

  const auto timeout = web_server_diagnostic("web_server_timeout", "nothing useful", root, app, {}, {});
  ASSERT_TRUE(timeout);
  EXPECT_EQ((*timeout)["failure_kind"], "startup_timeout");
  EXPECT_EQ((*timeout)["message"], "Configured web server did not become ready before the startup timeout.");
  EXPECT_EQ((*timeout)["process_effect"], "configured_web_server_did_not_become_ready_before_browser_tests");
}

TEST(PlaywrightWebServerFailureMessage, PrefixesThenErrorLinesThenDefaults) {
  struct MessageRow {
    std::string text;
    std::string category;
    std::string kind;
    std::string message;
  };
  const std::vector<MessageRow> rows{
      {"ok\nfoo ReferenceError: db is not defined (In 'db.open()')\nTypeError: later", "web_server_error",
       "runtime_reference_error", "ReferenceError: db is not defined"},
      {"[WebServer] [WebServer]  error: could not bind\n", "web_server_error", "startup_process_exit",
       "error: could not bind"},
      {"Error: Process from config.webServer exited early.\n[WebServer] Build ERROR in main.ts", "web_server_timeout",
       "startup_timeout", "Build ERROR in main.ts"},
      {"quiet", "web_server_error", "startup_process_exit",
       "Configured web server exited before browser tests could start."},
  };
  for (const auto& row : rows) {
    const auto [kind, message] = web_server_failure_message(row.text, row.category);
    EXPECT_EQ(kind, row.kind) << row.text;
    EXPECT_EQ(message, row.message) << row.text;
  }
}

TEST(PlaywrightRuntimeBindingReaders, BindingsImportsLocationsAndProbeOutput) {
  EXPECT_EQ(failed_runtime_binding("x TypeError: serveStatic is not a function"), "serveStatic");
  EXPECT_EQ(failed_runtime_binding("ReferenceError:   $db is not defined"), "$db");
  EXPECT_FALSE(failed_runtime_binding("TypeError: cannot read properties of undefined"));

  const std::string source =
      "import { file, type Server as HttpServer, serve as startServer } from 'bun';\n"
      "import {\n  sqlite,\n} from \"bun\";\nimport { other } from 'bunx';\n";
  EXPECT_EQ(bun_imported_binding(source, "HttpServer"), "Server");
  EXPECT_EQ(bun_imported_binding(source, "startServer"), "serve");
  EXPECT_EQ(bun_imported_binding(source, "file"), "file");
  EXPECT_EQ(bun_imported_binding(source, "sqlite"), "sqlite");
  EXPECT_FALSE(bun_imported_binding(source, "other"));
  EXPECT_FALSE(bun_imported_binding(source, "serve"));

  testing::Workspace ws;
  ws.write("app/src/server.ts", "x");
  const std::string root = ws.root().string();
  const std::string app = ws.at("app").string();
  const std::string canonical = ws.canonical() + "/app/src/server.ts";
  EXPECT_EQ(source_path_from_location(root, app, "app/src/server.ts:1:2"), canonical);
  EXPECT_EQ(source_path_from_location(root, app, "src/server.ts:1:2"), canonical);
  EXPECT_EQ(source_path_from_location(root, app, ws.at("app/src/server.ts").string() + ":1:2"), canonical);
  EXPECT_FALSE(source_path_from_location(root, app, "src/server.ts:1"));
  EXPECT_FALSE(source_path_from_location(root, app, "../../etc/passwd:1:1"));

  ports::RunOutcome outcome;
  outcome.exit_code = 0;
  outcome.stdout_text =
      "  {\"binding_type\":\"undefined\",\"matching_exports\":[{\"name\":\"serve\",\"type\":\"function\"},"
      "{\"name\":\"bad-name\",\"type\":\"function\"},{\"name\":\"x\",\"type\":\"klass\"}]}\n";
  const auto parsed = parse_bun_binding_probe(outcome);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, json({{"binding_type", "undefined"},
                           {"matching_exports", json::array({{{"name", "serve"}, {"type", "function"}}})}}));
  for (const auto& broken :
       {std::string("not json"), std::string("{\"binding_type\":\"thing\",\"matching_exports\":[]}"),
        std::string("{\"binding_type\":\"object\"}"), std::string("[1]")}) {
    ports::RunOutcome bad = outcome;
    bad.stdout_text = broken;
    EXPECT_FALSE(parse_bun_binding_probe(bad)) << broken;
  }
  ports::RunOutcome failed = outcome;
  failed.exit_code = 1;
  EXPECT_FALSE(parse_bun_binding_probe(failed));
  ports::RunOutcome late = outcome;
  late.timed_out = true;
  EXPECT_FALSE(parse_bun_binding_probe(late));
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright::diagnostics
