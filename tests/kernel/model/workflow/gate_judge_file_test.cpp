// File gates judged on real files in a temporary workspace.
#include "kernel/model/workflow/workflow_ir.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Judges `gate` in a child process that runs as nobody when this one runs as root (as CI does):
// root reads every file, whatever its mode.
GateVerdict judge_unprivileged(const Gate& gate, const std::filesystem::path& workspace) {
  if (::geteuid() != 0) return gate.judge_file(workspace);
  constexpr unsigned kNobody = 65534;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(workspace)) {
    EXPECT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0) << entry.path();
  }
  EXPECT_EQ(::chown(workspace.c_str(), kNobody, kNobody), 0);
  int out[2];
  if (::pipe(out) != 0) return GateVerdict::error("test: no pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const gid_t groups[1] = {kNobody};
    if (::setgroups(1, groups) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const GateVerdict verdict = gate.judge_file(workspace);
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
