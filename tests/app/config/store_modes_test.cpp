// Settling a store's modes and owners never reaches past it: a link in it, and whatever the link leads
// to, are left as they stand; a FIFO is neither opened nor changed.
#include "app/config/store_modes.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mirvak::app::config {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

mode_t mode_of(const fs::path& path) { return stat_of(path).st_mode & 07777; }

TEST(StoreModes, WhatIsOpenIsClosedOnceAndNothingPastALinkIsTouched) {
  TempDir dir;
  const fs::path store = dir.path() / "home" / "secrets";
  const fs::path key = dir.write("home/secrets/inner/key", "k", 0644);
  ::chmod((store / "inner").c_str(), 0755);
  ::chmod(store.c_str(), 0755);
  const fs::path outside = dir.write("outside/file", "o", 0644);
  ::chmod(outside.parent_path().c_str(), 0755);
  fs::create_symlink(outside, store / "to-file");
  fs::create_directory_symlink(outside.parent_path(), store / "to-folder");
  ASSERT_EQ(::mkfifo((store / "pipe").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((store / "pipe").c_str(), 0666), 0);

  auto settled = settle_store(store);
  ASSERT_TRUE(settled) << settled.error().text;
  EXPECT_EQ(*settled, std::vector<std::string>{store.string() +
                                                " was open to the group or others; closed again (chmod -R go-rwx " +
                                                store.string() + ")"});
  EXPECT_EQ(mode_of(store), 0700u);
  EXPECT_EQ(mode_of(store / "inner"), 0700u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(outside), 0644u);
  EXPECT_EQ(mode_of(outside.parent_path()), 0755u);
  EXPECT_EQ(mode_of(store / "pipe"), 0666u);

  // Told once: nothing is open any more.
  settled = settle_store(store);
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, std::vector<std::string>{});

  // Nothing there, or a store of another form, is for whoever reads it.
  EXPECT_EQ(settle_store(dir.path() / "home" / "none").value_or(std::vector<std::string>{"x"}), std::vector<std::string>{});
  const fs::path file_store = dir.write("home/private", "not a folder", 0644);
  EXPECT_EQ(settle_store(file_store).value_or(std::vector<std::string>{"x"}), std::vector<std::string>{});
  EXPECT_EQ(mode_of(file_store), 0644u);
}

// A workspace's store may be read by others: only its owners are settled.
TEST(StoreModes, AWorkspaceStoreKeepsItsModes) {
  TempDir dir;
  const fs::path runs = dir.write("ws/.mirvak/runs/record", "r", 0644).parent_path();
  ::chmod(runs.c_str(), 0755);
  auto settled = settle_store(runs, /*private_store=*/false);
  ASSERT_TRUE(settled);
  EXPECT_EQ(*settled, std::vector<std::string>{});
  EXPECT_EQ(mode_of(runs), 0755u);
  EXPECT_EQ(mode_of(runs / "record"), 0644u);
}

// Run as root in a folder another user owns, what root made there is given to that user; what a link in
// it leads to, and root's own folders elsewhere, stay root's.
TEST(StoreModes, RootGivesWhatItMadeInAUsersFolderToThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "dropping to another user needs root";
  constexpr uid_t kUser = 65534;
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path made = dir.write("home/workspace-turns/inner/record", "r", 0600);
  const fs::path outside = dir.write("outside/file", "o", 0600);
  fs::create_symlink(outside, home / "workspace-turns" / "link");
  ASSERT_EQ(::chown(home.c_str(), kUser, kUser), 0);

  auto settled = settle_store(home / "workspace-turns");
  ASSERT_TRUE(settled);
  for (const fs::path& path : {home / "workspace-turns", made.parent_path(), made, home / "workspace-turns" / "link"}) {
    EXPECT_EQ(stat_of(path).st_uid, kUser) << path;
  }
  EXPECT_EQ(stat_of(outside).st_uid, 0u);

  // The control: under a folder of root's own nothing changes hands.
  const fs::path own = dir.write("root-home/workspace-turns/record", "r", 0600);
  hand_back_store(own.parent_path());
  EXPECT_EQ(stat_of(own).st_uid, 0u);
}

}  // namespace
}  // namespace mirvak::app::config
