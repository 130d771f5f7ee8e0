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
  auto made = open_append(path);
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(write_all(made->get(), "one\n"));

  auto again = open_append(path);
  ASSERT_TRUE(again) << again.error();
  ASSERT_TRUE(write_all(again->get(), "two\n"));
  EXPECT_EQ(test_support::file_text(path), "one\ntwo\n");
}

// Whatever stands in the store's place that is no regular file is refused by its kind, at once, and
// nothing is made or changed where a link leads: every store appends through this one open.
TEST(OpenAppend, AnythingButARegularFileIsRefusedByItsKindAndNothingIsMade) {
  test_support::TempDir dir;
  const fs::path target = dir.path() / "elsewhere.jsonl";
  const fs::path existing = dir.write("existing.jsonl", "theirs\n");
  fs::create_symlink(target, dir.path() / "dangling.jsonl");
  fs::create_symlink(existing, dir.path() / "linked.jsonl");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo.jsonl").c_str(), 0600), 0);
  fs::create_directory(dir.path() / "folder.jsonl");
  struct Case {
    const char* name;
    std::string error;
  };
  const Case cases[] = {
      {"dangling.jsonl", "not a regular file (a symbolic link)"},
      {"linked.jsonl", "not a regular file (a symbolic link)"},
      {"fifo.jsonl", "not a regular file (a FIFO)"},
      {"folder.jsonl", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_append(dir.path() / c.name);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(test_support::file_text(existing), "theirs\n");

  auto missing = open_append(dir.path() / "gone" / "journal.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("No such file"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace mirvak::adapters::detail
