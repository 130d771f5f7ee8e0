// File gates judged on real files in a temporary workspace.
#include "kernel/model/workflow/workflow_ir.hpp"

#include "kernel/tools/workspace_gate_files.hpp"
#include "support/nobody.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace mirvak::kernel::model::workflow {
namespace {

using test_support::TempDir;

/// The gate judged as the stage executor judges it, through the workspace file reader.
GateVerdict judged(const Gate& gate, const std::filesystem::path& workspace) {
  return gate.judge_file(workspace, tools::workspace_gate_files());
}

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
    EXPECT_EQ(judged(c.gate, ws.path()), c.expected) << c.name;
  }
}

TEST(GateJudgeFile, UnreadableFileAndFifoFailWithoutBlocking) {
  TempDir ws;
  ws.write("report.md", "needle");
  ASSERT_EQ(::mkfifo((ws.path() / "pipe").c_str(), 0600), 0);
  // A named pipe with no writer would block a plain read forever.
  EXPECT_EQ(judged(FileContainsGate{"pipe", "x"}, ws.path()), GateVerdict::fail("file_contains: 'pipe' unreadable"));
  EXPECT_TRUE(judged(FileExistsGate{"pipe"}, ws.path()).passed());
  // Paths that no one can open, root included: a link loop and a path through a file.
  std::filesystem::create_symlink("loop-b", ws.path() / "loop-a");
  std::filesystem::create_symlink("loop-a", ws.path() / "loop-b");
  EXPECT_EQ(judged(FileContainsGate{"loop-a", "needle"}, ws.path()),
            GateVerdict::fail("file_contains: 'loop-a' unreadable"));
  EXPECT_EQ(judged(FileContainsGate{"report.md/inner", "needle"}, ws.path()),
            GateVerdict::fail("file_contains: 'report.md/inner' unreadable"));
}

// What a stage may leave at a gate's path: a link out of the workspace (to a file holding the needle,
// by its host path and by "..") is not followed, and a file past the bound, a sparse one of 40 GB
// included, fails at once naming the bound. A file of the bound's size and a link inside are read.
TEST(GateJudgeFile, ReadsOnlyABoundedFileInsideTheWorkspace) {
  TempDir root;
  root.write("outside/config.toml", "api_key = \"needle\"\n");
  root.write("ws/inside.md", "needle\n");
  const auto ws = root.path() / "ws";
  std::filesystem::create_symlink(root.path() / "outside/config.toml", ws / "by-host-path.md");
  std::filesystem::create_symlink("../outside/config.toml", ws / "by-parent.md");
  std::filesystem::create_symlink("inside.md", ws / "inside-link.md");
  std::string full(kFileGateBytesLimit - 6, 'x');
  root.write("ws/full.md", full + "needle");
  root.write("ws/over.md", full + "needle!");
  std::ofstream(ws / "sparse.md").close();
  std::filesystem::resize_file(ws / "sparse.md", std::uintmax_t{40} << 30);
  const std::string bound = "larger than " + std::to_string(kFileGateBytesLimit) + " bytes";
  const struct {
    std::string path;
    GateVerdict expected;
  } cases[] = {
      {"by-host-path.md", GateVerdict::fail("file_contains: 'by-host-path.md' unreadable")},
      {"by-parent.md", GateVerdict::fail("file_contains: 'by-parent.md' unreadable")},
      {"../outside/config.toml", GateVerdict::fail("file_contains: '../outside/config.toml' unreadable")},
      {(root.path() / "outside/config.toml").string(),
       GateVerdict::fail("file_contains: '" + (root.path() / "outside/config.toml").string() + "' unreadable")},
      {"over.md", GateVerdict::fail("file_contains: 'over.md' unreadable: " + bound)},
      {"sparse.md", GateVerdict::fail("file_contains: 'sparse.md' unreadable: " + bound)},
      {"full.md", GateVerdict::pass()},
      {"inside-link.md", GateVerdict::pass()},
  };
  for (const auto& c : cases) EXPECT_EQ(judged(FileContainsGate{c.path, "needle"}, ws), c.expected) << c.path;
}

// Judges `gate` in a child process that runs as nobody when this one runs as root (as CI does):
// root reads every file, whatever its mode.
GateVerdict judge_unprivileged(const Gate& gate, const std::filesystem::path& workspace) {
  if (!test_support::can_run_as_nobody()) return judged(gate, workspace);
  using test_support::kNobodyId;
  EXPECT_EQ(test_support::hand_to_nobody(workspace), "");
  int out[2];
  if (::pipe(out) != 0) return GateVerdict::error("test: no pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const gid_t groups[1] = {kNobodyId};
    if (::setgroups(1, groups) != 0 || ::setgid(kNobodyId) != 0 || ::setuid(kNobodyId) != 0) ::_exit(2);
    const GateVerdict verdict = judged(gate, workspace);
    const std::string reply = std::to_string(static_cast<int>(verdict.kind)) + verdict.text;
    const bool written = ::write(out[1], reply.data(), reply.size()) == static_cast<ssize_t>(reply.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(out[1]);
  std::string reply;
  char block[256];
  for (ssize_t n; (n = ::read(out[0], block, sizeof block)) > 0;) reply.append(block, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      reply.empty()) {
    return GateVerdict::error("test: the unprivileged judge failed, status " + std::to_string(status));
  }
  return GateVerdict{static_cast<GateVerdict::Kind>(reply[0] - '0'), reply.substr(1)};
}

// A file the process may not read.
TEST(GateJudgeFile, FileWithoutReadPermissionIsUnreadable) {
  TempDir ws;
  ws.write("secret.txt", "needle", 0000);
  ws.write("open.txt", "needle", 0644);
  EXPECT_EQ(judge_unprivileged(FileContainsGate{"secret.txt", "needle"}, ws.path()),
            GateVerdict::fail("file_contains: 'secret.txt' unreadable"));
  // The same judge passes a file it may read: the refusal above comes from the mode.
  EXPECT_EQ(judge_unprivileged(FileContainsGate{"open.txt", "needle"}, ws.path()), GateVerdict::pass());
}

}  // namespace
}  // namespace mirvak::kernel::model::workflow
