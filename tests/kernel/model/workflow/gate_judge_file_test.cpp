// File gates judged on real files in a temporary workspace.
#include "kernel/model/workflow/workflow_ir.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace mirvak::kernel::model::workflow {
namespace {

using test_support::TempDir;

TEST(GateJudgeFile, VerdictsOnRealFiles) {
  TempDir ws;
  ws.write("out/report.md", "# Report\nall checks passed\n");
  ws.write("bad.bin", std::string("ok \xff\xfe", 5));
  std::filesystem::create_directories(ws.path() / "empty-dir");
  std::filesystem::create_symlink("out/report.md", ws.path() / "link.md");
  std::filesystem::create_symlink("missing.md", ws.path() / "dangling.md");
  const std::string absolute = (ws.path() / "out/report.md").string();

  struct Case {
    const char* name;
    Gate gate;
    GateVerdict expected;
  };
  const std::vector<Case> cases = {
      {"exists file", FileExistsGate{"out/report.md"}, GateVerdict::pass()},
      {"exists folder", FileExistsGate{"empty-dir"}, GateVerdict::pass()},
      {"exists through link", FileExistsGate{"link.md"}, GateVerdict::pass()},
      {"exists absolute path", FileExistsGate{absolute}, GateVerdict::pass()},
      {"missing", FileExistsGate{"out/none.md"}, GateVerdict::fail("file_exists: 'out/none.md' not found")},
      {"dangling link", FileExistsGate{"dangling.md"}, GateVerdict::fail("file_exists: 'dangling.md' not found")},
      {"contains", FileContainsGate{"out/report.md", "checks passed"}, GateVerdict::pass()},
      {"contains through link", FileContainsGate{"link.md", "# Report"}, GateVerdict::pass()},
      {"contains absolute", FileContainsGate{absolute, "Report"}, GateVerdict::pass()},
      {"empty needle", FileContainsGate{"out/report.md", ""}, GateVerdict::pass()},
      {"lacks", FileContainsGate{"out/report.md", "FAILED"},
       GateVerdict::fail("file_contains: 'out/report.md' lacks 'FAILED'")},
      {"missing file", FileContainsGate{"nope.md", "x"}, GateVerdict::fail("file_contains: 'nope.md' unreadable")},
      {"folder", FileContainsGate{"empty-dir", "x"}, GateVerdict::fail("file_contains: 'empty-dir' unreadable")},
      {"invalid utf-8", FileContainsGate{"bad.bin", "ok"}, GateVerdict::fail("file_contains: 'bad.bin' unreadable")},
      {"not a file gate", ScriptGate{"true", 0}, GateVerdict::error("gate kind 'script' is not a file gate")},
      {"tool result is not a file gate", ToolResultGate{"bash", "ok", {}},
       GateVerdict::error("gate kind 'tool_result' is not a file gate")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.gate.judge_file(ws.path()), c.expected) << c.name;
  }
}

TEST(GateJudgeFile, UnreadableFileAndFifoFailWithoutBlocking) {
  TempDir ws;
  ws.write("report.md", "needle");
  ASSERT_EQ(::mkfifo((ws.path() / "pipe").c_str(), 0600), 0);
  // A named pipe with no writer would block a plain read forever.
  EXPECT_EQ(Gate(FileContainsGate{"pipe", "x"}).judge_file(ws.path()),
            GateVerdict::fail("file_contains: 'pipe' unreadable"));
  EXPECT_TRUE(Gate(FileExistsGate{"pipe"}).judge_file(ws.path()).passed());
  // Paths that no one can open, root included: a link loop and a path through a file.
  std::filesystem::create_symlink("loop-b", ws.path() / "loop-a");
  std::filesystem::create_symlink("loop-a", ws.path() / "loop-b");
  EXPECT_EQ(Gate(FileContainsGate{"loop-a", "needle"}).judge_file(ws.path()),
            GateVerdict::fail("file_contains: 'loop-a' unreadable"));
  EXPECT_EQ(Gate(FileContainsGate{"report.md/inner", "needle"}).judge_file(ws.path()),
            GateVerdict::fail("file_contains: 'report.md/inner' unreadable"));
}

// A file the process may not read. Root reads every file, so this case can only run unprivileged.
TEST(GateJudgeFile, FileWithoutReadPermissionIsUnreadable) {
  if (::geteuid() == 0) GTEST_SKIP() << "running as root, which reads a file of mode 0000";
  TempDir ws;
  ws.write("secret.txt", "needle", 0000);
  EXPECT_EQ(Gate(FileContainsGate{"secret.txt", "needle"}).judge_file(ws.path()),
            GateVerdict::fail("file_contains: 'secret.txt' unreadable"));
}

}  // namespace
}  // namespace mirvak::kernel::model::workflow
