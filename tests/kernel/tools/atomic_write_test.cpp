// Atomic replacement of workspace files, in both temporary forms, against real folders.
#include "kernel/tools/atomic_write.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include <gtest/gtest.h>

#include "support/file_state.hpp"
#include "tool_test_util.hpp"

namespace mirvak::kernel::tools {
namespace {

using testing::Workspace;
namespace fs = std::filesystem;

constexpr TempForm kForms[] = {TempForm::unnamed_when_possible, TempForm::named};

std::string form_name(TempForm form) { return form == TempForm::named ? "named" : "unnamed"; }

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

using test_support::mode_of;

std::size_t temporaries_in(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& name : entries_of(folder)) n += name.ends_with(".mirvak-tmp") ? 1 : 0;
  return n;
}

TEST(AtomicWrite, KeepsModeUsesAFreshTemporaryAndIgnoresAPlantedLink) {
  for (const TempForm form : kForms) {
    Workspace ws;
    ws.write("f.txt", "old");
    ASSERT_EQ(::chmod(ws.at("f.txt").c_str(), 0640), 0);
    // A link at the old fixed temporary name must not be written through.
    ws.write("../victim.txt", "untouched");
    fs::create_symlink(ws.base() / "victim.txt", ws.at("f.txt.mirvak-tmp"));

    const std::string target = ws.canonical() + "/f.txt";
    ASSERT_TRUE(atomic_write(target, "new content", form)) << form_name(form);
    EXPECT_EQ(ws.read("f.txt"), "new content");
    EXPECT_EQ(mode_of(target), 0640u) << form_name(form);
    EXPECT_EQ(ws.read("../victim.txt"), "untouched");
    // Only the file, the planted link and nothing left over.
    EXPECT_EQ(entries_of(ws.root()), (std::vector<std::string>{"f.txt", "f.txt.mirvak-tmp"})) << form_name(form);
  }
}

TEST(AtomicWrite, ANewFileGetsTheDefaultMode) {
  const mode_t mask = ::umask(022);
  for (const TempForm form : kForms) {
    Workspace ws;
    const std::string target = ws.canonical() + "/new.txt";
    ASSERT_TRUE(atomic_write(target, "", form)) << form_name(form);
    EXPECT_EQ(ws.read("new.txt"), "");
    EXPECT_EQ(mode_of(target), 0644u) << form_name(form);
    EXPECT_EQ(entries_of(ws.root()), std::vector<std::string>{"new.txt"}) << form_name(form);
  }
  ::umask(mask);
}

TEST(AtomicWrite, FailureNamesTheTemporaryAndLeavesNothing) {
  for (const TempForm form : kForms) {
    Workspace ws;
    auto got = atomic_write(ws.canonical() + "/no-such-folder/f.txt", "x", form);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("write tmp \"" + ws.canonical() + "/no-such-folder/f.txt."))
        << got.error().message();
    EXPECT_TRUE(got.error().message().ends_with(".mirvak-tmp\": No such file or directory")) << got.error().message();

    // A folder in place of the file: the rename fails and the temporary goes.
    fs::create_directories(ws.at("dir/inner"));
    got = atomic_write(ws.canonical() + "/dir", "x", form);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with("rename \"" + ws.canonical() + "/dir.")) << got.error().message();
    EXPECT_EQ(entries_of(ws.root()), std::vector<std::string>{"dir"}) << form_name(form);
  }
}

// The writer dies of SIGXFSZ in the middle of writing the temporary (its file size limit is lower than
// the content): the unnamed form leaves nothing in the folder, the named form leaves its temporary.
TEST(AtomicWrite, AWriterKilledWhileWritingLeavesNoNamedTemporary) {
  for (const TempForm form : kForms) {
    Workspace ws;
    ws.write("f.txt", "old");
    const std::string target = ws.canonical() + "/f.txt";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit no_core{0, 0};
      const rlimit small{4096, 4096};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::setrlimit(RLIMIT_FSIZE, &small);
      ::signal(SIGXFSZ, SIG_DFL);
      (void)atomic_write(target, std::string(1 << 20, 'x'), form);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << form_name(form);
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    EXPECT_EQ(ws.read("f.txt"), "old");
    EXPECT_EQ(temporaries_in(ws.root()), form == TempForm::named ? 1u : 0u) << form_name(form);
  }
}

}  // namespace
}  // namespace mirvak::kernel::tools
