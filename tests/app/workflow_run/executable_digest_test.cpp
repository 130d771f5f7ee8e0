// The program's digest kept between runs: taken from its record only while the file is as it was read,
// and only from a record this user alone can have written.
#include "app/workflow_run/executable_digest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/util/sha256.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::workflow_run {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

const std::string kOtherProgramDigest = kernel::util::sha256_hex("another program");

class ExecutableDigest : public ::testing::Test {
 public:
  TempDir dir;
  fs::path program = dir.write("bin/program", "the program, first build\n", 0755);
  fs::path records = dir.path() / "run" / "mirvak-digests";

  void SetUp() override { fs::create_directories(records.parent_path()); }

  /// Waits until the program's times are far enough behind the clock for a record to be kept.
  void settled() const {
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    while (std::chrono::system_clock::now() < changed + std::chrono::milliseconds(60)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  [[nodiscard]] std::string digest() const {
    auto found = file_sha256_kept(program, records);
    EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message());
    return found ? *found : std::string();
  }
  [[nodiscard]] std::string actual() const { return kernel::util::sha256_hex(read(program)); }
  static std::string read(const fs::path& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      char block[4096];
      for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) text.append(block, n);
      std::fclose(f);
    }
    return text;
  }
  /// The one record kept; empty when there is none or more.
  [[nodiscard]] fs::path only_record() const {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(records, ec)) found.push_back(e.path());
    return found.size() == 1 ? found.front() : fs::path();
  }
  /// The record rewritten to name another digest, as a record of another file would.
  void record_says_other(const fs::path& record) const {
    fs::remove(record);
    dir.write(fs::relative(record, dir.path()).string(), kOtherProgramDigest, 0600);
  }
};

// The first reading is kept, and the next one takes it (the record is what is read: one that names
// another digest is believed while the file stands as it was).
TEST_F(ExecutableDigest, AReadingIsKeptForTheFileAsItStands) {
  settled();
  EXPECT_EQ(digest(), actual());
  const fs::path record = only_record();
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(fs::status(records).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(record).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
  record_says_other(record);
  EXPECT_EQ(digest(), kOtherProgramDigest);
}

// Whatever changes the file, even with its size and modification time put back, and whatever the
// record's owner or form, the file is read again.
TEST_F(ExecutableDigest, AChangedFileOrARecordNotTheUsersAloneIsReadAgain) {
  const struct {
    const char* name;
    std::function<void(ExecutableDigest&, const fs::path& record)> change;
  } cases[] = {
      {"written in place, same size and time",
       [](ExecutableDigest& t, const fs::path&) {
         struct stat before {};
         ASSERT_EQ(::stat(t.program.c_str(), &before), 0);
         t.dir.write("bin/program", "the program, other build\n", 0755);
         const timespec times[2] = {before.st_atim, before.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, t.program.c_str(), times, 0), 0);
       }},
      {"replaced by another file",
       [](ExecutableDigest& t, const fs::path&) {
         t.dir.write("bin/program.new", "the program, third build\n", 0755);
         fs::rename(t.program.string() + ".new", t.program);
       }},
      {"record open to the group",
       [](ExecutableDigest&, const fs::path& record) {
         fs::permissions(record, fs::perms::group_write, fs::perm_options::add);
       }},
      {"records folder open to others",
       [](ExecutableDigest& t, const fs::path&) {
         fs::permissions(t.records, fs::perms::others_write | fs::perms::others_exec, fs::perm_options::add);
       }},
      {"record with a second name",
       [](ExecutableDigest& t, const fs::path& record) { fs::create_hard_link(record, t.records / "second"); }},
      {"record a link to a record of this file",
       [](ExecutableDigest& t, const fs::path& record) {
         t.dir.write("elsewhere", kOtherProgramDigest, 0600);
         fs::remove(record);
         fs::create_symlink(t.dir.path() / "elsewhere", record);
       }},
      {"record no digest",
       [](ExecutableDigest& t, const fs::path& record) {
         fs::remove(record);
         t.dir.write(fs::relative(record, t.dir.path()).string(), std::string(64, 'Z'), 0600);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(records);
    program = dir.write("bin/program", "the program, first build\n", 0755);
    settled();
    ASSERT_EQ(digest(), actual());
    const fs::path record = only_record();
    ASSERT_FALSE(record.empty());
    record_says_other(record);
    c.change(*this, record);
    EXPECT_EQ(digest(), actual());
  }
  if (::geteuid() != 0) return;
  // A record another user owns, however private.
  fs::remove_all(records);
  ASSERT_EQ(digest(), actual());
  const fs::path record = only_record();
  ASSERT_FALSE(record.empty());
  record_says_other(record);
  ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
  EXPECT_EQ(digest(), actual());
}

// A file changed a moment ago could change again with the same times: its reading is not kept.
TEST_F(ExecutableDigest, AFileJustChangedIsNotKept) {
  // Told only by a reading that ended within the moment: a slower one is tried again.
  bool told = false;
  for (int attempt = 0; attempt < 20 && !told; ++attempt) {
    fs::remove_all(records);
    program = dir.write("bin/program", "the program, build " + std::to_string(attempt) + "\n", 0755);
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0);
    EXPECT_EQ(digest(), actual());
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto ns = [](const timespec& at) { return std::int64_t{at.tv_sec} * 1'000'000'000 + at.tv_nsec; };
    if (ns(now) - ns(st.st_ctim) >= 40'000'000) continue;
    told = true;
    EXPECT_TRUE(only_record().empty());
  }
  EXPECT_TRUE(told) << "no reading ended within 40 ms of its file's change";
  settled();
  EXPECT_EQ(digest(), actual());
  EXPECT_FALSE(only_record().empty());
}

// Without a runtime folder nothing is kept and nothing is made; a records folder that cannot be made
// fails nothing.
TEST_F(ExecutableDigest, WithoutARuntimeFolderNothingIsKept) {
  settled();
  EXPECT_EQ(file_sha256_kept(program, std::nullopt).value_or(""), actual());
  const fs::path missing = dir.path() / "no-run" / "mirvak-digests";
  EXPECT_EQ(file_sha256_kept(program, missing).value_or(""), actual());
  EXPECT_FALSE(fs::exists(missing.parent_path()));
  dir.write("run/mirvak-digests", "a file in the folder's place", 0600);
  EXPECT_EQ(digest(), actual());
  EXPECT_FALSE(fs::is_directory(records));
}

}  // namespace
}  // namespace mirvak::app::workflow_run
