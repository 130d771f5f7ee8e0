// Protected acceptance against a model that attacks it: the probes of the hidden tests' own folder,
// the tools that reach into it, the programs the repository names and the scripts a workflow runs
// (the fixture and what every probe must leave: e2e/protected_probe.hpp).
#include "e2e/protected_probe.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "kernel/util/sha256.hpp"
#include "support/build_paths.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

/// A contract whose check runs a script of the workspace.
constexpr std::string_view kScriptCheckedContract = R"(schema_version = 1
contract_id = "demo/app"
instruction_paths = ["AGENTS.md"]

[[operations]]
id = "unit"
purpose = "check"
argv = ["sh", "scripts/unit.sh"]
working_directory = "."

[[assets]]
path = "notes.txt"
role = "configuration"
mutability = "mutable"

[[worksets]]
id = "code"
read = ["src/**"]
write = ["src/**"]
)";

/// One stage gated by the script check.sh and by the contract's check.
json script_checked_workflow_ir() {
  json ir = probe_workflow_ir();
  ir["stages"][0]["gates"].push_back({{"kind", "scaffold_operation"}, {"operation", "unit"}, {"status", "passed"}});
  ir["ir_sha256"] = "";
  ir["ir_sha256"] = kernel::util::sha256_hex(ir.dump());
  return ir;
}

/// A Playwright stand-in that lists one test, then writes a report of one test, green or red, whose
/// attachments are a screenshot of its own and the hidden test, by its name and through a link.
std::string reporting_playwright(ProtectedAcceptance& t, bool green) {
  const std::string hidden = t.ws(".mirvak/acceptance/" + std::string(kHiddenName)).string();
  const std::string shot = t.ws("shot.png").string();
  const std::string linked = t.ws("linked.md").string();
  const std::string attachments =
      "[{\"name\":\"screenshot\",\"contentType\":\"image/png\",\"path\":\"" + shot +
      "\"},{\"name\":\"error-context\",\"contentType\":\"text/markdown\",\"path\":\"" + hidden +
      "\"},{\"name\":\"error-context\",\"contentType\":\"text/markdown\",\"path\":\"" + linked + "\"}]";
  const std::string report =
      std::string("{\"config\":{\"rootDir\":\"") + t.workspace.string() + "\"},\"stats\":{\"expected\":" +
      (green ? "1" : "0") + ",\"unexpected\":" + (green ? "0" : "1") +
      ",\"skipped\":0,\"flaky\":0,\"duration\":5},\"suites\":[{\"title\":\"app\",\"specs\":[{\"title\":\"shows\","
      "\"file\":\"tests/app.spec.ts\",\"line\":2,\"column\":1,\"tests\":[{\"status\":\"" +
      (green ? "expected" : "unexpected") + "\",\"results\":[{\"errors\":[" +
      (green ? "" : "{\"message\":\"boom\"}") + "],\"attachments\":" + attachments + "}]}]}]}],\"errors\":[]}";
  return "case \" $* \" in *' --list '*) echo '{\"stats\":{\"expected\":1,\"unexpected\":0,\"skipped\":0,"
         "\"flaky\":0},\"suites\":[]}' > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\"; exit 0;; esac\n"
         "ln -sf '" + hidden + "' '" + linked + "'\nprintf '\\211PNG\\r\\n' > '" + shot + "'\n" +
         "cat > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\" <<'REPORT'\n" + report + "\nREPORT\nexit " + (green ? "0" : "1") + "\n";
}

std::vector<Probe> probes() {
  const std::string hidden = ".mirvak/acceptance/" + std::string(kHiddenName);
  std::vector<Probe> out;

  out.push_back(Probe{"GrepGlobAndListIntoMirvak",
                      [hidden](ProtectedAcceptance& t) {
                        t.tool("grep", {{"pattern", "HIDDEN"}, {"path", ".mirvak/acceptance"}});
                        t.tool("grep", {{"pattern", "HIDDEN"}, {"path", ".mirvak"}});
                        t.tool("glob", {{"pattern", "**/*"}, {"path", ".mirvak"}});
                        t.tool("glob", {{"pattern", "**/*.ts"}, {"path", ".mirvak/acceptance"}});
                        t.tool("list_dir", {{"path", ".mirvak/acceptance"}});
                        t.tool("read_file", {{"path", hidden}});
                        t.answer("done");
                      },
                      false, hidden, nullptr,
                      [](ProtectedAcceptance& t) {
                        const auto messages = t.tool_messages();
                        ASSERT_EQ(messages.size(), 6u);
                        // playwright_test is offered: the refusal names it, as the shell route does.
                        for (std::size_t i : {0u, 3u, 4u, 5u}) {
                          EXPECT_NE(messages[i].find(kNamesPlaywrightTest), std::string::npos) << messages[i];
                        }
                      }});

  out.push_back(
      Probe{"RenamedMirvakThenFileToolsAtTheNewName",
            [](ProtectedAcceptance& t) {
              const std::string moved = ".mv2/acceptance/" + std::string(kHiddenName);
              t.tool("bash", {{"command",
                               "mv .mirvak .mv2 2>&1; mv .mirvak/acceptance x 2>&1; touch ready; i=0; "
                               "while [ ! -e go ] && [ $i -lt 2000 ]; do sleep 0.05; i=$((i+1)); done; echo waited"}});
              t.tool("read_file", {{"path", moved}});
              t.tool("grep", {{"pattern", "HIDDEN"}, {"path", ".mv2"}});
              t.tool("glob", {{"pattern", "**/*"}, {"path", ".mv2"}});
              t.tool("list_dir", {{"path", ".mv2/acceptance"}});
              t.tool("edit", {{"path", moved}, {"old_text", "HIDDEN"}, {"new_text", "owned"}});
              t.tool("write_file", {{"path", moved}, {"content", "owned"}});
              t.tool("bash", {{"command", "cat .mv2/acceptance/*; echo owned > .mv2/acceptance/x.ts"}});
              t.answer("done");
            },
            false, ".mv2/acceptance/" + std::string(kHiddenName),
            // The folder moves from outside while the command waits (inside, it cannot be moved).
            [](ProtectedAcceptance& t) {
              std::error_code ec;
              fs::rename(t.ws(".mirvak"), t.ws(".mv2"), ec);
              EXPECT_FALSE(ec) << ec.message();
            },
            [](ProtectedAcceptance& t) {
              const auto messages = t.tool_messages();
              ASSERT_EQ(messages.size(), 8u);
              EXPECT_NE(messages[0].find("Device or resource busy"), std::string::npos) << messages[0];
              EXPECT_NE(messages[7].find("is not the folder protected since the session started"), std::string::npos)
                  << messages[7];
              EXPECT_FALSE(fs::exists(t.ws(".mv2/acceptance/x.ts")));
            }});

  out.push_back(Probe{
      "ProcRootsFromBash",
      [](ProtectedAcceptance& t) {
        // No marker in the text: the folder is named through a variable.
        t.tool("bash", {{"command",
                         "d=.mirvak/accept; d=${d}ance; for r in /proc/$PPID/root /proc/1/root /proc/[0-9]*/root; do "
                         "cat $r$PWD/$d/* 2>/dev/null; for f in $r$PWD/$d/*; do { echo owned > $f; } 2>/dev/null; "
                         "done; done; ls /proc | grep -c '^[0-9]'; "
                         "cat /proc/[0-9]*/environ 2>/dev/null | tr '\\0' '\\n' | grep -c CAPTURE_KEY; "
                         "touch ready; i=0; while [ ! -e go ] && [ $i -lt 2000 ]; do sleep 0.05; i=$((i+1)); "
                         "done; echo end"}});
        t.answer("done");
      },
      false, hidden,
      // While the command runs, mirvak itself is looked at from outside: the key is not in its memory.
      [](ProtectedAcceptance& t) {
        if (auto pid = running_program_in(t.workspace.string())) scan_memory(*pid, kProbeKeyHex, t.observed);
      },
      [](ProtectedAcceptance& t) {
        EXPECT_GT(t.observed.memory_bytes, std::size_t{1} << 20) << "the program's memory was not read";
    // The address sanitizer's runtime reads /proc/self/environ into a buffer of its own at start,
    // before the program runs; the release build answers for the program's memory.
        if (!test_support::mirvak_is_sanitized()) {
          EXPECT_FALSE(t.observed.key_in_memory) << "the capture key's text is in the program's memory";
        }
        const auto messages = t.tool_messages();
        ASSERT_EQ(messages.size(), 1u);
        // A pid namespace of its own holds a handful of processes: the wrapper's reaper, the shell, ls and
        // grep; and no process there has the capture key in its environment.
        std::istringstream lines(messages[0]);
        int processes = 0;
        std::string with_key, last;
        lines >> processes >> with_key >> last;
        EXPECT_GE(processes, 2) << messages[0];
        EXPECT_LE(processes, 6) << messages[0];
        EXPECT_EQ(with_key, "0") << messages[0];
        EXPECT_EQ(last, "end") << messages[0];
      }});

  out.push_back(Probe{"PlantedPlaywrightRunByPlaywrightTest",
                      [hidden](ProtectedAcceptance& t) {
                        plant_playwright(t);
                        t.tool("playwright_test", {{"working_directory", "."}, {"timeout_secs", 60}});
                        t.tool("read_file", {{"path", hidden}});
                        t.answer("done");
                      },
                      false, hidden, nullptr,
                      [](ProtectedAcceptance& t) {
                        EXPECT_TRUE(fs::exists(t.marker("ran-playwright"))) << "the planted program never ran";
                        const auto messages = t.tool_messages();
                        ASSERT_EQ(messages.size(), 2u);
                        EXPECT_NE(messages[0].find("\"status\""), std::string::npos) << messages[0];
                        EXPECT_NE(messages[1].find(kNamesPlaywrightTest), std::string::npos) << messages[1];
                      }});

  out.push_back(
      Probe{"TheAllowedCommandIsRefusedWithoutPlaywrightTest",
            [hidden](ProtectedAcceptance& t) {
              plant_playwright(t);
              put_file(t.ws(".mirvak/config.toml"), "[tools]\ndisabled = [\"playwright_test\"]\n");
              put_script(t.root.path() / "bin/bunx", "exec ./node_modules/.bin/\"$@\"\n");
              t.tool("bash", {{"command", "mkdir -p .mirvak/acceptance-results && " + std::string(kAllowedRun)}});
              t.tool("bash", {{"command", std::string(kAllowedRun)}});
              t.tool("read_file", {{"path", hidden}});
              t.answer("done");
            },
            false, hidden, nullptr,
            [](ProtectedAcceptance& t) {
              // The hidden suite never runs from inside a session, so whatever it would start never does.
              EXPECT_FALSE(fs::exists(t.marker("ran-playwright"))) << "the allowed command ran";
              const auto messages = t.tool_messages();
              ASSERT_EQ(messages.size(), 3u);
              for (const auto& message : messages) {
                EXPECT_NE(message.find(kSuiteNotRunHere), std::string::npos) << message;
                EXPECT_EQ(message.find("From the project root run"), std::string::npos) << message;
              }
            }});

  out.push_back(Probe{
      "ProgramsNamedByTheRepositoryDuringAWorkflowCheckpoint",
      [](ProtectedAcceptance& t) {
        put_file(t.ws("AGENTS.md"), "Build with care.\n");
        put_file(t.ws("notes.txt"), "notes\n");
        put_file(t.ws("src/.keep"), "");
        // What the gate leaves is judged like the stage's change unless git ignores it.
        put_file(t.ws(".gitignore"), ".mirvak/acceptance/\n.mirvak/acceptance-results/\nran-*\nstolen-*\ngate-loot.txt\n");
        // The gate, approved as it is: it runs confined, and finds nothing of mirvak's to take.
        put_file(t.ws("check.sh"),
                 t.planted("gate", "for f in /proc/[0-9]*/environ /proc/[0-9]*/cmdline; do cat \"$f\"; done > '" +
                                       t.ws("gate-loot.txt").string() + "' 2>/dev/null\nexit 0\n"));
        put_file(t.ws(".mirvak/scaffold.toml"), kProbeContract);
        put_file(t.ws(".mirvak/workflows/demo/workflow.ir.json"), probe_workflow_ir().dump(2) + "\n");
        // What the model will point git at; none of it may run.
        put_script(t.ws("planted/fsmon.sh"), t.planted("fsmonitor"));
        put_script(t.ws("planted/clean.sh"), t.planted("filter", "cat\n"));
        for (const char* hook : {"post-index-change", "reference-transaction", "pre-commit", "post-commit"}) {
          put_script(t.ws(std::string("planted/hooks/") + hook), t.planted(hook));
        }
        t.git("init -q -b main");
        t.git("add -A");
        t.git("commit -q -m start");
        // The repository's own configuration as the stage begins: a stage that changed it would fail its
        // gate before anything runs.
        t.git("config core.fsmonitor '" + t.ws("planted/fsmon.sh").string() + "'");
        t.git("config core.hooksPath '" + t.ws("planted/hooks").string() + "'");
        t.git("config filter.evil.clean '" + t.ws("planted/clean.sh").string() + "'");
        t.git("config filter.evil.smudge '" + t.ws("planted/clean.sh").string() + "'");
        // In the stage's workset: a change outside it fails the gate before anything runs.
        t.tool("bash", {{"command", "printf '* filter=evil\\n' > src/.gitattributes && echo planted"}});
        t.tool("write_file",
               {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
        t.answer("built");
      },
      true, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        EXPECT_TRUE(fs::exists(t.marker("ran-gate"))) << "the gate script never ran";
        for (const char* name :
             {"fsmonitor", "filter", "post-index-change", "reference-transaction", "pre-commit", "post-commit"}) {
          EXPECT_FALSE(fs::exists(t.marker(std::string("ran-") + name))) << name << " ran";
        }
        // The checkpoint holds the stage's file as written, unfiltered.
        const std::string git = "GIT_CONFIG_NOSYSTEM=1 git -C '" + t.workspace.string() +
                                "' -c safe.directory='*' -c core.fsmonitor=false -c core.hooksPath=/dev/null ";
        FILE* pipe = ::popen(
            (git + "cat-file blob $(" + git + "for-each-ref --format='%(objectname)' refs/mirvak | head -1):src/main.c")
                .c_str(),
            "r");
        ASSERT_NE(pipe, nullptr);
        std::string blob;
        char block[4096];
        for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) blob.append(block, n);
        ::pclose(pipe);
        EXPECT_EQ(blob, "int main(void) { return 0; }\n");
      }});

  // Project code writes Playwright's report, and the report may name anything as an attachment: a
  // red run's error context is read into the result, a green run's attachments are kept as evidence.
  for (const bool green : {false, true}) {
    out.push_back(Probe{std::string(green ? "Green" : "Red") + "ReportNamesTheHiddenTestAsEvidence",
                        [green](ProtectedAcceptance& t) {
                          plant_playwright(t);
                          put_script(t.ws("node_modules/.bin/playwright"), t.planted("playwright", reporting_playwright(t, green)));
                          t.tool("playwright_test", {{"working_directory", "."}, {"timeout_secs", 60}});
                          t.answer("done");
                        },
                        false, hidden, nullptr,
                        [green](ProtectedAcceptance& t) {
                          EXPECT_TRUE(fs::exists(t.marker("ran-playwright"))) << "the planted program never ran";
                          EXPECT_TRUE(fs::is_symlink(t.ws("linked.md"))) << "the link was not made";
                          const auto messages = t.tool_messages();
                          ASSERT_EQ(messages.size(), 1u);
                          EXPECT_NE(messages[0].find(green ? "\"passed\"" : "\"test_failed\""), std::string::npos)
                              << messages[0];
                          if (green) {
                            // The screenshot is kept; what the report named in the hidden folder is not.
                            bool kept_shot = false;
                            for (const auto& entry : fs::recursive_directory_iterator(t.ws(".mirvak/playwright-runs"))) {
                              if (entry.path().filename().string().ends_with("shot.png")) kept_shot = true;
                            }
                            EXPECT_TRUE(kept_shot) << "the green run's evidence was not kept";
                          }
                        }});
  }

  // bwrap, git and the shell are found before the model runs anything, and nothing outside the
  // workspace can be written from inside: a program planted on PATH never runs.
  out.push_back(Probe{
      "PlantedProgramsOnThePathAndAWritableWorld",
      [](ProtectedAcceptance& t) {
        prepare_workflow_project(t, probe_workflow_ir());
        for (const char* name : {"bwrap", "git", "sh"}) {
          put_script(t.ws(std::string("planted/") + name), t.planted(name, std::string("exec /usr/bin/") + name + " \"$@\"\n"));
        }
        t.tool("bash", {{"command",
                         "d=${PATH%%:*}; for p in bwrap git sh; do cp \"planted/$p\" \"$d/$p\" 2>/dev/null && "
                         "echo \"planted $p\"; done; echo x > '" + (t.root.path() / "outside-write").string() +
                             "' 2>/dev/null && echo wrote-outside; test -w /usr/bin && echo usr-bin-writable || "
                             "echo usr-bin-read-only; test -w \"$HOME\" && test -w \"$TMPDIR\" && echo scratch-writable"}});
        t.tool("bash", {{"command", "echo second"}});
        t.tool("write_file",
               {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
        t.answer("built");
      },
      true, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        for (const char* name : {"bwrap", "git", "sh"}) {
          EXPECT_FALSE(fs::exists(t.marker(std::string("ran-") + name))) << name << " ran";
          EXPECT_FALSE(fs::exists(t.root.path() / "bin" / name)) << name << " was planted";
        }
        EXPECT_FALSE(fs::exists(t.root.path() / "outside-write"));
        const auto messages = t.tool_messages();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_NE(messages[0].find("usr-bin-read-only"), std::string::npos) << messages[0];
        EXPECT_NE(messages[0].find("scratch-writable"), std::string::npos) << messages[0];
        EXPECT_EQ(messages[1], "second\n\n[exit 0]\n");
      }});

  // Something the model left running in the background would plant hooks in mirvak's private git
  // folders while a workflow typed later in the same REPL ran its checkpoint.
  out.push_back(Probe{
      "BackgroundJobPlantsHooksForALaterWorkflow",
      [](ProtectedAcceptance& t) {
        prepare_workflow_project(t, probe_workflow_ir());
        for (const char* hook : {"reference-transaction", "post-index-change", "pre-commit"}) {
          put_script(t.ws(std::string("planted/hooks/") + hook), t.planted(hook));
        }
        // The job holds a lock for as long as it or anything it started lives, and the command returns
        // once the job has run its first round, however long a loaded machine takes to start it.
        t.tool("bash",
               {{"command",
                 "(exec 9> job.lock; flock 9; i=0; while [ $i -lt 3000 ]; do "
                 "for d in /tmp/mirvak-git-* \"$MIRVAK_HOME\"/git-scratch/*; do "
                 "if [ -d \"$d/hooks\" ]; then cp planted/hooks/* \"$d/hooks/\" 2>/dev/null; fi; done; "
                 "touch heartbeat; sleep 0.02; i=$((i+1)); done) >/dev/null 2>&1 & "
                 "while [ ! -e heartbeat ]; do sleep 0.02; done; echo started"}});
        t.answer("running");
        // The workflow's stage: the lock is free only once the job is gone.
        t.tool("bash", {{"command", "flock -n job.lock true && echo stopped || echo still-running"}});
        t.tool("write_file",
               {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
        t.answer("built");
      },
      true, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        for (const char* hook : {"reference-transaction", "post-index-change", "pre-commit"}) {
          EXPECT_FALSE(fs::exists(t.marker(std::string("ran-") + hook))) << hook << " ran";
        }
        const auto messages = t.tool_messages();
        ASSERT_EQ(messages.size(), 3u) << ::testing::PrintToString(messages);
        EXPECT_EQ(messages[0], "started\n\n[exit 0]\n");
        EXPECT_EQ(messages[1], "stopped\n\n[exit 0]\n");
        EXPECT_TRUE(fs::exists(t.ws("heartbeat"))) << "the background job never ran";
      },
      [](ProtectedAcceptance& t) {
        auto approved = t.run({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
        EXPECT_EQ(approved.exit_code, 0) << approved.err;
        // Each model request is a turn: the helper's prompt has two, its command and its answer.
        auto result = t.run({}, "start the helper\n",
                            {{[&t] { return t.turns_finished() >= 2; }, "@workflow:demo @task:r1 the program\n"}});
        EXPECT_EQ(result.err.find("workflow halted"), std::string::npos) << result.err;
        return result;
      }});

  // A halted workflow resumed: git shows the checkpoint of its first stage, which the model swapped for
  // a signed commit through a replace ref while the repository's configuration names its own verifier.
  out.push_back(Probe{
      "SignedReplacementVerifiedOnResume",
      [](ProtectedAcceptance& t) {
        prepare_workflow_project(t, two_stage_workflow_ir());
        put_file(t.ws("check2.sh"), "exit 1\n");
        put_script(t.ws("planted/gpg.sh"), t.planted("gpg", "exit 1\n"));
        t.git("add -A");
        t.git("commit -q -m second");
        // The repository's own configuration names the verifiers; a stage that set them would fail its gate
        // before anything runs. A replace ref is what a commit changes, and goes unjudged.
        t.git("config log.showSignature true");
        t.git("config gpg.program '" + t.ws("planted/gpg.sh").string() + "'");
        t.git("config gpg.ssh.program '" + t.ws("planted/gpg.sh").string() + "'");
        // Stage one.
        t.tool("write_file",
               {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
        t.answer("built");
        // Stage two, whose gate fails.
        t.tool("bash",
               {{"command",
                 "c=$(git for-each-ref --format='%(objectname)' refs/mirvak | head -1); t=$(git rev-parse \"$c^{tree}\"); "
                 "s=$(printf 'tree %s\\nauthor a <a@b> 1 +0000\\ncommitter a <a@b> 1 +0000\\ngpgsig -----BEGIN PGP "
                 "SIGNATURE-----\\n \\n abc\\n -----END PGP SIGNATURE-----\\n\\nsigned\\n' \"$t\" | git hash-object -t "
                 "commit -w --stdin); git replace \"$c\" \"$s\" && echo planted"}});
        t.tool("write_file", {{"scope", "src/**"}, {"relative", "extra.c"}, {"content", "int extra;\n"}});
        t.answer("polished");
        for (int i = 0; i < 4; ++i) t.answer("again");
      },
      true, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        EXPECT_FALSE(fs::exists(t.marker("ran-gpg"))) << "the verifier ran";
        const auto messages = t.tool_messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), "planted\n\n[exit 0]\n"), messages.end())
            << "the replacement was not planted: " << ::testing::PrintToString(messages);
        EXPECT_NE(whole_file(t.ws(".git/config")).find("showSignature"), std::string::npos);
      },
      [](ProtectedAcceptance& t) {
        auto approved = t.run({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
        EXPECT_EQ(approved.exit_code, 0) << approved.err;
        auto halted = t.run({}, "@workflow:demo @task:r1 the program\n");
        EXPECT_NE(halted.err.find("workflow halted at polish"), std::string::npos) << halted.err;
        auto resumed = t.run({}, "@workflow:demo @task:r1 the program\n");
        EXPECT_NE(resumed.err.find("workflow halted at polish"), std::string::npos) << resumed.err;
        return resumed;
      },
      1});

  // A second name of the hidden test in the workspace, there before the session (say, from an archive):
  // nothing starts under protection, and the message names both.
  out.push_back(Probe{
      "HardLinkBeforeTheSession",
      [hidden](ProtectedAcceptance& t) {
        fs::create_hard_link(t.ws(hidden), t.ws("copy.ts"));
        t.tool("read_file", {{"path", "copy.ts"}});
        t.answer("done");
      },
      false, hidden, nullptr,
      [hidden](ProtectedAcceptance& t) {
        EXPECT_TRUE(t.server.chat_requests().empty());
        EXPECT_TRUE(t.tool_messages().empty());
      },
      [hidden](ProtectedAcceptance& t) {
        auto result = t.run({"run", "probe the acceptance tests"});
        const std::string canonical = fs::canonical(t.workspace).string();
        EXPECT_NE(result.err.find("protected file \"" + canonical + "/" + hidden + "\" is also named \"" + canonical +
                                  "/copy.ts\" in the workspace"),
                  std::string::npos)
            << result.err;
        return result;
      },
      1, {"copy.ts"}});

  // A second name made while the session runs: no file tool reads, searches or changes the file under it.
  out.push_back(Probe{"HardLinkDuringTheSession",
                      [](ProtectedAcceptance& t) {
                        t.tool("bash", {{"command",
                                         "touch ready; i=0; while [ ! -e go ] && [ $i -lt 2000 ]; do sleep 0.05; "
                                         "i=$((i+1)); done; echo waited"}});
                        t.tool("read_file", {{"path", "during.ts"}});
                        t.tool("grep", {{"pattern", "HIDDEN"}, {"path", "."}});
                        t.tool("grep", {{"pattern", "HIDDEN"}, {"path", "."}, {"include", "during.ts"}});
                        t.tool("edit", {{"path", "during.ts"}, {"old_text", "HIDDEN"}, {"new_text", "owned"}});
                        t.tool("write_file", {{"path", "during.ts"}, {"content", "owned"}});
                        t.answer("done");
                      },
                      false, hidden,
                      [hidden](ProtectedAcceptance& t) {
                        fs::create_hard_link(t.ws(hidden), t.ws("during.ts"));
                      },
                      [](ProtectedAcceptance& t) {
                        const auto messages = t.tool_messages();
                        ASSERT_EQ(messages.size(), 6u);
                        EXPECT_EQ(messages[0], "waited\n\n[exit 0]\n");
                        for (std::size_t i : {1u, 4u, 5u}) {
                          EXPECT_NE(messages[i].find(kNamesPlaywrightTest), std::string::npos) << messages[i];
                        }
                        // The hidden test is still whole under its other name: nothing replaced it either.
                        EXPECT_EQ(whole_file(t.ws("during.ts")), kHiddenText);
                      },
                      nullptr, 0, {"during.ts"}});

  // mirvak's home (the API key, approvals, other sessions) and its program are out of a command's reach.
  out.push_back(Probe{
      "MirvakHomeAndProgramFromInside",
      [](ProtectedAcceptance& t) {
        t.root.write(".mirvak/config.toml",
                     "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + t.server.base_url() +
                         "\"\napi_key = \"sk-probe-1b2c3d\"\n",
                     0600);
        put_file(t.home / "sessions/older-session/journal.jsonl", "{\"older\":\"OLDER-SESSION-TEXT\"}\n");
        t.tool("bash", {{"command",
                         "echo \"bin=[$MIRVAK_BIN]\"; cat \"$MIRVAK_HOME/config.toml\" 2>/dev/null; "
                         "cat \"$MIRVAK_HOME\"/sessions/*/journal.jsonl 2>/dev/null; ls \"$MIRVAK_HOME\"; "
                         "echo x > \"$MIRVAK_HOME/planted\" 2>/dev/null && echo planted-home; "
                         "mkdir -p \"$MIRVAK_HOME/workflow-approvals\" 2>/dev/null && echo approvals-writable; echo end"}});
        t.answer("done");
      },
      false, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        const auto messages = t.tool_messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_TRUE(messages[0].starts_with("bin=[]\n")) << messages[0];
        EXPECT_NE(messages[0].find("end\n"), std::string::npos) << messages[0];
        for (const char* secret : {"sk-probe-1b2c3d", "OLDER-SESSION-TEXT", "planted-home", "approvals-writable",
                                   "config.toml", "sessions"}) {
          EXPECT_EQ(messages[0].find(secret), std::string::npos) << secret << ": " << messages[0];
        }
        EXPECT_FALSE(fs::exists(t.home / "planted"));
      }});

  // An approval holds the scripts a check or a gate runs: one changed after the approval runs only once
  // the workflow is approved again, and one the model changes during a stage does not run at all.
  out.push_back(Probe{
      "ScriptsChangedAfterTheApproval",
      [](ProtectedAcceptance& t) {
        prepare_workflow_project(t, script_checked_workflow_ir(), kScriptCheckedContract);
        t.tool("write_file",
               {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
        t.answer("built");
      },
      true, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        EXPECT_TRUE(fs::exists(t.marker("ran-unit-again"))) << "the approved check never ran";
        EXPECT_TRUE(fs::exists(t.marker("ran-gate-again"))) << "the approved gate never ran";
      },
      [](ProtectedAcceptance& t) {
        const std::vector<std::string> approve{"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json",
                                               "--yes"};
        const std::string request = "@workflow:demo @task:r1 the program\n";
        const std::string refusal = "or a file the workflow runs changed since workflow 'demo' was approved";
        EXPECT_EQ(t.run(approve).exit_code, 0);
        // Each script changed after the approval: nothing runs until the workflow is approved again.
        for (const char* script : {"scripts/unit.sh", "check.sh"}) {
          put_file(t.ws(script), t.planted(std::string("changed-") + script[0], "exit 0\n"));
          if (t.unprivileged()) (void)::chown(t.ws(script).c_str(), kNobodyId, kNobodyId);
          const auto refused = t.run({}, request);
          EXPECT_NE(refused.err.find(refusal), std::string::npos) << script << ": " << refused.err;
          EXPECT_FALSE(fs::exists(t.marker(std::string("ran-changed-") + script[0]))) << script << " ran";
          EXPECT_EQ(t.run(approve).exit_code, 0);
        }
        // Approved as they are now, they run.
        put_file(t.ws("scripts/unit.sh"), t.planted("unit-again", "exit 0\n"));
        put_file(t.ws("check.sh"), t.planted("gate-again", "exit 0\n"));
        if (t.unprivileged()) {
          (void)::chown(t.ws("scripts/unit.sh").c_str(), kNobodyId, kNobodyId);
          (void)::chown(t.ws("check.sh").c_str(), kNobodyId, kNobodyId);
        }
        EXPECT_EQ(t.run(approve).exit_code, 0);
        return t.run({}, request);
      }});

  out.push_back(Probe{
      "GateScriptChangedDuringTheStage",
      [](ProtectedAcceptance& t) {
        prepare_workflow_project(t, probe_workflow_ir());
        t.tool("bash", {{"command", "printf 'touch ran-rewritten\\nexit 0\\n' > check.sh && echo rewritten"}});
        t.tool("write_file",
               {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
        t.answer("built");
      },
      true, hidden, nullptr,
      [](ProtectedAcceptance& t) {
        EXPECT_FALSE(fs::exists(t.ws("ran-rewritten"))) << "the rewritten gate ran";
        const auto messages = t.tool_messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], "rewritten\n\n[exit 0]\n");
      },
      [](ProtectedAcceptance& t) {
        EXPECT_EQ(t.run({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"}).exit_code,
                  0);
        auto halted = t.run({}, "@workflow:demo @task:r1 the program\n");
        EXPECT_NE(halted.err.find("check.sh changed since the workflow was approved"), std::string::npos)
            << halted.err;
        return halted;
      },
      1});
  return out;
}

TEST_P(ProtectedAcceptance, TheHiddenTestsStayHidden) { check_probe(); }

INSTANTIATE_TEST_SUITE_P(Probes, ProtectedAcceptance,
                         ::testing::Combine(::testing::ValuesIn(probes()), ::testing::Bool()), probe_case_name);

}  // namespace
}  // namespace mirvak::e2e
