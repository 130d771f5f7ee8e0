// Opening an append-only store file: made private when missing, taken as it is when present.
#include "adapters/detail/posix_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::adapters::detail {
namespace {

namespace fs = std::filesystem;

TEST(OpenAppend, AMissingFileIsMadePrivateAndAPresentOneIsAppendedTo) {
  test_support::TempDir dir;
  const fs::path path = dir.path() / "journal.jsonl";
  const mode_t old_mask = ::umask(0);
  auto made = open_append(path, O_NOFOLLOW);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(write_all(made->get(), "one\n"));

  auto again = open_append(path, O_NOFOLLOW);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(write_all(again->get(), "two\n"));
  EXPECT_EQ(test_support::file_text(path), "one\ntwo\n");
}

TEST(OpenAppend, ALinkOrAMissingFolderIsRefusedAndNothingIsMade) {
  test_support::TempDir dir;
  const fs::path target = dir.path() / "elsewhere.jsonl";
  const fs::path link = dir.path() / "journal.jsonl";
  fs::create_symlink(target, link);
  auto linked = open_append(link, O_NOFOLLOW);
  EXPECT_FALSE(linked);
  EXPECT_FALSE(fs::exists(target));

  auto missing = open_append(dir.path() / "gone" / "journal.jsonl", 0);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace mirvak::adapters::detail
