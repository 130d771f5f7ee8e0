// write_file on real files.
#include "kernel/tools/write.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using testing::dispatch;
using testing::text_of;
using testing::Workspace;
namespace fs = std::filesystem;

// Success and failure both come back as text, so a test compares one string. A new WriteTool is
// built for each call, so the tool object itself carries nothing from one write to the next.
std::string write(const Workspace& ws, nlohmann::json args) {
  return text_of(dispatch(WriteTool{}, args, ws.context()));
}

TEST(WriteFile, CountsCharactersAndNamesTheCanonicalPath) {
  Workspace ws;
  // Six bytes but five characters, since the accented letter takes two bytes in UTF-8. The
  // expected path is canonical because the temporary folder may itself be reached through a link.
  EXPECT_EQ(write(ws, {{"path", "w.txt"}, {"content", "h\xC3\xA9llo"}}),
            "wrote 5 chars to " + ws.canonical() + "/w.txt");
  EXPECT_EQ(ws.read("w.txt"), "h\xC3\xA9llo");
  // None of the three parent folders exists yet; the write has to create them.
  EXPECT_EQ(write(ws, {{"path", "a/b/c/new.txt"}, {"content", "x"}}),
            "wrote 1 chars to " + ws.canonical() + "/a/b/c/new.txt");
}

TEST(WriteFile, RepeatedContentIsNotWrittenAgain) {
  Workspace ws;
  ASSERT_TRUE(dispatch(WriteTool{}, {{"path", "same.txt"}, {"content", "same"}}, ws.context()));
  const auto stamp = fs::last_write_time(ws.at("same.txt"));
  struct stat before {};
  ::stat(ws.at("same.txt").c_str(), &before);
  EXPECT_EQ(write(ws, {{"path", "same.txt"}, {"content", "same"}}),
            "write already applied to " + ws.canonical() + "/same.txt (file_unchanged=true)");
  struct stat after {};
  ::stat(ws.at("same.txt").c_str(), &after);
  // Time and inode are both checked: rewriting in place would change the time, and replacing the
  // file with a new one would change the inode.
  EXPECT_EQ(fs::last_write_time(ws.at("same.txt")), stamp);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(WriteFile, ValueTreesAreWrittenAsSortedCompactJson) {
  Workspace ws;
  // The 31 characters are those of the compact text below, with keys sorted at both levels, not of
  // the order given here.
  EXPECT_EQ(write(ws, {{"path", "v.json"}, {"content", {{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}}}}),
            "wrote 31 chars to " + ws.canonical() + "/v.json");
  EXPECT_EQ(ws.read("v.json"), R"({"a":{"y":null,"z":true},"b":1})");
  // A null content gives an empty file, not the word "null".
  EXPECT_EQ(write(ws, {{"path", "n.txt"}, {"content", nullptr}}), "wrote 0 chars to " + ws.canonical() + "/n.txt");
  EXPECT_EQ(ws.read("n.txt"), "");
  ASSERT_TRUE(dispatch(WriteTool{}, {{"path", "arr.json"}, {"content", {1, "two", 3.5}}}, ws.context()));
  EXPECT_EQ(ws.read("arr.json"), R"([1,"two",3.5])");
}

TEST(WriteFile, ContentCapComesBeforeAnyPathWork) {
  Workspace ws;
  // This call breaks two rules, one byte over the cap and a path outside the workspace. Getting
  // the size message shows which is checked first.
  EXPECT_EQ(write(ws, {{"path", "../escape/x"}, {"content", std::string(1'000'001, 'a')}}),
            "tool content too large: 1000001 bytes (max 1000000)");
  EXPECT_EQ(write(ws, {{"path", "exact.txt"}, {"content", std::string(1'000'000, 'a')}}),
            "wrote 1000000 chars to " + ws.canonical() + "/exact.txt");
}

TEST(WriteFile, KeepsPermissionBitsAndRefusesEscapes) {
  Workspace ws;
  ws.write("script.sh", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(ws.at("script.sh").c_str(), 0750), 0);
  // The content differs from what is there; identical text would be left unwritten and prove
  // nothing about the mode.
  ASSERT_TRUE(dispatch(WriteTool{}, {{"path", "script.sh"}, {"content", "#!/bin/sh\necho\n"}}, ws.context()));
  struct stat st {};
  ::stat(ws.at("script.sh").c_str(), &st);
  // The mask drops the file type bits from st_mode and keeps the permission and special bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // The first ".." cancels "nonexist" and the second leaves "ws", so the target would be x/f in
  // the fixture's folder. The next check makes sure that not even the folder x was created.
  EXPECT_EQ(write(ws, {{"path", "nonexist/../../x/f"}, {"content", "x"}}),
            "tool path escapes workspace: \"" + ws.canonical() + "/nonexist/../../x/f\"");
  EXPECT_FALSE(fs::exists(ws.base() / "x"));
  // Leaving content out is an error, unlike passing null.
  EXPECT_EQ(write(ws, {{"path", "f"}}), "tool invalid write_file arguments: missing field `content`");
}

}  // namespace
}  // namespace mirvak::kernel::tools
