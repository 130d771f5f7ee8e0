// AGENTS.md from a cloned repository: only a regular file inside the workspace, only so much of it.
#include "app/compose/session_files.hpp"

#include "support/bounded_call.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

namespace mirvak::app {
namespace {

using test_support::TempDir;

// Calls `compose_system_prompt` on temporary workspaces and checks what lands ahead of the base
// prompt "BASE". The first test puts links and a FIFO in the place of AGENTS.md, where a refused
// target leaves the base prompt alone. The second writes files over and at the size bound and
// checks both the prompt and the notice on stderr.
TEST(AgentsFile, OnlyARegularFileInsideTheWorkspaceIsRead) {
  TempDir root;
  const auto ws = root.path() / "ws";
  std::filesystem::create_directories(ws / "docs");
  // This readable file lies beside the workspace, so an absolute link and `../secret.txt` both
  // reach it. The "BASE" result therefore comes from a refusal and not from a missing target.
  const auto secret = root.write("secret.txt", "api_key = \"outside\"\n");
  root.write("ws/docs/guide.md", "Inside guide.\n");
  // Nothing opens the writing end, so a plain blocking open for reading would wait.
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::filesystem::path target;  // what AGENTS.md links to
    std::string prompt;
  };
  const Case cases[] = {
      {"a link leaving the workspace", secret, "BASE"},
      {"a relative link leaving the workspace", "../secret.txt", "BASE"},
      {"a link to a device", "/dev/zero", "BASE"},
      {"a link to a FIFO inside", ws / "fifo", "BASE"},
      {"a link to a folder inside", ws / "docs", "BASE"},
      {"a link that stays inside", "docs/guide.md", "Inside guide.\n\nBASE"},
  };
  // A read that waits for a writer on a FIFO would hang; bounded here, it fails the case instead.
  const auto compose = [&ws](const char* name) {
    // The composing lambda holds its own copy of the path and does not depend on this test's
    // locals.
    auto prompt = test_support::call_within(
        std::chrono::seconds(10), [ws] { return compose_system_prompt(ws, "BASE"); },
        [&ws] { test_support::release_fifo_reader(ws / "AGENTS.md"); });
    EXPECT_TRUE(prompt) << name << ": composing the prompt did not return";
    // The substitute text equals none of the expected prompts, so a call that ran out of time
    // fails the comparison as well.
    return prompt.value_or("(no prompt)");
  };
  for (const auto& c : cases) {
    // `create_symlink` fails on an existing name, so the previous link goes first. Removing a link
    // leaves its target alone, and on the first pass there is nothing to remove.
    std::filesystem::remove(ws / "AGENTS.md");
    std::filesystem::create_symlink(c.target, ws / "AGENTS.md");
    EXPECT_EQ(compose(c.name), c.prompt) << c.name;
  }

  std::filesystem::remove(ws / "AGENTS.md");
  ASSERT_EQ(::mkfifo((ws / "AGENTS.md").c_str(), 0600), 0);
  EXPECT_EQ(compose("a FIFO itself"), "BASE") << "a FIFO itself";
}

TEST(AgentsFile, ALargeFileIsCutAtACharacterBoundaryWithANotice) {
  // The body is one byte and then 300000 pairs, so character boundaries fall after an odd number
  // of bytes. The bound of 262144 is even and would split a pair; 262143 = 1 + 2 * 131071 is the
  // longest whole prefix below it.
  TempDir dir;
  // Two-byte characters from an odd offset: byte 262144 falls inside one.
  const std::string body = "a" + [] {
    std::string s;
    for (int i = 0; i < 300000; ++i) s += "\xC3\xA9";
    return s;
  }();
  dir.write("AGENTS.md", body);
  ::testing::internal::CaptureStderr();
  const std::string prompt = compose_system_prompt(dir.path(), "BASE");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(prompt.ends_with("\n\nBASE"));
  // The 6 is the length of "\n\nBASE", the two line breaks and the base prompt.
  EXPECT_EQ(prompt.size() - 6, 262143u);
  EXPECT_EQ(prompt.substr(0, 262143), body.substr(0, 262143));
  EXPECT_EQ(err, "[mirvak] AGENTS.md holds more than 262144 bytes; only its first 262143 bytes are used\n");

  dir.write("AGENTS.md", std::string(262144, 'x'));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(compose_system_prompt(dir.path(), "BASE").size(), 262144u + 6);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "exactly the bound is no cut";
}

}  // namespace
}  // namespace mirvak::app
