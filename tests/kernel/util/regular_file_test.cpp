// Bounded reads of files that outside input may have put in place: devices, pipes and links.
#include "kernel/util/regular_file.hpp"

#include "support/bounded_call.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

namespace mirvak::kernel::util {
namespace {

using test_support::TempDir;

TEST(RegularFilePrefix, ReadsUpToTheLimitAndSaysWhetherMoreIsThere) {
  TempDir dir;
  struct Case {
    std::string content;
    std::uint64_t limit;
    std::string bytes;
    bool truncated;
  };
  const Case cases[] = {
      {"", 4, "", false},
      {"abcd", 4, "abcd", false},
      {"abcde", 4, "abcd", true},
      {std::string(200000, 'x'), 150000, std::string(150000, 'x'), true},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("f", c.content);
    auto read = read_regular_file_prefix(path.string(), c.limit, FinalLink::refuse);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->bytes, c.bytes);
    EXPECT_EQ(read->truncated, c.truncated) << c.content.size();
  }
}

TEST(RegularFilePrefix, AnythingButARegularFileIsRefusedWithoutWaiting) {
  TempDir dir;
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto target = dir.write("target", "content");
  std::filesystem::create_symlink(target, dir.path() / "link");
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero");

  struct Case {
    std::filesystem::path path;
    FinalLink link;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {fifo, FinalLink::follow, "not a regular file"},
      {"/dev/zero", FinalLink::follow, "not a regular file"},
      {dir.path() / "zero", FinalLink::follow, "not a regular file"},
      {dir.path() / "link", FinalLink::refuse, "not a regular file"},
      {dir.path() / "link", FinalLink::follow, ""},
      {dir.path(), FinalLink::follow, "Is a directory"},
      {dir.path() / "missing", FinalLink::follow, "No such file or directory"},
  };
  for (const auto& c : cases) {
    // A read that waits for a writer on the FIFO would hang; bounded here, it fails the case instead.
    auto returned = test_support::call_within(
        std::chrono::seconds(10),
        [path = c.path.string(), link = c.link] { return read_regular_file_prefix(path, 1024, link); },
        [&fifo] { test_support::release_fifo_reader(fifo); });
    ASSERT_TRUE(returned) << c.path << ": the read did not return";
    const auto& read = *returned;
    if (c.error.empty()) {
      ASSERT_TRUE(read) << c.path << ": " << read.error();
      EXPECT_EQ(read->bytes, "content");
    } else {
      ASSERT_FALSE(read) << c.path;
      EXPECT_EQ(read.error(), c.error) << c.path;
    }
  }
}

}  // namespace
}  // namespace mirvak::kernel::util
