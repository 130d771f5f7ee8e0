// Bounded reads of files that outside input may have put in place: devices, pipes and links.
#include "kernel/util/regular_file.hpp"

#include "support/bounded_call.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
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
  // A file of exactly the limit counts as whole: with a limit of 4, "abcd" is not truncated but
  // "abcde" is. The reader therefore has to find out whether a further byte exists without handing
  // it back.
  const Case cases[] = {
      {"", 4, "", false},
      {"abcd", 4, "abcd", false},
      {"abcde", 4, "abcd", true},
      {std::string(200000, 'x'), 150000, std::string(150000, 'x'), true},
  };
  for (const auto& c : cases) {
    const auto path = dir.write("f", c.content);
    auto read = read_regular_file_prefix(path.string(), c.limit, FinalLink::refuse);
    // GoogleTest evaluates the streamed part only when the check fails, so error() is never called
    // on a result that holds a value.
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
  // /dev/zero never reaches an end of file, so a reader without a kind check would return a full
  // buffer of zero bytes instead of an error.
  std::filesystem::create_symlink("/dev/zero", dir.path() / "zero");

  struct Case {
    std::filesystem::path path;
    FinalLink link;
    std::string error;  // empty: read
  };
  // The same link appears with both settings because the setting decides what is judged. With
  // follow, "zero" is refused as the device it leads to; with refuse, it is refused as a link
  // before its target matters. The FIFO is no link, so both settings give the same text.
  const Case cases[] = {
      {fifo, FinalLink::follow, "not a regular file (a FIFO)"},
      {fifo, FinalLink::refuse, "not a regular file (a FIFO)"},
      {"/dev/zero", FinalLink::follow, "not a regular file (a device)"},
      {dir.path() / "zero", FinalLink::follow, "not a regular file (a device)"},
      {dir.path() / "zero", FinalLink::refuse, "not a regular file (a symbolic link)"},
      {dir.path() / "link", FinalLink::refuse, "not a regular file (a symbolic link)"},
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
    // There are two layers of result: the outer one says whether the call came back in time, the
    // inner one whether the read succeeded.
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

// The one open of every stored file: a regular file is handed back blocking as usual (a FIFO put in its
// place later cannot make a read wait), a missing one is made once for appending, and anything else is
// refused by its kind without waiting, whatever the access.
TEST(OpenRegularFile, HandsBackARegularFileAndRefusesEveryOtherKindByName) {
  TempDir dir;
  const auto file = dir.write("file", "content");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(file, dir.path() / "link");
  std::filesystem::create_directory(dir.path() / "folder");

  for (const auto access : {FileAccess::read, FileAccess::append, FileAccess::append_or_create}) {
    // The checks below run once for each access, so the trace adds the access value to a failure
    // message that would otherwise not show it.
    SCOPED_TRACE(static_cast<int>(access));
    auto opened = open_regular_file(file, access);
    ASSERT_TRUE(opened) << opened.error().text;
    // An open that uses O_NONBLOCK to avoid waiting on a FIFO has to clear the flag again before
    // handing over the descriptor, because later reads and writes would inherit it.
    EXPECT_EQ(::fcntl(opened->get(), F_GETFL) & O_NONBLOCK, 0);
    struct Case {
      const char* name;
      std::string error;
    };
    // The folder needs care: the system lets a folder be opened for reading but fails an open for
    // writing with EISDIR. The text must be the same for every access, so the reading case needs
    // its own check after the open.
    const Case refused[] = {{"fifo", "not a regular file (a FIFO)"},
                            {"link", "not a regular file (a symbolic link)"},
                            {"folder", "Is a directory"}};
    for (const auto& c : refused) {
      // Opening a FIFO for writing waits for a reader, just as opening it for reading waits for a
      // writer, so the time bound is needed for all three accesses.
      auto returned = test_support::call_within(
          std::chrono::seconds(10), [path = dir.path() / c.name, access] { return open_regular_file(path, access); },
          [fifo = dir.path() / "fifo"] { test_support::release_fifo_reader(fifo); });
      ASSERT_TRUE(returned) << c.name << ": the open did not return";
      ASSERT_FALSE(*returned) << c.name;
      EXPECT_EQ(returned->error().text, c.error) << c.name;
      // missing() is reserved for a name that does not exist. Something of the wrong kind is
      // present, and a caller must not mistake it for an absent file.
      EXPECT_FALSE(returned->error().missing());
    }
  }
  EXPECT_TRUE(open_regular_file(file, FileAccess::read, FinalLink::follow).has_value());
  EXPECT_TRUE(open_regular_file(dir.path() / "link", FileAccess::read, FinalLink::follow).has_value());

  // Neither access may create the file. The creation test below uses the same name and relies on
  // it still being absent.
  for (const auto access : {FileAccess::read, FileAccess::append}) {
    auto missing = open_regular_file(dir.path() / "new", access);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().missing()) << missing.error().text;
  }
  bool created = false;
  auto made = open_regular_file(dir.path() / "new", FileAccess::append_or_create, FinalLink::refuse, &created);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_TRUE(created);
  struct stat st {};
  ASSERT_EQ(::fstat(made->get(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The flag is still true from the first call, so this also proves that the function writes false
  // when it finds the file already there.
  auto again = open_regular_file(dir.path() / "new", FileAccess::append_or_create, FinalLink::refuse, &created);
  ASSERT_TRUE(again);
  EXPECT_FALSE(created);
}

}  // namespace
}  // namespace mirvak::kernel::util
