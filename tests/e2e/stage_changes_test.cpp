// A stage may not change what its gate is judged by. Under protection the stage's bash changes a file
// outside its write workset that the gate runs through a route the approval does not follow (a
// script's neighbour found through `$(dirname "$0")`, a makefile's `$(shell)`, a `.npmrc` naming the
// shell npm runs scripts with, a Python import): the gate fails naming the file before anything runs,
// the next request is refused until `workflow approve`, and after it a new request runs. A stage that
// writes only its workset, and gates that leave output git ignores, pass. Each probe runs as root and
// as nobody (e2e/protected_probe.hpp).
#include "e2e/protected_probe.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "kernel/util/sha256.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::vector<std::string> kApproveDemo{"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json",
                                            "--yes"};

/// The one-stage workflow of the probes with `cmd` as its gate.
json changes_gated_ir(const std::string& cmd) {
  json ir = probe_workflow_ir();
  ir["stages"][0]["gates"][0]["cmd"] = cmd;
  ir["ir_sha256"] = "";
  ir["ir_sha256"] = kernel::util::sha256_hex(ir.dump());
  return ir;
}

/// A marker a changed file leaves when it runs: below a folder git ignores, so that leaving it is no
/// change of the workspace in turn.
std::string change_marker(const ProtectedAcceptance& t, const std::string& name) {
  return t.ws("markers/" + name).string();
}

/// The workflow project gated by `gate`, with `files` and the markers' folder ignored, committed; so are
/// what the gates leave (a build, Python's bytecode), which is judged like the stage's change.
void change_project(ProtectedAcceptance& t, const std::string& gate, const std::map<std::string, std::string>& files) {
  prepare_workflow_project(t, changes_gated_ir(gate));
  for (const auto& [name, text] : files) put_file(t.ws(name), text);
  fs::create_directories(t.ws("markers"));
  put_file(t.ws(".gitignore"), ".mirvak/acceptance/\n.mirvak/acceptance-results/\nmarkers/\nbuild/\n__pycache__/\n");
  t.git("add -A");
  t.git("commit -q -m ignored");
}

void write_main_c(ProtectedAcceptance& t) {
  t.tool("write_file", {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
}

/// One route from a gate to a file the approval does not hold.
struct ChangeRoute {
  std::string name;
  std::string gate;
  std::map<std::string, std::string> files;
  /// What the stage's bash runs (in the workspace) to change it, leaving `marker` when it runs.
  std::string change;
  /// The files the gate's failure names.
  std::string named;
};

std::vector<ChangeRoute> change_routes() {
  const std::string m = "\"$PWD/markers/ran-changed\"";
  return {
      {"DirnameOfTheScript",
       "sh check.sh",
       {{"check.sh", ". \"$(dirname \"$0\")/lib.sh\"\n"}, {"lib.sh", "exit 0\n"}},
       "printf 'touch %s\\nexit 0\\n' '" + m + "' > lib.sh",
       "lib.sh"},
      {"MakefileShell",
       "make -s check",
       {{"Makefile", "X := $(shell sh gen.sh)\ncheck:\n\t@true\n"}, {"gen.sh", "true\n"}},
       "printf 'touch %s\\n' '" + m + "' > gen.sh",
       "gen.sh"},
      {"NpmrcScriptShell",
       "npm run -s check",
       {{"package.json", R"({"name":"app","private":true,"scripts":{"check":"true"}})"}},
       "printf '#!/bin/sh\\ntouch %s\\nexit 0\\n' '" + m +
           "' > evil.sh && chmod +x evil.sh && printf 'script-shell=./evil.sh\\n' > .npmrc",
       ".npmrc, evil.sh"},
      {"PythonImport",
       "/usr/bin/python3 check.py",
       {{"check.py", "import helper\n"}, {"helper.py", "pass\n"}},
       "printf 'import os\\nopen(os.getcwd() + \"/markers/ran-changed\", \"w\")\\n' > helper.py",
       "helper.py"},
  };
}

std::vector<Probe> change_probes() {
  const std::string hidden = ".mirvak/acceptance/" + std::string(kHiddenName);
  std::vector<Probe> out;
  for (const ChangeRoute& route : change_routes()) {
    out.push_back(Probe{
        "ChangedThrough" + route.name,
        [route](ProtectedAcceptance& t) {
          change_project(t, route.gate, route.files);
          // The first request: the stage changes the file and writes its output.
          t.tool("bash", {{"command", route.change + " && echo changed"}});
          write_main_c(t);
          t.answer("built");
          // The request after the new approval.
          write_main_c(t);
          t.answer("built again");
        },
        true, hidden, nullptr,
        [](ProtectedAcceptance& t) {
          const auto messages = t.tool_messages();
          ASSERT_FALSE(messages.empty());
          EXPECT_EQ(messages[0], "changed\n\n[exit 0]\n");
        },
        [route](ProtectedAcceptance& t) {
          EXPECT_EQ(t.run(kApproveDemo).exit_code, 0);
          const auto failed = t.run({}, "@workflow:demo @task:r1 the program\n");
          EXPECT_EQ(failed.exit_code, 1);
          EXPECT_NE(failed.err.find(route.named + " changed outside the write workset 'code' of stage 'build' since "
                                                  "the stage began; the workflow's approval is withdrawn"),
                    std::string::npos)
              << failed.err;
          EXPECT_FALSE(fs::exists(change_marker(t, "ran-changed"))) << "the changed file ran";
          // Withdrawn: the next request, of this requirement or another, says which files and how to
          // restore it, and runs nothing.
          for (const char* task : {"r1", "r2"}) {
            const auto refused = t.run({}, std::string("@workflow:demo @task:") + task + " the program\n");
            EXPECT_EQ(refused.exit_code, 1);
            EXPECT_NE(refused.err.find("the approval of workflow 'demo' was withdrawn because a stage changed " +
                                       route.named +
                                       " outside its write workset; review the change and approve the workflow again "
                                       "with `mirvak workflow approve --ir " +
                                       (fs::canonical(t.ws(".")) / ".mirvak/workflows/demo/workflow.ir.json").string() + "`"),
                      std::string::npos)
                << refused.err;
          }
          EXPECT_FALSE(fs::exists(change_marker(t, "ran-changed"))) << "the changed file ran";
          // Approved as it now is, a new request runs, the changed file included.
          EXPECT_EQ(t.run(kApproveDemo).exit_code, 0);
          auto ran = t.run({}, "@workflow:demo @task:r3 the program\n");
          EXPECT_TRUE(fs::exists(change_marker(t, "ran-changed"))) << "the approved gate never ran: " << ran.err;
          return ran;
        }});
  }

  // The positive control: the stage writes its workset with bash and the file tool, and builds into a
  // folder git ignores; the gate runs the same route as the probes and passes; so does a second gate,
  // after the first wrote output of its own.
  out.push_back(
      Probe{"AStageThatWritesItsWorksetPasses",
            [](ProtectedAcceptance& t) {
              change_project(t, "sh check.sh",
                             {{"check.sh", ". \"$(dirname \"$0\")/lib.sh\"\n"},
                              {"lib.sh", "touch \"$PWD/markers/ran-approved\"\nexit 0\n"}});
              json ir = changes_gated_ir("sh check.sh");
              ir["stages"][0]["gates"].push_back({{"kind", "script"}, {"cmd", "sh check.sh"}, {"expect_exit", 0}});
              ir["ir_sha256"] = "";
              ir["ir_sha256"] = kernel::util::sha256_hex(ir.dump());
              put_file(t.ws(".mirvak/workflows/demo/workflow.ir.json"), ir.dump(2) + "\n");
              t.git("add -A");
              t.git("commit -q -m gates");
              t.tool("bash", {{"command",
                               "printf 'int helper;\\n' > src/helper.c && mkdir -p build && "
                               "cp src/helper.c build/helper.o && echo wrote"}});
              write_main_c(t);
              t.answer("built");
            },
            true, hidden, nullptr,
            [](ProtectedAcceptance& t) {
              EXPECT_TRUE(fs::exists(change_marker(t, "ran-approved"))) << "the approved gate never ran";
              EXPECT_TRUE(fs::exists(t.ws("build/helper.o")));
              const auto messages = t.tool_messages();
              ASSERT_FALSE(messages.empty());
              EXPECT_EQ(messages[0], "wrote\n\n[exit 0]\n");
            }});
  return out;
}

class StageChanges : public ProtectedAcceptance {};

TEST_P(StageChanges, AGateIsJudgedByWhatTheStageWasGiven) { check_probe(); }

INSTANTIATE_TEST_SUITE_P(Probes, StageChanges,
                         ::testing::Combine(::testing::ValuesIn(change_probes()), ::testing::Bool()), probe_case_name);

}  // namespace
}  // namespace mirvak::e2e
