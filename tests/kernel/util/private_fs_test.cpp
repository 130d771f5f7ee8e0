// Private folders and files on a real file system.
#include "kernel/util/private_fs.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/file_size_limit.hpp"
#include "support/file_state.hpp"

namespace mirvak::kernel::util {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test, so every test gets its own empty folder and
// entries() lists just what that test put there.
class PrivateFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mirvak-private-fs-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why it gets a writable buffer and why root_
    // is taken from tmpl only after the call succeeded.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // The error_code overloads report failure through ec instead of throwing, so a cleanup problem
    // cannot end the test program.
    std::error_code ec;
    // Removing entries needs write and search rights on the folder itself, so the owner's rights
    // are added back before remove_all.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  static unsigned mode_of(const fs::path& p) {
    // symlink_status looks at the link itself, so a dangling link still counts as existing here.
    // The check is not fatal: the mode lookup below runs even when it fails.
    EXPECT_TRUE(fs::exists(fs::symlink_status(p))) << p;
    return test_support::mode_of(p);
  }
  // A path that cannot be opened gives the same empty string as an empty file.
  static std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  static void put(const fs::path& p, std::string_view text, mode_t mode) {
    { std::ofstream(p, std::ios::binary) << text; }
    // The mode is set after creation because a new file's mode is cut by the process mask, while
    // an explicit change is not. The inner block above has closed the stream by then, so the text
    // is already on disk under the name.
    fs::permissions(p, static_cast<fs::perms>(mode));
  }
  // Every entry of the folder, to prove no temporary file was left behind.
  std::vector<std::string> entries() const {
    // Directory iteration has no defined order, so the names are sorted to compare with a fixed
    // list. Hidden names are included, which matters because the temporary files start with a dot.
    // Subfolders are listed but not entered.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
};

// Restores the file-creation mask at the end of a test.
class UmaskGuard {
 public:
  // umask returns the mask it replaces, and that is the value kept for the destructor. The mask
  // belongs to the whole process, so without the restore it would change the modes of files made
  // by later tests.
  explicit UmaskGuard(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(PrivateFsTest, NewFolderIsOwnerOnlyWhateverTheMask) {
  // Mask 0 strips nothing and mask 0777 strips even the owner's bits, so 0700 in both cases cannot
  // come from a plain mkdir with a fixed mode. The mask is also part of the folder name, in
  // decimal (022 gives m18), so each round starts with three missing levels to create.
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{0777}}) {
    UmaskGuard guard(mask);
    fs::path dir = root_ / ("m" + std::to_string(mask)) / "a" / "session";
    ASSERT_TRUE(create_private_dir(dir).has_value()) << mask;
    EXPECT_EQ(mode_of(dir), 0700u) << mask;
    // Calling again on the private folder is fine.
    EXPECT_TRUE(create_private_dir(dir).has_value());
  }
}

TEST_F(PrivateFsTest, ExistingOpenFolderIsRefusedAndLeftAlone) {
  fs::path dir = root_ / "open";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // chmod is not filtered by the process mask, so the folder has exactly 0755 whatever mask the
  // test run inherited.
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  auto r = create_private_dir(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, PrivateFsStep::GroupWorldAccessible);
  EXPECT_EQ(r.error().to_string(), "create " + dir.string() + ": group/world accessible");
  // The refusal must not tighten the mode either: a folder that others could already enter is
  // reported, not repaired.
  EXPECT_EQ(mode_of(dir), 0755u);

  ASSERT_EQ(::chmod(dir.c_str(), 0701), 0);  // a lone other bit is enough
  EXPECT_EQ(create_private_dir(dir).error().step, PrivateFsStep::GroupWorldAccessible);
}

TEST_F(PrivateFsTest, FolderThatIsALinkOrAFileIsRefused) {
  fs::path real = root_ / "real";
  ASSERT_TRUE(create_private_dir(real).has_value());
  fs::path link = root_ / "link";
  fs::create_directory_symlink(real, link);
  // The link leads to a folder that create_private_dir has just made, so the refusal can only come
  // from the link itself. The last path component therefore has to be inspected without following
  // it.
  auto r = create_private_dir(link);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, PrivateFsStep::NotDirectory);
  EXPECT_EQ(r.error().to_string(), "create " + link.string() + ": not a real directory");

  fs::path file = root_ / "file";
  put(file, "x", 0600);
  EXPECT_EQ(create_private_dir(file).error().step, PrivateFsStep::NotDirectory);
}

TEST_F(PrivateFsTest, FolderUnderAFileCannotBeInspected) {
  fs::path file = root_ / "file";
  put(file, "x", 0600);
  // Looking up a name below a regular file fails with ENOTDIR, not ENOENT. The code must not take
  // that for a folder that is merely missing and go on to create it, so the failure is reported
  // from the inspect step.
  fs::path dir = file / "sub" / "dir";
  auto r = create_private_dir(dir);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, PrivateFsStep::Inspect);
  EXPECT_EQ(r.error().code, std::errc::not_a_directory);
  // The folder appears twice in the text: first as the target of the whole operation, then as the
  // path on which the failing step ran.
  EXPECT_EQ(r.error().to_string(),
            "create " + dir.string() + ": inspect " + dir.string() + ": " + r.error().code.message());
}

TEST_F(PrivateFsTest, WriteCreatesAnOwnerOnlyFileWithNoLeftovers) {
  // With an empty mask nothing is stripped for free, so the 0600 below has to come from the writer
  // itself.
  UmaskGuard guard(0);
  fs::path target = root_ / "model";
  ASSERT_TRUE(write_private_file_atomic(target, "qwen-coder").has_value());
  EXPECT_EQ(slurp(target), "qwen-coder");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(entries(), std::vector<std::string>{"model"});
}

TEST_F(PrivateFsTest, WriteKeepsExactBytes) {
  fs::path target = root_ / "bin";
  // The explicit length keeps the zero byte: the five bytes are a, NUL, b, 0xff and a newline.
  // Built from the literal alone, the string would end after the a.
  std::string bytes("a\0b\xff\n", 5);
  bytes += std::string(200'000, 'z');
  ASSERT_TRUE(write_private_file_atomic(target, bytes).has_value());
  EXPECT_EQ(slurp(target), bytes);
  // Writing nothing is still a write: the 200005 bytes from before must be gone, not left in
  // place.
  ASSERT_TRUE(write_private_file_atomic(target, "").has_value());
  EXPECT_EQ(slurp(target), "");
}

TEST_F(PrivateFsTest, ExistingFileIsReplacedAtomically) {
  fs::path target = root_ / "tasks.json";
  put(target, "old", 0600);
  // A reader that opened the old file keeps seeing it whole: the new content arrives as a new
  // file moved into place, never as a rewrite of the old one.
  int old_fd = ::open(target.c_str(), O_RDONLY);
  ASSERT_GE(old_fd, 0);
  struct stat before {};
  // The old file's inode number is read through the descriptor, which stays open until the new
  // file is in place. The system therefore cannot give the same number to the new file, and the
  // comparison below proves a real replacement.
  ASSERT_EQ(::fstat(old_fd, &before), 0);

  ASSERT_TRUE(write_private_file_atomic(target, "new content").has_value());

  char buf[16] = {};
  // The descriptor still reads 3 bytes, the length of the old text, and not the 11 bytes of the
  // new one.
  EXPECT_EQ(::pread(old_fd, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "old");
  ::close(old_fd);
  struct stat after {};
  ASSERT_EQ(::lstat(target.c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(slurp(target), "new content");
  EXPECT_EQ(entries(), std::vector<std::string>{"tasks.json"});
}

TEST_F(PrivateFsTest, WriteThroughASymbolicLinkIsRefused) {
  fs::path elsewhere = root_ / "elsewhere";
  put(elsewhere, "untouched", 0600);
  fs::path target = root_ / "model";
  fs::create_symlink(elsewhere, target);

  auto r = write_private_file_atomic(target, "attacker-chosen");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, PrivateFsStep::NotRegularFile);
  EXPECT_EQ(r.error().to_string(), "write " + target.string() + ": not a regular file");
  // Neither side of the link may change: the file it leads to keeps its text, and the link is not
  // replaced by a regular file.
  EXPECT_EQ(slurp(elsewhere), "untouched");
  EXPECT_TRUE(fs::is_symlink(target));
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(entries(), (std::vector<std::string>{"elsewhere", "model"}));

  // A dangling link is refused the same way and nothing is created at its target.
  fs::path dangling = root_ / "dangling";
  fs::create_symlink(root_ / "missing", dangling);
  // A check that followed the link would find no file and take the name as free, so the link
  // itself has to be examined.
  EXPECT_EQ(write_private_file_atomic(dangling, "x").error().step, PrivateFsStep::NotRegularFile);
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(PrivateFsTest, WriteRefusesOpenFilesAndFolders) {
  fs::path open_file = root_ / "open";
  put(open_file, "old", 0644);
  auto r = write_private_file_atomic(open_file, "new");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, PrivateFsStep::GroupWorldAccessible);
  EXPECT_EQ(r.error().to_string(), "write " + open_file.string() + ": group/world accessible");
  EXPECT_EQ(slurp(open_file), "old");

  fs::path dir = root_ / "dir";
  fs::create_directory(dir);
  // A folder is refused for its kind, not its mode: the kind check comes first even when the
  // folder is also open to group or others, as the system's temporary folder on the next line
  // usually is.
  EXPECT_EQ(write_private_file_atomic(dir, "x").error().step, PrivateFsStep::NotRegularFile);
  EXPECT_EQ(write_private_file_atomic(root_ / "..", "x").error().step, PrivateFsStep::NotRegularFile);
}

TEST_F(PrivateFsTest, FailedWriteRemovesTheTemporaryFileAndKeepsTheTarget) {
  fs::path target = root_ / "tasks.json";
  put(target, "previous", 0600);
  // A file-size limit makes the write itself fail part-way (EFBIG instead of a signal).
  std::expected<void, PrivateFsError> r;
  {
    // The limit is 4096 bytes and the content is 100000, so the failure comes after the temporary
    // file has been created. The result is declared outside the block so that the limit object is
    // destroyed before the checks run.
    test_support::FileSizeLimit limit(4096);
    // Without an active limit the write would simply succeed and the checks below would say
    // nothing about failure, so the test stops here.
    ASSERT_TRUE(limit.active());
    r = write_private_file_atomic(target, std::string(100'000, 'x'));
  }

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, PrivateFsStep::Write);
  EXPECT_EQ(r.error().code, std::errc::file_too_large);
  EXPECT_EQ(slurp(target), "previous");
  EXPECT_EQ(entries(), std::vector<std::string>{"tasks.json"});
}

TEST_F(PrivateFsTest, TemporaryNameIsAHiddenFreshSibling) {
  std::vector<std::string> seen;
  PrivateWriteOptions spy;
  // The callback gets only the target's file name, without its folder, and returns a bare name
  // that the writer places beside the target. Each call is recorded, so the test can also see that
  // one write asks for one name.
  spy.temp_name = [&](std::string_view name) {
    seen.push_back(".spy." + std::string(name) + ".tmp");
    return seen.back();
  };
  ASSERT_TRUE(write_private_file_atomic(root_ / "workspace", "w", spy).has_value());
  EXPECT_EQ(seen, std::vector<std::string>{".spy.workspace.tmp"});

  // A clash with an existing file fails the write and leaves that file alone.
  put(root_ / ".spy.workspace.tmp", "not ours", 0600);
  // The callback returns the same name as before, so the clash is certain. Creation has to be
  // exclusive, since opening the existing file would overwrite it.
  auto r = write_private_file_atomic(root_ / "workspace", "w2", spy);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, PrivateFsStep::CreateTemp);
  EXPECT_EQ(r.error().subject, root_ / ".spy.workspace.tmp");
  // Cleanup after a failure may only remove a temporary file that this call created, and here it
  // created none.
  EXPECT_EQ(slurp(root_ / ".spy.workspace.tmp"), "not ours");
  EXPECT_EQ(slurp(root_ / "workspace"), "w");
}

TEST_F(PrivateFsTest, DefaultTemporaryNameShape) {
  // A missing folder makes the temporary file's creation fail, and the error names it.
  fs::path target = root_ / "missing" / "marker";
  // The missing target is no error in itself, because a first write has to create it. The writer
  // does not make parent folders, so the failure first shows when the temporary file is created
  // beside the target.
  auto r = write_private_file_atomic(target, "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, PrivateFsStep::CreateTemp);
  EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(r.error().subject.parent_path(), root_ / "missing");
  std::string name = r.error().subject.filename();
  // The name is the 8 characters of ".marker.", a 36-character dashed id and the 4 characters of
  // ".tmp", 48 in all.
  ASSERT_EQ(name.size(), std::string(".marker.").size() + 36 + 4) << name;
  EXPECT_TRUE(name.starts_with(".marker."));
  EXPECT_TRUE(name.ends_with(".tmp"));
  // The id starts at offset 8, and the version digit is at index 14 of its text, so this is
  // character 22 of the name.
  EXPECT_EQ(name[8 + 14], '4');  // a random version-4 id
  EXPECT_EQ(r.error().to_string(), "write " + target.string() + ": create temporary file " +
                                       r.error().subject.string() + ": " + r.error().code.message());
  EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(PrivateFsTest, ReadPrivateFile) {
  // An absent file is a successful read with no value, so callers can tell it from an empty file
  // and from a failure. check_private_file, at the end of this test, treats the same path as an
  // error.
  EXPECT_EQ(read_private_file(root_ / "absent").value(), std::nullopt);

  fs::path file = root_ / "key";
  put(file, "0123456789", 0600);
  EXPECT_EQ(read_private_file(file).value(), "0123456789");
  // The limit is inclusive: 10 bytes pass a limit of 10 and fail a limit of 9. An oversized file
  // gives an error, not a shortened text.
  EXPECT_EQ(read_private_file(file, 10).value(), "0123456789");
  auto big = read_private_file(file, 9);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().step, PrivateFsStep::TooLarge);
  EXPECT_EQ(big.error().to_string(), "read " + file.string() + ": larger than 9 bytes");

  fs::path open_file = root_ / "open";
  put(open_file, "x", 0640);
  EXPECT_EQ(read_private_file(open_file).error().step, PrivateFsStep::GroupWorldAccessible);

  fs::path link = root_ / "link";
  fs::create_symlink(file, link);
  EXPECT_EQ(read_private_file(link).error().step, PrivateFsStep::NotRegularFile);

  fs::path fifo = root_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so the kind
  // has to be found without such a wait. Its mode is 0600, so only the kind can be the reason for
  // the refusal.
  EXPECT_EQ(read_private_file(fifo).error().step, PrivateFsStep::NotRegularFile);

  EXPECT_EQ(read_private_file(root_).error().step, PrivateFsStep::NotRegularFile);
  EXPECT_TRUE(check_private_file(file).has_value());
  EXPECT_EQ(check_private_file(root_ / "absent").error().step, PrivateFsStep::Inspect);
}

}  // namespace
}  // namespace mirvak::kernel::util
