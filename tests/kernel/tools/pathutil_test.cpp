// Workspace path rules against real folders and links.
#include "kernel/tools/pathutil.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "kernel/tools/now.hpp"
#include "kernel/tools/quoted_path.hpp"
#include "support/expected/tool_texts.hpp"
#include "support/temp_dir.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

// Exercises the path helpers of the file tools on real folders, files and symbolic links in a
// temporary workspace whose parent folder plays the outside world. Three resolvers are compared:
// one for reading, one for writing that creates parent folders, and one that reports whether a
// target exists without creating anything. Each takes the workspace root and a requested path and
// returns a canonical path or an error, whose exact text is checked. The remaining tests cover
// skipped folders, the acceptance protection switch, and the small text helpers.
std::string err_text(const error::Error& e) { return e.to_string(); }

TEST(ResolvePath, CasesForReading) {
  Workspace ws;
  // Successful results are compared with the canonical root, since the temporary folder may itself
  // be reached through a link. The error for a missing file quotes the root as it was passed in,
  // so that row uses the plain root.
  const std::string canon = ws.canonical();
  const std::string outside = fs::canonical(ws.base()).string();
  ws.write("src/a.txt", "a");
  // This folder must exist outside the workspace, so that "../x" is refused for escaping and not
  // for being missing.
  fs::create_directory(ws.base() / "x");
  fs::create_directory(ws.base() / "secret");
  fs::create_directory_symlink(ws.base() / "secret", ws.at("out"));
  fs::create_directory_symlink(ws.at("src"), ws.at("in"));

  struct Case {
    std::string path;
    std::string expected;  // a path, or the error text
  };
  // An empty path means the workspace root itself, and an absolute path is fine while it stays
  // inside. Links are followed before the check: "in/a.txt" comes back as src/a.txt, and "out" is
  // refused under the name of its target, the outside folder "secret".
  const std::vector<Case> cases{
      {"src/a.txt", canon + "/src/a.txt"},
      {"", canon},
      {"./src/../src/a.txt", canon + "/src/a.txt"},
      {canon + "/src/a.txt", canon + "/src/a.txt"},
      {"in/a.txt", canon + "/src/a.txt"},
      {"../x", "tool path escapes workspace: \"" + outside + "/x\""},
      {"out", "tool path escapes workspace: \"" + outside + "/secret\""},
      {"missing.txt", "tool canonicalize \"" + ws.root().string() + "/missing.txt\": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto got = resolve_path(ws.root().string(), c.path);
    EXPECT_EQ(got ? *got : err_text(got.error()), c.expected) << c.path;
  }
}

TEST(ResolvePathForWrite, CreatesNestedFoldersInside) {
  Workspace ws;
  auto got = resolve_path_for_write(ws.root().string(), "new/deeper/file.txt");
  ASSERT_TRUE(got) << err_text(got.error());
  EXPECT_EQ(*got, ws.canonical() + "/new/deeper/file.txt");
  // The parent folders are made as a side effect of resolving, but the file itself is left for the
  // caller to write.
  EXPECT_TRUE(fs::is_directory(ws.at("new/deeper")));
  EXPECT_FALSE(fs::exists(ws.at("new/deeper/file.txt")));
}

TEST(ResolvePathForWrite, RefusesEscapesWithoutCreatingAnything) {
  Workspace ws;
  const std::string canon = ws.canonical();
  fs::create_directory(ws.base() / "secret");
  fs::create_directory_symlink(ws.base() / "secret", ws.at("out"));

  struct Case {
    std::string path;
    std::string expected;
  };
  // Unlike the reading resolver, these errors quote the joined path as requested, with its ".."
  // parts and link names intact. In the first row "nonexist/.." cancels out, the next ".." leaves
  // the root, and the target would be x/f beside the workspace.
  const std::vector<Case> cases{
      {"nonexist/../../x/f", "tool path escapes workspace: \"" + canon + "/nonexist/../../x/f\""},
      {"../x/f", "tool path escapes workspace: \"" + canon + "/../x/f\""},
      {"out/f", "tool path escapes workspace: \"" + canon + "/out/f\""},
      {"out/deeper/f", "tool path escapes workspace: \"" + canon + "/out/deeper/f\""},
  };
  for (const auto& c : cases) {
    auto got = resolve_path_for_write(ws.root().string(), c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(err_text(got.error()), c.expected);
  }
  // Nothing was created on the way to any of those refusals, inside or outside.
  EXPECT_FALSE(fs::exists(ws.base() / "x"));
  EXPECT_FALSE(fs::exists(ws.at("nonexist")));
  EXPECT_FALSE(fs::exists(ws.base() / "secret" / "deeper"));
  // Also covers "out/f", whose parent folder exists already, so only a created file could betray a
  // write there.
  EXPECT_TRUE(fs::is_empty(ws.base() / "secret"));
}

TEST(ResolvePathForWrite, ResolvesDotDotBelowTheExistingFolderLexically) {
  Workspace ws;
  // "a/.." cancels out in the text alone, so the result is b/f.txt and the folder "a" must not be
  // created on the way.
  auto got = resolve_path_for_write(ws.root().string(), "a/../b/f.txt");
  ASSERT_TRUE(got) << err_text(got.error());
  EXPECT_EQ(*got, ws.canonical() + "/b/f.txt");
  EXPECT_FALSE(fs::exists(ws.at("a")));
}

TEST(ResolvePathForWrite, LinkInsideResolvesToItsTargetAndDanglingLinkIsReplaced) {
  Workspace ws;
  ws.write("real.txt", "x");
  fs::create_symlink(ws.at("real.txt"), ws.at("alias.txt"));
  // The target of this link does not exist and lies outside the workspace. The resolver is still
  // expected to succeed, with the path of the link itself and not of its target.
  fs::create_symlink(ws.base() / "nowhere", ws.at("dangling"));
  auto alias = resolve_path_for_write(ws.root().string(), "alias.txt");
  ASSERT_TRUE(alias);
  EXPECT_EQ(*alias, ws.canonical() + "/real.txt");
  auto dangling = resolve_path_for_write(ws.root().string(), "dangling");
  ASSERT_TRUE(dangling);
  EXPECT_EQ(*dangling, ws.canonical() + "/dangling");
}

TEST(ResolvePathState, ExistingMissingAndRefusedTargets) {
  Workspace ws;
  const std::string canon = ws.canonical();
  ws.write("sub/file.txt", "x");
  fs::create_directory(ws.base() / "secret");
  fs::create_directory_symlink(ws.base() / "secret", ws.at("out"));

  auto existing = resolve_path_state_allow_missing(ws.root().string(), "sub/file.txt");
  ASSERT_TRUE(existing);
  EXPECT_EQ(*existing, (PathState{PathState::Kind::existing, canon + "/sub/file.txt"}));

  // A missing target is a success here, with its own kind, and neither "new" nor the file may be
  // created by asking.
  auto missing = resolve_path_state_allow_missing(ws.root().string(), "sub/new/x.txt");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (PathState{PathState::Kind::missing, canon + "/sub/new/x.txt"}));
  EXPECT_FALSE(fs::exists(ws.at("sub/new")));

  struct Case {
    std::string path;
    std::string expected;
  };
  // In the first row a regular file stands where a folder is needed, and the error names that
  // file, not the requested child. "a/../b" is refused because "a" does not exist, whereas the
  // write resolver accepts a path of the same shape.
  const std::vector<Case> refused{
      {"sub/file.txt/child", "tool missing path has a non-directory ancestor: \"" + canon + "/sub/file.txt\""},
      {"a/../b", "tool path escapes workspace: \"" + canon + "/a/../b\""},
      {"out/new.txt", "tool path escapes workspace: \"" + canon + "/out/new.txt\""},
      {"../elsewhere", "tool path escapes workspace: \"" + canon + "/../elsewhere\""},
  };
  for (const auto& c : refused) {
    auto got = resolve_path_state_allow_missing(ws.root().string(), c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(err_text(got.error()), c.expected);
  }
}

TEST(SkippedFolders, AnyComponentOnTheList) {
  EXPECT_TRUE(is_path_skipped("node_modules/pkg/index.js"));
  EXPECT_TRUE(is_path_skipped("a/dist"));
  EXPECT_TRUE(is_path_skipped(".mirvak"));
  // Names are compared as whole components: "distribution" begins with "dist", which is on the
  // list, yet it is not skipped.
  EXPECT_FALSE(is_path_skipped("src/targets/x"));
  EXPECT_FALSE(is_path_skipped("distribution/build.rs"));
  EXPECT_FALSE(is_path_skipped(""));
}

TEST(AcceptanceProtection, OnlyExactlyOneSwitchesItOn) {
  Workspace ws;
  const std::string root = ws.root().string();
  const std::string protected_file = root + "/.mirvak/acceptance/playwright.config.ts";
  // The optional lets one variable hold a series of overrides: emplace destroys the previous one
  // before it sets the next value, and reset ends the last.
  std::optional<test_support::ScopedEnv> protection;
  protection.emplace("MIRVAK_PROTECTED_ACCEPTANCE", "true");
  // A true result means the path is allowed. Neither "true" nor " 1" with its leading blank counts
  // as the switch being on.
  EXPECT_TRUE(reject_protected_acceptance_path(root, protected_file));
  protection.emplace("MIRVAK_PROTECTED_ACCEPTANCE", " 1");
  EXPECT_TRUE(reject_protected_acceptance_path(root, protected_file));
  protection.emplace("MIRVAK_PROTECTED_ACCEPTANCE", "1");
  auto refused = reject_protected_acceptance_path(root, protected_file);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), test_support::expected::kProtectedAssetMessage);
  // With the switch on, run artifacts are refused too, while current.json in the same results
  // folder stays allowed. "acceptance-old" shows that a shared name prefix is not enough, and the
  // last path has the protected shape but lies outside this root.
  EXPECT_FALSE(reject_protected_acceptance_path(root, root + "/.mirvak/acceptance-results/artifacts/run/trace.zip"));
  EXPECT_TRUE(reject_protected_acceptance_path(root, root + "/.mirvak/acceptance-results/current.json"));
  EXPECT_TRUE(reject_protected_acceptance_path(root, root + "/.mirvak/acceptance-old/x.ts"));
  EXPECT_TRUE(reject_protected_acceptance_path(root, ws.base().string() + "/.mirvak/acceptance/x"));
  protection.reset();
  EXPECT_TRUE(reject_protected_acceptance_path(root, protected_file));
}

// Reading a file reports "absent" with a target_state, while the other three report "empty" with a
// root_state and an empty list. Only glob and grep carry a pattern, and the quotes in the grep
// pattern must come out escaped. Keys are in sorted order because whole strings are compared.
TEST(MissingTargetDocument, FourShapes) {
  EXPECT_EQ(*missing_target_document(MissingTargetTool::read_file, "a/b.txt"),
            R"({"schema_version":1,"status":"absent","target":"a/b.txt","target_state":"missing"})");
  EXPECT_EQ(*missing_target_document(MissingTargetTool::list_dir, "d"),
            R"({"entries":[],"root_state":"missing","schema_version":1,"status":"empty","target":"d"})");
  EXPECT_EQ(
      *missing_target_document(MissingTargetTool::glob, "d", "*.rs"),
      R"({"matches":[],"pattern":"*.rs","root_state":"missing","schema_version":1,"status":"empty","target":"d"})");
  EXPECT_EQ(
      *missing_target_document(MissingTargetTool::grep, "d", "fn \"x\""),
      R"({"matches":[],"pattern":"fn \"x\"","root_state":"missing","schema_version":1,"status":"empty","target":"d"})");
}

TEST(QuotedPath, EscapesLikeADebugForm) {
  EXPECT_EQ(quote_path("/a/b c.txt"), "\"/a/b c.txt\"");
  EXPECT_EQ(quote_path("a\"b\\c\nd\te\x01"), "\"a\\\"b\\\\c\\nd\\te\\u{1}\"");
  EXPECT_EQ(quote_path("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // The byte 0xFF cannot occur in UTF-8, so it is shown as a hex escape, while the valid two-byte
  // character above passes through unchanged.
  EXPECT_EQ(quote_path("bad\xFF"), "\"bad\\xff\"");
}

TEST(NowIso, HasTheUtcShape) {
  const std::string now = now_iso_str();
  // Ten characters of date, the T, eight of time and the Z make 20, which leaves no room for
  // fractions of a second. It is an ASSERT because the checks below index into the string.
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now[4], '-');
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace
}  // namespace mirvak::kernel::tools
