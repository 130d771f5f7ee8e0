// The stdio client and the model's MCP tools against the reference file-system server, rooted in
// a temporary folder.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "reference_servers.hpp"

namespace mirvak::adapters::mcp::testing {
namespace {

// Keeps the forbidden file in a second temporary folder, so it is not below the server's root.
class FilesystemServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Symlinks in the temporary path are resolved here because a later test looks for this exact
    // string in the server's reply.
    root = std::filesystem::canonical(rig.dir.path()) / "root";
    std::filesystem::create_directory(root);
    write_text(root / "notes.txt", "inside the root\n");
    outside = std::filesystem::canonical(elsewhere.path()) / "secret.txt";
    write_text(outside, "outside\n");
    // Only prepares the client; the server starts with a test's first call. A failure here is
    // fatal, so gtest skips the test body.
    ASSERT_TRUE(rig.configure("server-filesystem", {root.string()}, root, /*record=*/true));
  }
  ReferenceRig rig;
  adapters::testing::TempDir elsewhere;
  std::filesystem::path root;
  std::filesystem::path outside;
};

TEST_F(FilesystemServer, ReadsAFileInsideItsRoot) {
  // With exceptions off, a text such as "error: ..." parses to a discarded value, which fails the
  // is_object check instead of throwing.
  auto result = json::parse(rig.call("read_text_file", {{"path", (root / "notes.txt").string()}}), nullptr, false);
  ASSERT_TRUE(result.is_object()) << result;
  EXPECT_EQ(result["content"][0]["text"], "inside the root\n");
  EXPECT_FALSE(result.value("isError", false));
}

TEST_F(FilesystemServer, PathOutsideTheRootIsTheServersAccessDeniedResult) {
  const std::string text = rig.call("read_text_file", {{"path", outside.string()}});
  auto result = json::parse(text, nullptr, false);
  ASSERT_TRUE(result.is_object()) << text;
  // The refusal is an ordinary result with isError set, not a failed call.
  EXPECT_EQ(result.value("isError", false), true) << text;
  EXPECT_EQ(result["content"][0].value("text", "").rfind("Access denied", 0), 0u) << text;
  EXPECT_EQ(text.find("outside\n"), std::string::npos) << "the file's content came back";
}

TEST_F(FilesystemServer, ClientDeclaresNoRootsAndIsNotAskedForThem) {
  auto result = json::parse(rig.call("list_allowed_directories", json::object()), nullptr, false);
  ASSERT_TRUE(result.is_object()) << result;
  EXPECT_NE(result["content"][0].value("text", "").find(root.string()), std::string::npos) << result;

  const auto sent = rig.sent();
  // At least initialize, the initialized notification and the tool call.
  ASSERT_GE(sent.size(), 3u);
  ASSERT_EQ(sent[0].value("method", ""), "initialize");
  EXPECT_FALSE(sent[0]["params"]["capabilities"].contains("roots")) << sent[0];
  // Replies carry no method and yield an empty string here, so only a request from the server
  // could match.
  for (const auto& frame : rig.received()) {
    EXPECT_NE(frame.value("method", ""), "roots/list") << frame;
  }
}

}  // namespace
}  // namespace mirvak::adapters::mcp::testing
