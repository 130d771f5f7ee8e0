// Atomic replacement of workspace files, in both temporary forms, against real folders.
#include "kernel/tools/atomic_write.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/file_size_limit.hpp"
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
    ASSERT_TRUE(test_support::dies_at_file_size_limit(
        4096, [&] { (void)atomic_write(target, std::string(1 << 20, 'x'), form); }))
        << form_name(form);
    EXPECT_EQ(ws.read("f.txt"), "old");
    EXPECT_EQ(temporaries_in(ws.root()), form == TempForm::named ? 1u : 0u) << form_name(form);
  }
}

// What a writer killed before its rename left goes; a temporary a live writer holds stays, and so does
// every name that is not exactly a temporary of the target, whatever it is.
TEST(AtomicWrite, OnlyTemporariesOfTheTargetThatNoWriterHoldsAreRemoved) {
  for (const TempForm form : kForms) {
    SCOPED_TRACE(form_name(form));
    Workspace ws;
    ws.write("f.txt", "old");
    ws.write("../victim.txt", "untouched");
    const std::string target = ws.canonical() + "/f.txt";
    // A writer killed while it wrote its temporary (a file-size limit below the content).
    ASSERT_TRUE(test_support::dies_at_file_size_limit(
        4096, [&] { (void)atomic_write(target, std::string(1 << 20, 'x'), TempForm::named); }));
    ASSERT_EQ(temporaries_in(ws.root()), 1u);

    const std::vector<std::string> kept = {
        "f.txt.fedcba9876543210.mirvak-tmp",   // held by a live writer, below
        "f.txt.mirvak-tmp",                    // no noise
        "f.txt.0123456789ABCDEF.mirvak-tmp",   // not the noise's digits
        "f.txt.0123456789abcdef0.mirvak-tmp",  // too long a noise
        "g.txt.0123456789abcdef.mirvak-tmp",   // another target's
        "f.txt.0123456789abcdef.mirvak-tmp~",  // not a temporary's end
    };
    for (const auto& name : kept) ws.write(name, "someone's");
    fs::create_directory(ws.at("f.txt.1111111111111111.mirvak-tmp"));
    fs::create_symlink(ws.base() / "victim.txt", ws.at("f.txt.2222222222222222.mirvak-tmp"));
    const int live = ::open(ws.at(kept[0]).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(live, 0);
    ASSERT_EQ(::flock(live, LOCK_EX), 0);
    // This process's own write beside them keeps its lock only until its rename is done.
    util::Fd written;
    const util::Fd folder(::open(ws.root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(atomic_write_at(folder.get(), "f.txt", target, "new", form, &written));
    const util::Fd again(::open(target.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::flock(again.get(), LOCK_EX | LOCK_NB), 0) << "the target is left unlocked";

    remove_abandoned_temporaries(folder.get(), "f.txt");
    std::vector<std::string> expected = kept;
    expected.push_back("f.txt");
    expected.push_back("f.txt.1111111111111111.mirvak-tmp");
    expected.push_back("f.txt.2222222222222222.mirvak-tmp");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries_of(ws.root()), expected);
    EXPECT_EQ(ws.read("f.txt"), "new");
    EXPECT_EQ(ws.read("../victim.txt"), "untouched");

    // Once its writer is gone, the held one goes too.
    ::close(live);
    remove_abandoned_temporaries(folder.get(), "f.txt");
    EXPECT_FALSE(fs::exists(ws.at(kept[0])));
  }
}

}  // namespace
}  // namespace mirvak::kernel::tools
