// Which workspace files a script gate runs: changing one asks for a new approval, while the files a
// gate only reads or writes (a flag it tests, a pid it saves) may come and go between runs.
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

}  // namespace
}  // namespace mirvak::app::workflow_run
