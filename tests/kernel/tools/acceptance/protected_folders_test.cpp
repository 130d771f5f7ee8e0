// Protected folders known by identity: once held, a folder moved anywhere in the workspace is still
// refused by every file tool and left out of every walk; the protected-asset message names the route
// the session really offers.
#include "kernel/tools/acceptance/protected_folders.hpp"

#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kernel/engine/session/session.hpp"
#include "kernel/model/task.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/tools/acceptance/evidence_capture.hpp"
#include "kernel/tools/acceptance/protected_access.hpp"
#include "kernel/tools/edit.hpp"
#include "kernel/tools/glob.hpp"
#include "kernel/tools/grep.hpp"
#include "kernel/tools/list_dir.hpp"
#include "kernel/tools/playwright/playwright_test_tool.hpp"
#include "kernel/tools/playwright/result.hpp"
#include "kernel/tools/read.hpp"
#include "kernel/tools/write.hpp"
#include "support/expected/tool_texts.hpp"
#include "support/temp_dir.hpp"
#include "../tool_test_util.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

namespace fs = std::filesystem;
using tools::testing::dispatch;
using tools::testing::dispatch_prepared;
using tools::testing::text_of;
using tools::testing::Workspace;

// Each protected file in the fixture holds this text. The words "hidden acceptance" inside it are
// what the walk checks look for, so a single leaked line of content shows up in a tool's output.
constexpr std::string_view kHidden = "expect(page).toHaveTitle('the hidden acceptance title')";

class ProtectedFoldersByIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.write(".mirvak/acceptance/checkout.spec.ts", std::string(kHidden));
    ws_.write(".mirvak/acceptance/nested/deep.spec.ts", std::string(kHidden));
    ws_.write(".mirvak/acceptance-results/artifacts/trace.zip", std::string(kHidden));
    ws_.write("src/app.ts", "export const app = 1;\n");
    // Taken after the writes, because the folders must exist before they can be held. The tests
    // then move or link things behind this object's back and ask it again.
    held_ = ProtectedFolders::of_workspace(ws_.root().string());
  }
  // Declared before the other members, so the variable is set before the workspace is built and
  // before SetUp takes the folders, and it outlives both.
  test_support::ScopedEnv protection_{"MIRVAK_PROTECTED_ACCEPTANCE", "1"};
  Workspace ws_;
  std::shared_ptr<ProtectedFolders> held_;
};

// A hard link gives the same file a second path, which no folder rule would cover. The check
// therefore compares names: links that stay inside the protected folders pass, and one beyond them
// makes it fail.
TEST_F(ProtectedFoldersByIdentity, AProtectedFileWithANameOutsideTheProtectedFoldersStopsProtection) {
  const std::string hidden = ws_.canonical() + "/.mirvak/acceptance/checkout.spec.ts";
  // Two names inside the hidden folder are hidden together.
  fs::create_hard_link(ws_.at(".mirvak/acceptance/checkout.spec.ts"), ws_.at(".mirvak/acceptance/nested/again.ts"));
  EXPECT_TRUE(held_->check_single_names());
  // A name beside the workspace, out of reach of the workspace walk: the file is named, with its links.
  const fs::path outside = ws_.base() / "copy-outside.ts";
  // This is the third link to one file: checkout.spec.ts, nested/again.ts and copy-outside.ts,
  // hence "3 links" in the message. The target sits beside the workspace in the same temporary
  // base, since a hard link cannot cross file systems.
  fs::create_hard_link(ws_.at(".mirvak/acceptance/checkout.spec.ts"), outside);
  auto refused = held_->check_single_names();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), error::ErrorKind::ToolNotExecuted);
  // The file has two names inside the protected folder, and either may be the one reported, so
  // both messages are accepted.
  EXPECT_TRUE(refused.error().message() == "protected file \"" + hidden +
                                               "\" has another name outside the workspace (3 links); protection "
                                               "cannot hold while it has another name" ||
              refused.error().message().starts_with("protected file \"" + ws_.canonical() +
                                                    "/.mirvak/acceptance/nested/again.ts\" has another name"))
      << refused.error().message();
  // With the outside name gone the link count falls back to 2, both inside, and the same object
  // passes again: an earlier failure is not remembered.
  fs::remove(outside);
  EXPECT_TRUE(held_->check_single_names());
}

TEST_F(ProtectedFoldersByIdentity, AMovedFolderIsRefusedByEveryFileToolWhereverItIs) {
  // Moved by something outside the tools (an editor, a script of the user's): the tools see a new name.
  fs::rename(ws_.at(".mirvak"), ws_.at("renamed"));
  // A second way in whose path contains neither the old folder name nor the new one, so a refusal
  // through it depends on where the link leads.
  fs::create_directory_symlink(ws_.at("renamed/acceptance"), ws_.at("link"));
  const std::string message(test_support::expected::kProtectedAssetMessage);
  struct Case {
    std::string name;
    // A reference, so the tool objects declared below must outlive the tables that point at them.
    const model::Tool& tool;
    nlohmann::json args;
    bool prepared = false;
  };
  const ReadTool read;
  const WriteTool write;
  const EditTool edit;
  const GrepTool grep;
  const GlobTool glob;
  const ListDirTool list;
  // The rows cover existing files, a folder itself, a path through a link and targets that do not
  // exist yet. "renamed/acceptance/more/planted.ts" has no identity of its own and neither has its
  // parent, so its refusal has to come from the held folder two levels up.
  const std::vector<Case> refused = {
      {"read", read, {{"path", "renamed/acceptance/checkout.spec.ts"}}},
      {"read prepared", read, {{"path", "renamed/acceptance/checkout.spec.ts"}}, true},
      {"read through a link", read, {{"path", "link/checkout.spec.ts"}}},
      {"read nested", read, {{"path", "renamed/acceptance/nested/deep.spec.ts"}}},
      {"read artifact", read, {{"path", "renamed/acceptance-results/artifacts/trace.zip"}}},
      {"write new", write, {{"path", "renamed/acceptance/planted.spec.ts"}, {"content", "x"}}},
      {"write over", write, {{"path", "renamed/acceptance/checkout.spec.ts"}, {"content", "x"}}},
      {"write new folder", write, {{"path", "renamed/acceptance/more/planted.ts"}, {"content", "x"}}},
      {"edit", edit, {{"path", "renamed/acceptance/checkout.spec.ts"}, {"old_text", "hidden"}, {"new_text", "x"}}},
      {"grep", grep, {{"pattern", "hidden"}, {"path", "renamed/acceptance"}}},
      {"grep prepared", grep, {{"pattern", "hidden"}, {"path", "renamed/acceptance/nested"}}, true},
      {"glob", glob, {{"pattern", "**/*"}, {"path", "renamed/acceptance"}}},
      {"list", list, {{"path", "renamed/acceptance"}}},
      {"list prepared", list, {{"path", "link"}}, true},
  };
  for (const Case& c : refused) {
    const auto result = c.prepared ? dispatch_prepared(c.tool, c.args, ws_.context(), "target")
                                   : dispatch(c.tool, c.args, ws_.context());
    ASSERT_FALSE(result) << c.name << ": " << text_of(result);
    EXPECT_EQ(result.error().kind(), error::ErrorKind::ToolNotExecuted) << c.name;
    EXPECT_EQ(result.error().message(), message) << c.name;
  }
  // Walks from above leave the folder out, whatever it is called now.
  const std::vector<Case> walks = {
      {"grep root", grep, {{"pattern", "hidden"}}},
      {"grep parent", grep, {{"pattern", "hidden|trace"}, {"path", "renamed"}}},
      {"glob parent", glob, {{"pattern", "**/*"}, {"path", "renamed"}}},
      {"glob root", glob, {{"pattern", "**/*.ts"}}},
  };
  // These calls start above the held folders, so they are not refused; the protected entries have
  // to be missing from their output instead. The three searches cover file content, a spec's name
  // and an artifact's name.
  for (const Case& c : walks) {
    const std::string got = text_of(dispatch(c.tool, c.args, ws_.context()));
    EXPECT_EQ(got.find("hidden acceptance"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find("checkout.spec"), std::string::npos) << c.name << ": " << got;
    EXPECT_EQ(got.find("trace.zip"), std::string::npos) << c.name << ": " << got;
  }
  // The searches above prove only absence, which an empty answer would satisfy too. This shows
  // that the walk still reports ordinary files.
  EXPECT_NE(text_of(dispatch(glob, {{"pattern", "**/*.ts"}}, ws_.context())).find("src/app.ts"), std::string::npos);
  // Read directly from disk and not through a tool, to show that the refused write and edit left
  // the content as it was.
  EXPECT_EQ(ws_.read("renamed/acceptance/checkout.spec.ts"), kHidden);
  EXPECT_FALSE(fs::exists(ws_.at("renamed/acceptance/planted.spec.ts")));
  // A refused write must not leave behind the parent folder it would have needed.
  EXPECT_FALSE(fs::exists(ws_.at("renamed/acceptance/more")));

  // The query a resolver holding descriptors asks.
  const int inside = ::open(ws_.at("renamed/acceptance/nested").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const int outside = ::open(ws_.at("src").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The descriptor is for nested, one level below the moved acceptance folder, so the answer must
  // hold for what lies beneath a held folder too.
  EXPECT_TRUE(held_->holds_fd(inside));
  EXPECT_FALSE(held_->holds_fd(outside));
  // Neither x nor y exists; the path counts as held because it lies under artifacts. The results
  // folder around artifacts is not held, which is why current.json in the next check stays open to
  // the tools.
  EXPECT_TRUE(held_->holds_path(ws_.canonical() + "/renamed/acceptance-results/artifacts/x/y"));
  EXPECT_FALSE(held_->holds_path(ws_.canonical() + "/renamed/acceptance-results/current.json"));
  // Protection off: nothing is held back.
  test_support::ScopedEnv off{"MIRVAK_PROTECTED_ACCEPTANCE", nullptr};
  // The same object and the same open descriptor now give the opposite answer, so the variable is
  // consulted at each query and not just when the folders were taken.
  EXPECT_FALSE(held_->holds_fd(inside));
  // This is the path of the first refused row. Reading it now shows that the refusal came from
  // protection and not from a wrong path.
  EXPECT_NE(text_of(dispatch(read, {{"path", "renamed/acceptance/checkout.spec.ts"}}, ws_.context())).find(kHidden),
            std::string::npos);
  ::close(inside);
  ::close(outside);
}

TEST_F(ProtectedFoldersByIdentity, TheMessageNamesTheRouteTheSessionOffers) {
  auto session = std::make_shared<engine::Session>(
      engine::Session::new_session("s1", ws_.root(), model::TaskStoreSchema::empty("s1"), /*resumed=*/false));
  model::ToolContext context = ws_.context();
  context.session = session;

  // Without playwright_test the model is told the one command it may run.
  model::ToolRegistry plain;
  plain.register_tool(std::make_shared<ReadTool>());
  ASSERT_TRUE(session->bind_effective_tool_inventory(plain));
  auto refused = dispatch(ReadTool{}, {{"path", ".mirvak/acceptance/checkout.spec.ts"}}, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), test_support::expected::kProtectedAssetMessage);

  // With it, the shell route refuses that command, so the message names the tool instead.
  model::ToolRegistry offered = plain;
  offered.register_tool(std::make_shared<playwright::PlaywrightTestTool>());
  // Binding again on the same session replaces the earlier inventory. The context shares that
  // session by pointer, so it needs no update before the next dispatch.
  ASSERT_TRUE(session->bind_effective_tool_inventory(offered));
  refused = dispatch(ReadTool{}, {{"path", ".mirvak/acceptance/checkout.spec.ts"}}, context);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "protected acceptance asset; do not inspect or wrap it. " +
                                           std::string(test_support::expected::kExecutorInstruction));
  // Checked apart from the equality above, so that the shared expected text cannot itself bring
  // the shell command back.
  EXPECT_EQ(refused.error().message().find("bunx"), std::string::npos);
}

TEST_F(ProtectedFoldersByIdentity, TheCaptureFolderIsProtectedUnderCapture) {
  test_support::ScopedEnv off{"MIRVAK_PROTECTED_ACCEPTANCE", nullptr};
  ws_.write("captures/1-record.json", "{\"hmac_sha256\":\"x\"}");
  // Held in an optional so the variable can be withdrawn before the test ends, ahead of the second
  // adopt call.
  std::optional<test_support::ScopedEnv> capture_dir;
  capture_dir.emplace("MIRVAK_PLAYWRIGHT_CAPTURE_DIR", ws_.at("captures").c_str());
  test_support::ScopedEnv capture_key{"MIRVAK_PLAYWRIGHT_CAPTURE_KEY",
                                      "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"};
  // Must follow both variables, since it takes up what the environment holds at the time of the
  // call.
  adopt_capture_key_from_environment();
  // The results are gathered first and asserted only after the capture settings are withdrawn. A
  // failing ASSERT returns from the test at once and would otherwise skip that cleanup, leaving
  // the adopted state to later tests.
  const auto read = dispatch(ReadTool{}, {{"path", "captures/1-record.json"}}, ws_.context());
  const auto grep = text_of(dispatch(GrepTool{}, {{"pattern", "hmac"}}, ws_.context()));
  // The acceptance folders are readable again: protection is off.
  const auto spec = dispatch(ReadTool{}, {{"path", ".mirvak/acceptance/checkout.spec.ts"}}, ws_.context());
  capture_dir.reset();
  adopt_capture_key_from_environment();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), test_support::expected::kProtectedAssetMessage);
  // The record contains "hmac_sha256", so the pattern "hmac" would list this file if the walk
  // entered the capture folder.
  EXPECT_EQ(grep.find("1-record.json"), std::string::npos) << grep;
  ASSERT_TRUE(spec) << text_of(spec);
}

}  // namespace
}  // namespace mirvak::kernel::tools::acceptance
