// How mirvak reads a workspace file for itself: every kind of object a name can stand for, each
// answered at once, and only a regular file inside the workspace, within the bound, read.
#include "kernel/tools/workspace_file.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

#include "kernel/util/sha256.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;
using Kind = WorkspaceFileError::Kind;

/// A socket bound at `path`, left in place (its descriptor closed).
void bind_socket(const fs::path& path) {
  // A failed ASSERT returns from this helper only; the calling test carries on.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, because strcpy also writes the terminating zero, which needs one byte of
  // sun_path.
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  // Binding creates the entry in the file system, and closing the descriptor does not unlink it,
  // so the test finds a socket with no listener.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(WorkspaceFile, OnlyARegularFileInsideTheWorkspaceIsReadAndNothingWaits) {
  Workspace ws;
  ws.write("skills/demo/SKILL.md", "the skill\n");
  // One byte more than the bound of 64 used below.
  ws.write("big.txt", std::string(65, 'x'));
  std::ofstream(ws.base() / "secret.txt") << "secret";
  fs::create_symlink("skills/demo/SKILL.md", ws.at("inside-link"));
  fs::create_symlink(ws.base() / "secret.txt", ws.at("outside-link"));
  // A relative target is resolved from the folder of the link, so this leads from "ws" up to the
  // fixture's own folder, to the same file as the absolute link above.
  fs::create_symlink("../secret.txt", ws.at("relative-outside-link"));
  fs::create_symlink("nothing-there", ws.at("dangling-link"));
  // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // forever and hang the test.
  ASSERT_EQ(::mkfifo(ws.at("fifo").c_str(), 0600), 0);
  bind_socket(ws.at("sock"));
  fs::create_directories(ws.at("folder"));

  struct Case {
    std::string path;
    std::optional<std::string> text;  // none: refused
    Kind kind = Kind::refused;
    // Compared as a prefix, so an escape message may go on to name a path that is not repeated
    // here.
    std::string cause = {};
  };
  // Dots that stay inside the workspace are accepted. A name that does not exist is reported as
  // missing, but a link whose target does not exist is refused.
  const Case cases[] = {
      {"skills/demo/SKILL.md", "the skill\n"},
      {"inside-link", "the skill\n"},
      {"./skills/../skills/demo/SKILL.md", "the skill\n"},
      {"missing.md", std::nullopt, Kind::missing, "No such file or directory"},
      {"skills/none/SKILL.md", std::nullopt, Kind::missing, "No such file or directory"},
      {"outside-link", std::nullopt, Kind::refused, "path escapes workspace: "},
      {"relative-outside-link", std::nullopt, Kind::refused, "path escapes workspace: "},
      {"../secret.txt", std::nullopt, Kind::refused, "path escapes workspace: "},
      {(ws.base() / "secret.txt").string(), std::nullopt, Kind::refused, "path escapes workspace: "},
      {"dangling-link", std::nullopt, Kind::refused, ""},
      {"fifo", std::nullopt, Kind::refused, "not a regular file (a FIFO)"},
      {"sock", std::nullopt, Kind::refused, "not a regular file (a socket)"},
      {"folder", std::nullopt, Kind::refused, "Is a directory"},
      {"big.txt", std::nullopt, Kind::too_large, "larger than 64 bytes"},
  };
  // Opened once and shared by all the cases, so a refused read must leave the folder usable for
  // the next one.
  auto folder = WorkspaceFolder::open(ws.root().string());
  ASSERT_TRUE(folder);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto read = read_workspace_file(**folder, c.path, 64);
    if (c.text) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, *c.text);
      // The digest must agree with the text just read, which ties the two functions to the same
      // file, through links as well.
      auto digest = workspace_file_sha256(**folder, c.path);
      ASSERT_TRUE(digest);
      EXPECT_EQ(*digest, util::sha256_hex(*c.text));
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind) << read.error().text;
    EXPECT_TRUE(read.error().text.starts_with(c.cause)) << read.error().text;
    // The digest call takes no bound, so a file that is too large to read says nothing about
    // whether it can be hashed.
    if (c.kind != Kind::too_large) {
      EXPECT_FALSE(workspace_file_sha256(**folder, c.path));
    }
  }
  // A file that holds more is used cut where it is wanted so.
  auto prefix = read_workspace_file_prefix(**folder, "big.txt", 64);
  ASSERT_TRUE(prefix);
  // The 65-byte file that the plain read refuses gives its first 64 bytes here, with the cut
  // reported.
  EXPECT_EQ(prefix->bytes, std::string(64, 'x'));
  EXPECT_TRUE(prefix->truncated);
  // The workspace's path alone serves a single read.
  auto by_path = read_workspace_file(ws.root().string(), "skills/demo/SKILL.md", 64);
  ASSERT_TRUE(by_path);
  EXPECT_EQ(*by_path, "the skill\n");
}

}  // namespace
}  // namespace mirvak::kernel::tools
