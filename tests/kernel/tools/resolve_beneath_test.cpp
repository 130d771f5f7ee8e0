// Paths resolved from the workspace folder's descriptor: links followed inside the tree, ways out
// refused, and what was opened kept however the names change afterwards.
#include "kernel/tools/resolve_beneath.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/tools/atomic_write.hpp"
#include "kernel/tools/bounded_read.hpp"
#include "kernel/tools/workspace_folder.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

std::shared_ptr<const WorkspaceFolder> opened(const Workspace& ws) {
  auto folder = WorkspaceFolder::open(ws.root().string());
  EXPECT_TRUE(folder) << folder.error().to_string();
  return *folder;
}

/// A tree with links of every kind: inside, out and back in, out, looping, dangling.
void plant_links(const Workspace& ws) {
  ws.write("src/a.txt", "a");
  ws.write("deep/x/keep", "");
  std::ofstream(ws.base() / "secret.txt") << "secret";
  fs::create_directory_symlink("src", ws.at("rel"));
  fs::create_directory_symlink(ws.canonical() + "/src", ws.at("abs"));
  fs::create_directory_symlink("../..", ws.at("deep/x/up"));
  fs::create_directory_symlink("../ws/src", ws.at("back"));
  fs::create_directory_symlink("rel", ws.at("chain"));
  fs::create_symlink("loop", ws.at("loop"));
  fs::create_directory_symlink("..", ws.at("up"));
  fs::create_symlink("src/../src/a.txt", ws.at("file-link"));
  fs::create_symlink("src/missing.txt", ws.at("gone"));
  fs::create_directory_symlink("nowhere", ws.at("gone-folder"));
}

TEST(ResolveBeneath, LinksAreFollowedInsideTheTreeAndWaysOutRefused) {
  Workspace ws;
  plant_links(ws);
  const std::string canon = ws.canonical();
  const std::string base = fs::canonical(ws.base()).string();
  struct Case {
    std::string path;
    std::string expected;  // the canonical path, or the refusal's text
  };
  const std::vector<Case> cases{
      {"rel/a.txt", canon + "/src/a.txt"},
      {"abs/a.txt", canon + "/src/a.txt"},
      {"chain/a.txt", canon + "/src/a.txt"},
      {"deep/x/up/src/a.txt", canon + "/src/a.txt"},
      {"back/a.txt", canon + "/src/a.txt"},
      {"../ws/src/a.txt", canon + "/src/a.txt"},
      {"file-link", canon + "/src/a.txt"},
      {"src/../rel/a.txt", canon + "/src/a.txt"},
      {"deep/x/up", canon},
      {"src/", canon + "/src"},
      {"src/a.txt/", "tool canonicalize \"" + ws.root().string() + "/src/a.txt/\": Not a directory"},
      {"loop", "tool canonicalize \"" + ws.root().string() + "/loop\": Too many levels of symbolic links"},
      {"up/secret.txt", "tool path escapes workspace: \"" + base + "/secret.txt\""},
      {"deep/x/up/../secret.txt", "tool path escapes workspace: \"" + base + "/secret.txt\""},
      {"gone", "tool canonicalize \"" + ws.root().string() + "/gone\": No such file or directory"},
  };
  const auto folder = opened(ws);
  for (const auto& c : cases) {
    auto got = open_beneath(*folder, c.path, OpenAs::any);
    EXPECT_EQ(got ? got->path : got.error().to_string(), c.expected) << c.path;
    if (got) {
      EXPECT_TRUE(got->fd.valid()) << c.path;
    } else {
      EXPECT_EQ(got.error().kind(), error::ErrorKind::ToolNotExecuted) << c.path;
    }
  }
}

TEST(ResolveBeneath, WritesFollowLinksInsideAndReplaceADanglingFinalLink) {
  Workspace ws;
  plant_links(ws);
  const std::string canon = ws.canonical();
  struct Case {
    std::string path;
    std::string expected;  // where the write lands, or the refusal's text
  };
  const std::vector<Case> cases{
      {"rel/new.txt", canon + "/src/new.txt"},
      {"rel/made/f.txt", canon + "/src/made/f.txt"},
      {"file-link", canon + "/src/a.txt"},
      {"gone", canon + "/gone"},
      {"up/x.txt", "tool path escapes workspace: \"" + canon + "/up/x.txt\""},
      {"gone-folder/f.txt", "tool mkdir \"" + canon + "/gone-folder\": File exists"},
      {"src/a.txt/f.txt", "tool mkdir \"" + canon + "/src/a.txt\": Not a directory"},
  };
  const auto folder = opened(ws);
  for (const auto& c : cases) {
    auto planned = plan_write_beneath(*folder, c.path);
    if (!planned) {
      EXPECT_EQ(planned.error().to_string(), c.expected) << c.path;
      continue;
    }
    auto place = make_write_place(*planned);
    ASSERT_TRUE(place) << c.path << ": " << place.error().to_string();
    EXPECT_EQ(place->path, c.expected) << c.path;
    ASSERT_TRUE(atomic_write_at(place->folder.get(), place->name, place->path, "written")) << c.path;
  }
  EXPECT_EQ(ws.read("src/made/f.txt"), "written");
  EXPECT_EQ(ws.read("src/a.txt"), "written");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ws.at("gone"))));
  EXPECT_FALSE(fs::exists(ws.at("src/missing.txt")));
  EXPECT_FALSE(fs::exists(ws.base() / "x.txt"));
}

TEST(ResolveBeneath, WhatWasOpenedIsUsedWhateverTheNamesLeadToAfterwards) {
  Workspace ws;
  ws.write("d/t.txt", "inside");
  fs::create_directories(ws.base() / "out");
  std::ofstream(ws.base() / "out" / "t.txt") << "outside";
  fs::create_directory_symlink(ws.base() / "out", ws.at("alt"));
  const auto folder = opened(ws);
  auto reached = open_beneath(*folder, "d/t.txt", OpenAs::file);
  ASSERT_TRUE(reached) << reached.error().to_string();

  // The folder and the link change places: the name now leads out of the workspace.
  ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, ws.at("d").c_str(), AT_FDCWD, ws.at("alt").c_str(), RENAME_EXCHANGE), 0);
  auto bytes = read_fd_bounded(reached->fd.get(), 100);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, "inside");
  ASSERT_TRUE(atomic_write_at(reached->folder.get(), reached->name, reached->path, "rewritten"));
  EXPECT_EQ(ws.read("alt/t.txt"), "rewritten");
  std::ifstream outside(ws.base() / "out" / "t.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "outside");

  // Resolved again now, the same text is refused.
  auto again = open_beneath(*folder, "d/t.txt", OpenAs::file);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(),
            "tool path escapes workspace: \"" + fs::canonical(ws.base()).string() + "/out/t.txt\"");
}

/// Leaves the process only `spare` free descriptors while it lives (under a lowered soft limit).
class DescriptorsUsedUp {
 public:
  explicit DescriptorsUsedUp(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    // Descriptors are handed out lowest first: the ones let go are those the next opens get.
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~DescriptorsUsedUp() {
    for (int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;
  [[nodiscard]] bool holding() const { return !held_.empty(); }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};

// A file's protected-folder check starts from the folder holding it and edit writes back there: when
// the descriptors run out just before that folder is kept, the file must not be handed out alone.
TEST(ResolveBeneath, AFileIsNeverHandedOutWithoutTheFolderHoldingIt) {
  Workspace ws;
  ws.write("a.txt", "a");
  ws.write("src/b.txt", "b");
  fs::create_symlink("a.txt", ws.at("top-link"));
  fs::create_symlink("src/b.txt", ws.at("deep-link"));
  fs::create_directory_symlink("src", ws.at("folder-link"));
  const auto folder = opened(ws);
  for (const std::string path : {"top-link", "deep-link", "folder-link", "src/../a.txt"}) {
    for (const OpenAs as : {OpenAs::file, OpenAs::any}) {
      bool reached_whole = false;
      for (int spare = 0; spare <= 8 && !reached_whole; ++spare) {
        ToolExpected<Reached> got = std::unexpected(error::Error::tool("not run"));
        {
          const DescriptorsUsedUp used_up(spare);
          ASSERT_TRUE(used_up.holding());
          got = open_beneath(*folder, path, as);
        }
        if (!got || !got->fd.valid()) continue;
        EXPECT_EQ(got->path, path == "folder-link" ? ws.canonical() + "/src"
                             : path == "deep-link" ? ws.canonical() + "/src/b.txt"
                                                   : ws.canonical() + "/a.txt")
            << path;
        if (got->is_folder()) {
          reached_whole = got->folder.valid();
          continue;
        }
        EXPECT_TRUE(got->folder.valid()) << path << " with " << spare << " descriptors to spare";
        reached_whole = got->folder.valid();
      }
      EXPECT_TRUE(reached_whole) << path;
    }
  }
}

TEST(ResolveBeneath, ACanonicalPathOpensOnlyWhileNoLinkIsOnIt) {
  Workspace ws;
  ws.write("src/a.txt", "a");
  const std::string canon = ws.canonical();
  EXPECT_TRUE(open_canonical(canon + "/src/a.txt", O_RDONLY).valid());
  fs::rename(ws.at("src"), ws.at("real"));
  fs::create_directory_symlink("real", ws.at("src"));
  const util::Fd through_link = open_canonical(canon + "/src/a.txt", O_RDONLY);
  EXPECT_FALSE(through_link.valid());
  EXPECT_TRUE(open_canonical(canon + "/real/a.txt", O_RDONLY).valid());
}

}  // namespace
}  // namespace mirvak::kernel::tools
