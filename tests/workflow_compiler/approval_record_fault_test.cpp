// What the home's approval record says when it does not read as the approval's own: the record or its
// folder named, what is wrong, and whether approving can write over it.
#include "workflow_compiler/user_approval.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace mirvak::workflow_compiler {
namespace {

namespace fs = std::filesystem;

// Each case plants something unusable at the path where the records are kept, then asks three
// functions about it: the standing is Damaged, the fault names the folder instead of a record
// file, and recording fails. No record is written beforehand, so the state of the folder alone
// decides the answers.
TEST(ApprovalRecordFault, TheFolderOfRecordsIsToldWhenItIsNoPrivateFolder) {
  const fs::path ws = "/some/workspace";
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, so each row carries its
    // own setup. The second path is needed only by the link, which must have a target.
    void (*make)(const fs::path& dir, const fs::path& elsewhere);
    std::string what;
  };
  const Case cases[] = {
      {"a file", [](const fs::path& dir, const fs::path&) { std::ofstream(dir) << "x"; },
       "is not a folder (a regular file)"},
      {"a link",
       [](const fs::path& dir, const fs::path& elsewhere) {
         fs::create_directory(elsewhere);
         // The target gets mode 0700, so the refusal comes from the link itself and not from the
         // permissions of the folder behind it.
         fs::permissions(elsewhere, fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(elsewhere, dir);
       },
       "is not a folder (a symbolic link)"},
      {"open to others",
       [](const fs::path& dir, const fs::path&) {
         fs::create_directory(dir);
         // Replacing the mode makes it exact whatever the umask: 0700 + 0040 + 0010 = 0750, the
         // number in the expected text.
         fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                         fs::perm_options::replace);
       },
       "may be read or written by other users (mode 0750)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, because creating the folder or the link needs a path where nothing
    // exists yet.
    test_support::TempDir home;
    const fs::path dir = user_approvals_dir(home.path());
    c.make(dir, home.path() / "elsewhere");
    EXPECT_EQ(user_approval_standing(home.path(), ws, "demo", digest, std::nullopt), ApprovalStanding::Damaged);
    auto fault = user_approval_fault(home.path(), ws, "demo", digest);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->path, dir);
    EXPECT_EQ(fault->text, "the folder of approval records " + dir.string() + " " + c.what);
    EXPECT_FALSE(fault->replaceable);
    // Approving cannot make its record there: the way out is to move the folder aside.
    EXPECT_FALSE(record_user_approval(home.path(), UserApproval{ws, "demo", digest, "alice", 7, std::nullopt}));
  }
}

TEST(ApprovalRecordFault, NothingThereAndAWholeRecordAreNoFault) {
  test_support::TempDir home;
  const fs::path ws = "/some/workspace";
  const std::string digest(64, 'a');
  EXPECT_EQ(user_approval_fault(home.path(), ws, "demo", digest), std::nullopt);
  ASSERT_TRUE(record_user_approval(home.path(), UserApproval{ws, "demo", digest, "alice", 7, std::nullopt}));
  EXPECT_EQ(user_approval_fault(home.path(), ws, "demo", digest), std::nullopt);
  // The whole record of one workflow says nothing about another: "other" has no file, and a
  // missing record is no fault.
  EXPECT_EQ(user_approval_fault(home.path(), ws, "other", digest), std::nullopt);

  // The record of another IR digest or workspace under this approval's name is damage approving replaces.
  const fs::path file = user_approval_path(home.path(), ws, "demo", digest);
  // Writing into the existing file keeps its private mode, so only the content is wrong. Workflow
  // id and digest still match; the workspace alone differs.
  std::ofstream(file, std::ios::trunc) << R"({"schema_version":2,"workspace":"/other","workflow_id":"demo","ir_sha256":")"
                                       << digest << R"(","approver":"alice","approved_at":7,"scaffold_sha256":null})";
  auto fault = user_approval_fault(home.path(), ws, "demo", digest);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->text, "the approval record " + file.string() +
                             " of workflow 'demo' is the record of the workspace /other, not of /some/workspace");
  EXPECT_TRUE(fault->replaceable);
  // The fault claimed to be replaceable, and this call holds it to that: recording over the
  // damaged file works and the standing is Approved again.
  ASSERT_TRUE(record_user_approval(home.path(), UserApproval{ws, "demo", digest, "alice", 8, std::nullopt}));
  EXPECT_EQ(user_approval_standing(home.path(), ws, "demo", digest, std::nullopt), ApprovalStanding::Approved);
}

}  // namespace
}  // namespace mirvak::workflow_compiler
