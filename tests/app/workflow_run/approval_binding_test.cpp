// Which workspace files a script gate runs: changing one asks for a new approval, while the files a
// gate only reads or writes (a flag it tests, a pid it saves) may come and go between runs; a gate
// whose text does not show what it runs is not approved.
#include "app/workflow_run/approval_binding.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/temp_dir.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;
namespace wf = kernel::model::workflow;

wf::WorkflowIR one_gate(std::string cmd) {
  wf::WorkflowIR ir;
  wf::WorkflowStage stage;
  stage.id = "plan";
  stage.gates.emplace_back(wf::ScriptGate{std::move(cmd), 0});
  ir.stages.push_back(std::move(stage));
  return ir;
}

std::set<std::string> covered(const fs::path& ws, const std::string& cmd) {
  std::set<std::string> names;
  for (const auto& [path, digest] : workflow_run_files(ws, one_gate(cmd), nullptr)) names.insert(path);
  return names;
}

TEST(WorkflowRunFiles, AGateCoversWhatItRunsNotWhatItReadsOrWrites) {
  test_support::TempDir ws;
  for (const char* name : {"check.sh", "run.py", "bin/tool", "flag", "out.txt", "data.json", "inner.sh"}) {
    fs::create_directories((ws.path() / name).parent_path());
    std::ofstream(ws.path() / name) << "x\n";
  }
  struct Case {
    std::string cmd;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"sh check.sh", {"check.sh"}},
      {"bash -e 'check.sh' --fast", {"check.sh"}},
      {"./bin/tool data.json > out.txt 2>&1", {"bin/tool"}},
      {"FOO=1 python3 -u run.py data.json", {"run.py"}},
      {"test -f flag || { echo $$ > flag; exec sleep 60; }", {}},
      {"grep -q done out.txt && sh check.sh < data.json", {"check.sh"}},
      {"env X=1 bin/tool; cat flag | ./bin/tool", {"bin/tool"}},
      {"bash -c \"sh inner.sh data.json\"", {"inner.sh"}},
      {"python3 -m pytest run.py", {}},
      {"sh missing.sh; sh ../outside.sh", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(covered(ws.path(), c.cmd), c.files) << c.cmd;
}

TEST(WorkflowRunFiles, AFileTheGateOnlyTestsDoesNotChangeTheCoverWhenItAppears) {
  test_support::TempDir ws;
  std::ofstream(ws.path() / "check.sh") << "exit 0\n";
  const auto ir = one_gate("test -f go-on && sh check.sh > gate.log");
  const auto approved = approval_cover_sha256(ws.path(), ir, nullptr);
  ASSERT_TRUE(approved);
  std::ofstream(ws.path() / "go-on") << "";
  std::ofstream(ws.path() / "gate.log") << "ran\n";
  EXPECT_EQ(approval_cover_sha256(ws.path(), ir, nullptr), approved);
  std::ofstream(ws.path() / "check.sh") << "exit 1\n";
  EXPECT_NE(approval_cover_sha256(ws.path(), ir, nullptr), approved);
}

// A link the gate names is held by its name as well as by its target: pointing it at another file
// after the approval is a change.
TEST(WorkflowRunFiles, AScriptNamedThroughALinkIsHeldByTheLinkToo) {
  test_support::TempDir ws;
  std::ofstream(ws.path() / "real.sh") << "exit 0\n";
  std::ofstream(ws.path() / "other.sh") << "exit 1\n";
  fs::create_symlink("real.sh", ws.path() / "check.sh");
  const auto approved = workflow_run_files(ws.path(), one_gate("sh check.sh"), nullptr);
  EXPECT_EQ(covered(ws.path(), "sh check.sh"), (std::set<std::string>{"check.sh", "real.sh"}));
  EXPECT_EQ(changed_run_file(ws.path(), "demo", approved), std::nullopt);
  fs::remove(ws.path() / "check.sh");
  fs::create_symlink("other.sh", ws.path() / "check.sh");
  const auto changed = changed_run_file(ws.path(), "demo", approved);
  ASSERT_TRUE(changed.has_value());
  // The way out is the command that approves this workflow's IR, as typed from any folder.
  EXPECT_EQ(*changed, "check.sh changed since the workflow was approved; review it and approve the workflow again "
                      "with `mirvak workflow approve --ir " +
                          (ws.path() / ".mirvak/workflows/demo/workflow.ir.json").string() + "`");
}

TEST(WorkflowRunFiles, WhatAGateFeedsToAProgramAndTheRunnersBuildFilesAreCovered) {
  test_support::TempDir ws;
  const auto put = [&](const std::string& name, const std::string& text) {
    fs::create_directories((ws.path() / name).parent_path());
    std::ofstream(ws.path() / name) << text;
  };
  for (const char* name : {"check.sh", "run.py", "run.js", "setup.js", "out.txt", "node_modules/.bin/tool"}) {
    put(name, "x\n");
  }
  put("Makefile", "include extra.mk\n-include $(DEPS)\ncheck:\n\t@sh check.sh && \\\n\t  ./tools/lint\n");
  put("extra.mk", "lint:\n\tpython3 run.py\n");
  put("tools/lint", "x\n");
  put("sub/GNUmakefile", "all:\n\ttrue\n");
  put("package.json", R"({"scripts":{"pretest":"sh check.sh","test":"node run.js && tool"}})");
  struct Case {
    std::string cmd;
    std::set<std::string> files;
  };
  const Case cases[] = {
      // The code an interpreter reads from its input: redirected, or piped from files a command names.
      {"sh < check.sh", {"check.sh"}},
      {"cat check.sh | sh", {"check.sh"}},
      {"sed -e s/x/y/ run.py | python3 -", {"run.py"}},
      {"cat check.sh | bash -s -- --fast", {"check.sh"}},
      // Input that is only data: the interpreter has its script.
      {"cat out.txt | sh check.sh", {"check.sh"}},
      {"timeout 60 sh check.sh", {"check.sh"}},
      {"node -r ./setup.js run.js", {"setup.js", "run.js"}},
      {"npx tool --check", {"node_modules/.bin/tool"}},
      // make's makefiles, what they include by name and what their recipes run.
      {"make -s check", {"Makefile", "extra.mk", "check.sh", "tools/lint", "run.py"}},
      {"make -C sub all", {"sub/GNUmakefile"}},
      {"cd sub && make", {"sub/GNUmakefile"}},
      // package.json and what the script and its pre-script run.
      {"npm test", {"package.json", "check.sh", "run.js", "node_modules/.bin/tool"}},
      {"npm install", {"package.json"}},
      // What a substitution runs is read too; what it gives a test is data.
      {"test \"$(cat out.txt)\" = ok", {}},
      {"test \"$(sh check.sh)\" = ok", {"check.sh"}},
      {"OUT=$(cat out.txt) sh check.sh", {"check.sh"}},
      {"grep -q done out.txt", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(covered(ws.path(), c.cmd), c.files) << c.cmd;
}

TEST(WorkflowRunFiles, AGateWhoseTextDoesNotShowWhatItRunsIsNotApproved) {
  test_support::TempDir ws;
  std::ofstream(ws.path() / "check.sh") << "exit 0\n";
  struct Case {
    std::string cmd;
    std::string reason;
  };
  const Case cases[] = {
      {"sh -c \"$(cat check.sh)\"", "the code of sh comes from a command substitution"},
      {"$RUNNER check.sh", "the program is given by an expansion"},
      {"`which sh` check.sh", "the program comes from a command substitution"},
      {"sh \"$SCRIPT\"", "the script of sh is given by an expansion"},
      {"sh scripts/*.sh", "the script of sh is given by a pattern"},
      {"eval \"$(cat check.sh)\"", "eval runs text made when the command runs"},
      {"echo 'sh check.sh' | sh", "sh runs what is piped into it from a command that names no workspace file"},
      {"cat $F | sh", "sh runs what a command piped into it gets from an expansion"},
      {"sh <<EOF\nsh check.sh\nEOF", "a here-document gives sh its code"},
      {"python3 -c 'import check'", "the code given to python3 in its arguments runs what it imports"},
      {"ls | xargs sh", "xargs hands what it gets to sh"},
      {"find . -name '*.sh' -exec sh {} \\;", "the script of sh is given by an expansion"},
      {"diff <(sh check.sh) check.sh", "a process substitution"},
      {"sh 'check.sh", "an unterminated quote"},
      {"cd \"$DIR\" && sh check.sh", "cd's folder is given by an expansion"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unreadable_run_form(ws.path(), one_gate(c.cmd), nullptr),
              "stage 'plan' gate: cannot tell what `" + c.cmd + "` runs: " + c.reason);
    EXPECT_TRUE(workflow_run_files(ws.path(), one_gate(c.cmd), nullptr).empty()) << c.cmd;
    // No approval can hold it: its digest is never one of a readable workflow.
    EXPECT_NE(approval_cover_sha256(ws.path(), one_gate(c.cmd), nullptr),
              approval_cover_sha256(ws.path(), one_gate("sh check.sh"), nullptr));
  }
  EXPECT_EQ(unreadable_run_form(ws.path(), one_gate("sh check.sh"), nullptr), std::nullopt);
}

}  // namespace
}  // namespace mirvak::app::workflow_run
