// The runtime-binding probe with a fake "bun" on PATH, the probe script run by a real JavaScript
// engine, and the real bun that scripts/setup-node-deps.sh pins.
#include "kernel/tools/playwright/diagnostics/runtime_binding_probe.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "../../tool_test_util.hpp"
#include "adapters/process_runner.hpp"
#include "support/build_paths.hpp"
#include "support/file_state.hpp"
#include "support/peers.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::kernel::tools::playwright::diagnostics {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Searches the PATH entries from left to right and returns the first executable match, the way a
// shell would, so a directory put in front wins. With /a:/b and the name bun it tries /a/bun, then
// /b/bun.
std::optional<std::string> probe_find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    // npos + 1 wraps to 0, which would start the same entry again without end, so the last entry
    // empties rest instead.
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// Puts a scripted bun at the front of PATH and gives the probe an error text that points into a
// real source file. fake_bun() sets what the script answers, probe() runs the real process runner
// against it, and calls() shows whether and how the script was started.
class RuntimeProbeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The import is renamed, so the startServer in the error has to be traced back to serve before
    // the probe can ask bun about it. The frame :2:1 below is the line of the call.
    ws_.write("app/src/server.ts",
              "import { file, serve as startServer } from \"bun\";\nstartServer({ fetch: () => file('x') });\n");
    output_ =
        "[WebServer] TypeError: startServer is not a function. (In 'startServer({ fetch })')\n"
        "[WebServer]       at " +
        ws_.at("app/src/server.ts").string() + ":2:1\n";
  }

  /// A fake bun that logs its call and prints `reply`.
  void fake_bun(const std::string& reply, const std::string& extra = "") {
    fs::create_directories(bin_.path());
    const fs::path script = bin_.path() / "bun";
    // The reply goes into its own file and is printed with cat, so the quotes in its JSON need no
    // shell escaping.
    const fs::path reply_file = bin_.path() / "reply.txt";
    {
      std::ofstream out(reply_file, std::ios::binary);
      out << reply;
    }
    std::ofstream out(script, std::ios::binary | std::ios::trunc);
    // Logs the binding name, first argument, FORCE_COLOR and working directory, one appended line
    // per call, so the lines count the calls. ${FORCE_COLOR-unset} prints unset only if the
    // variable is missing, not if it is empty. The extra text runs between the log and the reply:
    // exit 3 still leaves a log line but no answer.
    out << "#!/bin/sh\n"
        << "printf '%s|%s|%s|%s\\n' \"$MIRVAK_PLAYWRIGHT_RUNTIME_BINDING\" \"$1\" \"${FORCE_COLOR-unset}\" \"$PWD\" >> "
           "'"
        << (bin_.path() / "calls.log").string() << "'\n"
        << extra << "cat '" << reply_file.string() << "'\n";
    // Flushes the script before it is run; Linux can also refuse to execute a file that is still
    // open for writing.
    out.close();
    fs::permissions(script, fs::perms::owner_all);
  }

  std::optional<json> probe(const std::string& category) {
    return testing::run_async(runtime_binding_probe(category, output_, ws_.root().string(), ws_.at("app").string(),
                                                    "s1", std::make_shared<adapters::AsyncProcessRunner>()));
  }

  std::string calls() const { return test_support::file_text(bin_.path() / "calls.log"); }

  testing::Workspace ws_;
  test_support::TempDir bin_;
  std::string output_;
  // Declared after bin_, because members are initialised in declaration order and this one reads
  // bin_.path().
  test_support::ScopedEnv path_{"PATH", (bin_.path().string() + ":" + std::getenv("PATH")).c_str()};
  // Set on purpose, so that the unset in the log proves the probe removed it.
  test_support::ScopedEnv color_{"FORCE_COLOR", "1"};
};

TEST_F(RuntimeProbeFixture, FakeBunReportsTheBindingAndTheCallableImport) {
  fake_bun(R"({"binding_type":"undefined","matching_exports":[{"name":"Server","type":"object"},)"
           R"({"name":"serve","type":"function"},{"name":"serveStatic","type":"function"}]})"
           "\n");
  const auto d = probe("web_server_error");
  ASSERT_TRUE(d);
  // Of the three exports offered, the summary names only the one that matches the imported name
  // and is a function.
  EXPECT_EQ((*d)["summary"],
            "Observed `serve` as undefined, not callable. Verified `import { serve } from \"bun\";` as function and "
            "callable.");
  EXPECT_EQ((*d)["local_binding"], "startServer");
  EXPECT_EQ((*d)["imported_name"], "serve");
  EXPECT_EQ((*d)["source"], "app/src/server.ts:2:1");
  EXPECT_EQ((*d)["current_import"],
            json({{"syntax", "import { serve } from \"bun\";"}, {"observed_type", "undefined"}, {"callable", false}}));
  ASSERT_EQ((*d)["verified_named_imports"].size(), 3u);
  EXPECT_EQ((*d)["verified_named_imports"][0], json({{"name", "Server"},
                                                     {"module", "bun"},
                                                     {"syntax", "import { Server } from \"bun\";"},
                                                     {"observed_type", "object"},
                                                     {"callable", false}}));
  EXPECT_EQ((*d)["probe_completed"], true);
  // One call, with the imported name handed over in the environment, colour forcing removed, in
  // the working directory.
  EXPECT_EQ(calls(), "serve|-e|unset|" + fs::canonical(ws_.at("app")).string() + "\n");
}

TEST_F(RuntimeProbeFixture, CallableBindingStillReports) {
  // With no matching exports the summary has no second sentence. callable follows the type that
  // bun reported, so it is true here.
  fake_bun(R"({"binding_type":"function","matching_exports":[]})");
  const auto d = probe("web_server_error");
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["summary"], "Observed `serve` as function, not callable.");
  EXPECT_EQ((*d)["current_import"]["callable"], true);
}

TEST_F(RuntimeProbeFixture, NothingWithoutTheEvidenceOrAGoodAnswer) {
  const std::string original = output_;
  fake_bun("this is not JSON\n");
  EXPECT_FALSE(probe("web_server_error"));
  // The log line shows that bun did run, so the missing diagnostic comes from its unreadable reply
  // and not from an earlier check.
  EXPECT_EQ(calls(), "serve|-e|unset|" + fs::canonical(ws_.at("app")).string() + "\n");

  // Any other category never starts bun.
  fs::remove(bin_.path() / "calls.log");
  // The old log is gone and the reply is now a good one, so a started bun would leave both a log
  // and a diagnostic.
  fake_bun(R"({"binding_type":"undefined","matching_exports":[]})");
  EXPECT_FALSE(probe("web_server_timeout"));
  EXPECT_FALSE(probe("test_failed"));
  EXPECT_FALSE(fs::exists(bin_.path() / "calls.log"));

  // A binding that is not imported from "bun", or a source outside the workspace, never starts it.
  output_ = "TypeError: helper is not a function\n  at " + ws_.at("app/src/server.ts").string() + ":2:1\n";
  EXPECT_FALSE(probe("web_server_error"));
  output_ = "TypeError: startServer is not a function\n  at /etc/hosts:2:1\n";
  EXPECT_FALSE(probe("web_server_error"));
  EXPECT_FALSE(fs::exists(bin_.path() / "calls.log"));

  // A failed exit.
  fake_bun(R"({"binding_type":"undefined","matching_exports":[]})", "exit 3\n");
  // Brings back the good error text, so the failure of the script is what stops the diagnostic.
  output_ = original;
  EXPECT_FALSE(probe("web_server_error"));
}

TEST_F(RuntimeProbeFixture, AProbeThatHangsIsStoppedAtItsLimit) {
  fake_bun(R"({"binding_type":"undefined","matching_exports":[]})", "sleep 30\n");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe("web_server_error"));
  // Generous: the 3 s limit plus the runner's grace, far below the 30 s the script asks for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25));
}

TEST(PlaywrightProbeScript, RunsInARealJavaScriptEngine) {
  // node stands in for bun: a local package named "bun" exports the names the script lists.
  const auto node = probe_find_program("node");
  ASSERT_TRUE(node) << "node is not installed: no node on PATH; run scripts/setup.sh";
  test_support::TempDir dir;
  dir.write("node_modules/bun/package.json", R"({"name":"bun","type":"module","main":"index.js"})");
  dir.write("node_modules/bun/index.js",
            "export function serve() {}\nexport const Server = {};\nexport function serveStatic() {}\n"
            "export const version = '1';\nexport function srv() {}\n");
  auto runner = std::make_shared<adapters::AsyncProcessRunner>();
  ports::RunRequest request;
  request.program = *node;
  // Makes node read the -e text as an ES module; the name bun is looked up from cwd, where the
  // local package lies.
  request.args = {"--input-type=module", "-e", std::string(runtime_binding_probe_script())};
  request.cwd = dir.path().string();
  // No export is spelled with this capital S, so the binding is undefined, while the list of
  // similar names ignores case and still finds serve.
  request.env = {{"MIRVAK_PLAYWRIGHT_RUNTIME_BINDING", "Serve"}};
  request.timeout = std::chrono::seconds(30);
  auto outcome = testing::run_async(runner->run(std::move(request)));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, 0) << outcome->stderr_text;
  // "serve", "serveStatic" and "Server" contain or are contained in "serve"; "srv" is too short.
  EXPECT_EQ(json::parse(outcome->stdout_text),
            json({{"binding_type", "undefined"},
                  {"matching_exports", json::array({{{"name", "Server"}, {"type", "object"}},
                                                    {{"name", "serve"}, {"type", "function"}},
                                                    {{"name", "serveStatic"}, {"type", "function"}}})}}));
}

TEST(PlaywrightProbeRealBun, EvaluatesTheProbeOnce) {
  // The pinned bun of scripts/setup-node-deps.sh, ahead of any other on the path: the probe must run
  // that one, never another bun the machine happens to have.
  const fs::path pinned = fs::path(MIRVAK_BUN_BIN_DIR) / "bun";
  ASSERT_TRUE(test_support::peer_installed("bun", pinned));
  const test_support::ScopedEnv path("PATH", (std::string(MIRVAK_BUN_BIN_DIR) + ":" + std::getenv("PATH")).c_str());
  ASSERT_EQ(probe_find_program("bun"), pinned.string());
  testing::Workspace ws;
  ws.write("app/src/server.ts", "import { serve as start } from \"bun\";\n");
  const std::string output =
      "TypeError: start is not a function\n  at " + ws.at("app/src/server.ts").string() + ":1:1\n";
  const auto d =
      testing::run_async(runtime_binding_probe("web_server_error", output, ws.root().string(), ws.at("app").string(),
                                               "s1", std::make_shared<adapters::AsyncProcessRunner>()));
  ASSERT_TRUE(d);
  // Real bun exports serve as a function.
  EXPECT_EQ((*d)["current_import"]["observed_type"], "function");
}

}  // namespace
}  // namespace mirvak::kernel::tools::playwright::diagnostics
