// A folder a stage opens to others is its change, named like a file: the folders of the repository a
// commit writes in (objects, refs and those below them), through which another local user could move a
// branch, and a folder it makes writable by everyone anywhere in the workspace. With protection on and
// off, as root and as nobody.
#include "e2e/stage_request_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mirvak::e2e {
namespace {

class StageFolderModes : public StageRequestFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(StageFolderModes, AFolderOpenedToOthersIsJudgedLikeAFile) {
  protection = GetParam();
  const struct {
    std::string name;
    std::string change;
    /// Empty: the stage passes.
    std::string named;
  } cases[] = {
      {"git-folders", "chmod 777 .git/objects .git/refs .git/refs/heads", ".git/objects, .git/refs, .git/refs/heads"},
      {"git-folder-made", "mkdir -m 777 .git/refs/heads/open", ".git/refs/heads/open"},
      {"new-open-folder", "mkdir -m 777 tools", "tools"},
      {"new-open-folder-below", "mkdir -p lib/deep && chmod 777 lib/deep", "lib/deep"},
      // The controls: a folder opened within the workset, one made for others to read only, and a commit
      // of the stage's own, whose new folders git makes as it writes.
      {"within-its-workset", "mkdir -m 777 src/gen", ""},
      {"new-folder", "mkdir -m 755 tools", ""},
      {"commit", "git -c user.name=S -c user.email=s@example.invalid commit -q --allow-empty -m stage", ""},
  };
  for (const bool nobody : {false, true}) {
    if (nobody && !nobody_possible()) {
      GTEST_SKIP() << nobody_possible().message();
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (nobody ? " as nobody" : " as root"));
      place(c.name + (nobody ? "-nobody" : ""));
      repository(workflow_ir({"sh check.sh"}));
      if (nobody) {
        ASSERT_NO_FATAL_FAILURE(as_nobody());
      }
      ASSERT_NO_FATAL_FAILURE(approved());
      bash(c.change + " && echo changed");
      builds();
      const auto ran = request("r1");
      if (c.named.empty()) {
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        continue;
      }
      EXPECT_EQ(ran.exit_code, 1);
      EXPECT_NE(ran.err.find("halted at build: " + stage_changed_text(c.named) + std::string(kStageWithdrawnNote)),
                std::string::npos)
          << ran.err;
    }
  }
}

// Folders the user cannot open (mode 000) beside a folder the stage opens to others: each is passed over
// on its own, and the one opened is still its change. As nobody, whom the mode binds; the many locked
// folders make it all but sure that some come before the opened one, in whatever order the folder lists.
TEST_P(StageFolderModes, AFolderThatCannotBeOpenedHidesNoFolderBesideIt) {
  protection = GetParam();
  if (!nobody_possible()) {
    GTEST_SKIP() << nobody_possible().message();
  }
  for (const bool opened : {true, false}) {
    SCOPED_TRACE(opened ? "opened" : "left as it was");
    place(opened ? "locked-beside" : "locked-beside-control");
    std::filesystem::create_directories(ws("spare"));
    repository(workflow_ir({"sh check.sh"}));
    std::vector<std::filesystem::path> locked;
    for (int i = 0; i < 32; ++i) locked.push_back(ws("locked-" + std::to_string(i) + "/inside"));
    for (const auto& folder : locked) std::filesystem::create_directories(folder);
    ASSERT_NO_FATAL_FAILURE(as_nobody());
    for (const auto& folder : locked) std::filesystem::permissions(folder.parent_path(), std::filesystem::perms::none);
    ASSERT_NO_FATAL_FAILURE(approved());
    bash(std::string(opened ? "chmod 777 spare" : "chmod 755 spare") + " && echo changed");
    builds();
    const auto ran = request("r1");
    if (!opened) {
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      continue;
    }
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_NE(ran.err.find("halted at build: " + stage_changed_text("spare") + std::string(kStageWithdrawnNote)),
              std::string::npos)
        << ran.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Protection, StageFolderModes, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Protected") : std::string("Unprotected");
                         });

}  // namespace
}  // namespace mirvak::e2e
