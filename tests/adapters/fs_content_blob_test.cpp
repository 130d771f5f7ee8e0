// The content-blob store on real files.
#include "adapters/fs_content_blob.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/util/sha256.hpp"
#include "support/file_size_limit.hpp"
#include "temp_dir.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
using kernel::ports::ContentBlobError;
using Kind = ContentBlobError::Kind;
using testing::TempDir;

// The bounds the stores here are opened with: 64 * 1024 * 1024 bytes for a blob and 64 * 1024 for
// one range. The expected error texts further down spell out these numbers and the ones just past
// them, so both must change together.
constexpr std::uint64_t kMiB64 = 67'108'864;
constexpr std::uint64_t kKiB64 = 65'536;

// Taken with lstat, so a link put in the file's place would show its own inode and not its
// target's.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Each call opens the same root below `dir` anew, so a test can call it again to run what opening
// does to a store that already has blobs.
FsContentBlobStore open_store(const TempDir& dir) {
  auto store = FsContentBlobStore::open(dir.path() / "content-blobs", kMiB64, kKiB64);
  EXPECT_TRUE(store) << store.error().to_string();
  return std::move(*store);
}

TEST(FsContentBlobStore, BoundsMustNestAtOpen) {
  TempDir dir;
  // One pair for each side of the rule: a range of 0 breaks 0 < range, and 11 over a blob of 10
  // breaks range <= blob.
  for (auto [blob, range] : {std::pair<std::uint64_t, std::uint64_t>{10, 0}, {10, 11}}) {
    auto store = FsContentBlobStore::open(dir.path(), blob, range);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().to_string(), "blob range is invalid: blob and range bounds must satisfy 0 < range <= blob");
  }
}

TEST(FsContentBlobStore, PutIsPrivateAndWrittenOnce) {
  TempDir dir;
  auto store = open_store(dir);
  EXPECT_EQ(mode_of(store.root()), 0700u);
  auto first = store.put("hello", "text/plain");
  ASSERT_TRUE(first) << first.error().to_string();
  // The identity is the digest of the content alone, without the media type; the conflict at the
  // end of this test rests on that.
  EXPECT_EQ(first->sha256, kernel::util::sha256_hex("hello"));
  EXPECT_EQ(first->bytes, 5u);
  const fs::path blob = store.root() / first->sha256;
  EXPECT_EQ(mode_of(blob), 0700u);
  EXPECT_EQ(mode_of(blob / "content"), 0600u);
  // Compared as exact text, so the order of the fields and the lack of spaces are part of what is
  // checked.
  EXPECT_EQ(read_text(blob / "metadata.json"),
            "{\"sha256\":\"" + first->sha256 + "\",\"bytes\":5,\"media_type\":\"text/plain\"}");

  // Age the stored file first: a rewrite in place would move its time, a replacement its inode.
  const auto aged = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(blob / "content", aged);
  fs::last_write_time(blob / "metadata.json", aged);
  const auto content_inode = inode_of(blob / "content");
  const auto metadata_inode = inode_of(blob / "metadata.json");
  auto second = store.put("hello", "text/plain");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(fs::last_write_time(blob / "content"), aged);
  EXPECT_EQ(fs::last_write_time(blob / "metadata.json"), aged);
  EXPECT_EQ(inode_of(blob / "content"), content_inode);
  EXPECT_EQ(inode_of(blob / "metadata.json"), metadata_inode);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store.root())) ++entries;
  EXPECT_EQ(entries, 1u);  // no pending folder left behind

  // The same bytes lead to the same folder, but its metadata names another media type. The put is
  // refused, as a blob has one media type and the stored one is not overwritten.
  auto conflict = store.put("hello", "text/html");
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().to_string(),
            "blob integrity failure: blob metadata conflict: " + (blob / "metadata.json").string());
}

TEST(FsContentBlobStore, PutRefusals) {
  TempDir dir;
  auto store = open_store(dir);
  // One byte past the bound, 67,108,865, so a comparison that is off by one would let it through.
  std::string too_big(kMiB64 + 1, 'x');
  auto big = store.put(too_big, "application/octet-stream");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().to_string(), "blob exceeds bound: 67108865 > 67108864 bytes");
  // An empty media type and one of 256 characters are both refused, as an invalid identity and not
  // as a blob past its bound.
  for (const std::string& media : {std::string(), std::string(256, 'm')}) {
    auto bad = store.put("x", media);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), Kind::InvalidIdentity);
  }
}

// Each damage is refused on every read with its own text, the file named after it. The cheap check,
// which does not read the content, misses only a changed byte.
TEST(FsContentBlobStore, TamperedBlobsAreRefused) {
  // `damage` spoils a stored blob in place and `text` gives the message expected after the common
  // "blob integrity failure: ". `inspect_sees_it` is false only where the length and the metadata
  // still agree and nothing but hashing the content can tell.
  struct Case {
    std::string name;
    std::function<void(const fs::path& blob)> damage;
    std::function<std::string(const fs::path& blob)> text;
    bool inspect_sees_it = true;
  };
  // Builds metadata that decodes well, so that a case using it is refused for the digest or length
  // it names and not for its form.
  const auto metadata_of = [](const std::string& sha256, std::uint64_t bytes) {
    return "{\"sha256\":\"" + sha256 + "\",\"bytes\":" + std::to_string(bytes) + ",\"media_type\":\"text/plain\"}";
  };
  // The stored content is "abcdef", 6 bytes. "abcdeF" keeps that length and so fails by digest,
  // while "abcdefg" has 7 bytes against the recorded 6 and fails by length.
  const std::vector<Case> cases = {
      {"one byte flipped", [](const fs::path& blob) { write_text(blob / "content", "abcdeF"); },
       [](const fs::path& blob) { return "blob digest mismatch: " + (blob / "content").string(); }, false},
      {"one byte appended", [](const fs::path& blob) { write_text(blob / "content", "abcdefg"); },
       [](const fs::path& blob) { return "blob length mismatch: " + (blob / "content").string(); }},
      {"a 4,097-byte metadata file", [](const fs::path& blob) { write_text(blob / "metadata.json", std::string(4097, ' ')); },
       [](const fs::path& blob) { return "blob metadata exceeds bound: " + (blob / "metadata.json").string(); }},
      {"metadata of junk", [](const fs::path& blob) { write_text(blob / "metadata.json", "junk"); },
       [](const fs::path& blob) { return "decode blob metadata " + (blob / "metadata.json").string() + ": "; }},
      {"metadata naming another blob",
       [&](const fs::path& blob) { write_text(blob / "metadata.json", metadata_of(std::string(64, 'a'), 6)); },
       [](const fs::path& blob) { return "blob metadata identity mismatch: " + (blob / "metadata.json").string(); }},
      {"metadata past the largest blob",
       [&](const fs::path& blob) {
         // The digest is the blob's own, taken from its folder's name, so only the length of
         // 67,108,865 is wrong. The refusal names the metadata and not the content's length.
         write_text(blob / "metadata.json", metadata_of(blob.filename().string(), kMiB64 + 1));
       },
       [](const fs::path& blob) { return "blob metadata identity mismatch: " + (blob / "metadata.json").string(); }},
      // Opened without waiting for a writer, so neither holds a read up.
      {"a FIFO in place of the content",
       [](const fs::path& blob) {
         // mkfifo fails with EEXIST on a name that is taken, so the file has to go first.
         fs::remove(blob / "content");
         ASSERT_EQ(::mkfifo((blob / "content").c_str(), 0600), 0);
       },
       [](const fs::path& blob) { return (blob / "content").string() + " is not a regular file"; }},
      {"a FIFO in place of the metadata",
       [](const fs::path& blob) {
         fs::remove(blob / "metadata.json");
         ASSERT_EQ(::mkfifo((blob / "metadata.json").c_str(), 0600), 0);
       },
       [](const fs::path& blob) { return (blob / "metadata.json").string() + " is not a regular file"; }},
      {"a link in place of the folder",
       [](const fs::path& blob) {
         // The folder is moved whole and the link leads to it, so content and metadata would still
         // pass every check. Only the link itself can be the cause of the refusal.
         fs::rename(blob, blob.string() + ".moved");
         fs::create_directory_symlink(blob.string() + ".moved", blob);
       },
       [](const fs::path& blob) { return "blob directory is not a real directory: " + blob.string(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, as the damage is not undone and would otherwise be there for the
    // next one.
    TempDir dir;
    auto store = open_store(dir);
    auto ref = store.put("abcdef", "text/plain");
    ASSERT_TRUE(ref);
    const fs::path blob = store.root() / ref->sha256;
    c.damage(blob);
    const std::string text = "blob integrity failure: " + c.text(blob);
    auto stat = store.stat(ref->sha256);
    ASSERT_FALSE(stat);
    // Only the start is compared, because the case of junk metadata ends in the decoder's own
    // words. The later calls are then held to this whole error.
    EXPECT_TRUE(stat.error().to_string().starts_with(text)) << stat.error().to_string();
    auto range = store.read_range(ref->sha256, 0, 1);
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error(), stat.error());
    // Putting the right bytes again does not mend a damaged blob: the put checks what is stored
    // and fails with the same error as a read.
    auto again = store.put("abcdef", "text/plain");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), stat.error());
    // Called on the class with the root and the bound, without an open store. For the flipped byte
    // it still answers with the full reference, as the content is not read.
    const auto inspected = FsContentBlobStore::inspect(store.root(), ref->sha256, kMiB64);
    if (c.inspect_sees_it) {
      ASSERT_FALSE(inspected);
      EXPECT_EQ(inspected.error(), stat.error());
    } else {
      EXPECT_EQ(inspected, *ref);
    }
  }
}

// A blob read in many parts: every part is hashed, so a byte changed far past the first is found.
TEST(FsContentBlobStore, ALargeBlobIsCheckedWhole) {
  TempDir dir;
  auto store = open_store(dir);
  // 300,000 bytes, with the change at offset 250,000 and the length kept, so a check that hashed
  // only a first part or compared lengths would miss it.
  std::string bytes(300'000, 'q');
  auto ref = store.put(bytes, "text/plain");
  ASSERT_TRUE(ref) << ref.error().to_string();
  auto stat = store.stat(ref->sha256);
  ASSERT_TRUE(stat) << stat.error().to_string();
  EXPECT_EQ(*stat, *ref);

  bytes[250'000] = 'Q';
  const fs::path content = store.root() / ref->sha256 / "content";
  write_text(content, bytes);
  auto changed = store.stat(ref->sha256);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().to_string(), "blob integrity failure: blob digest mismatch: " + content.string());
}

// Whether the first page of the file is in the page cache.
bool first_page_in_memory(const fs::path& file) {
  // Every failure answers false, the same as a page that is not in memory.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The page is mapped but never touched, since reading it would bring it in and spoil the answer.
  // The mapping outlives the closed descriptor.
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return false;
  unsigned char in = 0;
  // mincore fills one byte for each page, and its lowest bit says whether the page is resident.
  // One page is asked about, so one byte is enough.
  const bool cached = ::mincore(map, 4096, &in) == 0 && (in & 1) != 0;
  ::munmap(map, 4096);
  return cached;
}

// A folder on a file system that keeps its files on a disk: the test program's own, in the build, as
// the system's temporary folder may be a tmpfs that keeps every page in memory.
fs::path folder_on_a_disk() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// A failed statfs counts as "not in memory": the test then goes on, and its later look at the page
// cache can still skip it.
bool kept_in_memory(const fs::path& folder) {
  struct statfs fs_info {};
  return ::statfs(folder.c_str(), &fs_info) == 0 &&
         (fs_info.f_type == TMPFS_MAGIC || fs_info.f_type == RAMFS_MAGIC);
}

// A check of a blob whose content is out of memory counts it for the thread, which tells the read-back
// of a resumed session that the disk must be kept busy; a blob in memory counts nothing.
TEST(FsContentBlobStore, ACheckCountsAContentFoundOutOfMemory) {
  const fs::path parent = folder_on_a_disk();
  if (kept_in_memory(parent)) GTEST_SKIP() << "the build folder keeps its files in memory";
  TempDir dir(parent);
  auto store = open_store(dir);
  auto ref = store.put(std::string(200'000, 'm'), "text/plain");
  ASSERT_TRUE(ref) << ref.error().to_string();
  const fs::path content = store.root() / ref->sha256 / "content";
  // This first check reads the whole content and so leaves it in memory. The count is taken only
  // afterwards, and the second check must not move it.
  ASSERT_TRUE(store.stat(ref->sha256));
  const auto warm = store.thread_disk_reads();
  ASSERT_TRUE(store.stat(ref->sha256));
  EXPECT_EQ(store.thread_disk_reads(), warm) << "a content in memory";

  {
    // The order matters: POSIX_FADV_DONTNEED does not drop pages that are still to be written, so
    // fdatasync writes them first. A length of 0 means up to the end of the file.
    const int fd = ::open(content.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  // The advice is only a request to the kernel, so whether the page went is looked up before
  // anything is expected of the count.
  if (first_page_in_memory(content)) GTEST_SKIP() << "this file system keeps the content in memory";
  {
    // A file system that cannot read without waiting leaves the count to the system's own: asked of a
    // file of its own, as the asking may bring the file in.
    const fs::path probe = dir.path() / "probe";
    write_text(probe, std::string(8192, 'p'));
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    char byte = 0;
    iovec part{&byte, 1};
    // EAGAIN means the flag is supported but the data would have to be waited for, which is what
    // the test needs, and a read that succeeds is fine too. Any other error means that this file
    // system does not take RWF_NOWAIT.
    const bool refused = ::preadv2(fd, &part, 1, 0, RWF_NOWAIT) < 0 && errno != EAGAIN;
    ::close(fd);
    if (refused) GTEST_SKIP() << "this file system refuses a read that does not wait";
  }
  auto stat = store.stat(ref->sha256);
  ASSERT_TRUE(stat) << stat.error().to_string();
  EXPECT_EQ(*stat, *ref);
  // Exactly one more, though 200,000 bytes span 49 pages of 4,096: the rise is for the check that
  // found its content out of memory, not for each page.
  EXPECT_EQ(store.thread_disk_reads().blocks, warm.blocks + 1);
  // Another thread's checks are its own.
  std::thread([&] { EXPECT_EQ(store.thread_disk_reads().blocks, 0u); }).join();
}

TEST(FsContentBlobStore, IdentitiesAndMissingBlobs) {
  TempDir dir;
  auto store = open_store(dir);
  // The first id has the right length but capital letters, the second the right letters but 63 of
  // them, so each breaks one rule alone.
  const std::string upper(64, 'A');
  const std::string short_id(63, 'a');
  for (const auto& id : {upper, short_id}) {
    auto r = store.stat(id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ContentBlobError::invalid_identity(id));
  }
  // Well formed but never stored, so the error is Missing and not an invalid identity.
  auto missing = store.stat(std::string(64, 'a'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Missing);
}

TEST(FsContentBlobStore, Ranges) {
  TempDir dir;
  auto store = open_store(dir);
  auto ref = store.put("0123456789", "text/plain");
  ASSERT_TRUE(ref);

  // The last byte of ten: offset 9 plus length 1 ends exactly at the blob's length.
  auto last = store.read_range(ref->sha256, 9, 1);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->bytes, "9");
  EXPECT_EQ(last->offset, 9u);
  // The digest of a range covers the returned bytes, not the whole blob.
  EXPECT_EQ(last->sha256, kernel::util::sha256_hex("9"));
  // An offset equal to the length is allowed when nothing is asked for, as 10 + 0 does not pass
  // 10.
  auto empty = store.read_range(ref->sha256, 10, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes, "");

  // The blob has only 10 bytes, yet the error speaks of the range bound: that bound is reported
  // before the blob's length.
  auto oversized = store.read_range(ref->sha256, 0, kKiB64 + 1);
  ASSERT_FALSE(oversized);
  EXPECT_EQ(oversized.error().to_string(), "blob exceeds bound: range 65537 > 65536 bytes");
  // The sum would wrap: 2^64 - 2 plus 5 gives 3, which lies within the 10 bytes, so a plain
  // comparison of the end would accept it.
  auto overflow = store.read_range(ref->sha256, std::numeric_limits<std::uint64_t>::max() - 1, 5);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().to_string(), "blob range is invalid: range overflow");
  // 8 + 3 is 11, one past the blob's end. The range is refused and not cut short to the two bytes
  // that are there.
  auto past = store.read_range(ref->sha256, 8, 3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().to_string(), "blob range is invalid: range exceeds blob length");
}

TEST(FsContentBlobStore, ConcurrentPutsOfTheSameContentAgree) {
  TempDir dir;
  auto store = open_store(dir);
  const std::string bytes(100'000, 'z');
  // One slot for each thread, sized before they start, so the threads write to separate elements
  // and need no lock.
  std::vector<std::expected<kernel::ports::ContentBlobRef, ContentBlobError>> results(8);
  {
    // Each jthread joins when the vector goes at the end of this block, so all the puts are over
    // before the results are read.
    std::vector<std::jthread> threads;
    for (auto& r : results) threads.emplace_back([&] { r = store.put(bytes, "text/plain"); });
  }
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, *results[0]);
  }
  // One entry means that the puts which came second left no folder of their own behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(store.root())) ++entries;
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(store.stat(results[0]->sha256));
}

TEST(FsContentBlobStore, LinkInPlaceOfContentIsRefused) {
  TempDir dir;
  auto store = open_store(dir);
  auto ref = store.put("data", "text/plain");
  ASSERT_TRUE(ref);
  const fs::path content = store.root() / ref->sha256 / "content";
  // The same bytes as the blob's, so length and digest would match if the link were followed: the
  // refusal can only come from the link.
  write_text(dir.path() / "elsewhere", "data");
  fs::remove(content);
  fs::create_symlink(dir.path() / "elsewhere", content);
  auto r = store.stat(ref->sha256);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Integrity);
  EXPECT_TRUE(r.error().message().ends_with("is not a regular file"));
}

// A put killed while it wrote its blob leaves its pending folder; the next open removes it, unless a put
// runs meanwhile (its shared lock on the root), when everything is left for a later open.
TEST(FsContentBlobStore, AnOpenRemovesThePendingFoldersOfDeadPuts) {
  TempDir dir;
  const fs::path root = dir.path() / "content-blobs";
  // A whole blob stored beforehand, to show at the end that the cleaning takes pending folders and
  // leaves finished ones.
  auto kept = open_store(dir).put("kept", "text/plain");
  ASSERT_TRUE(kept) << kept.error().to_string();
  // A put of 1,048,576 bytes under a file size limit of 4,096 cannot finish its content, so it
  // dies before the blob gets its final name.
  ASSERT_TRUE(test_support::dies_at_file_size_limit(4096, [&] {
    auto store = FsContentBlobStore::open(root, kMiB64, kKiB64);
    if (store) (void)store->put(std::string(1 << 20, 'x'), "text/plain");
  }));
  // Lists the folder at each call, so every use below sees the state of that moment.
  const auto pending = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root)) {
      if (e.path().filename().string().starts_with(".pending-")) names.push_back(e.path().filename().string());
    }
    return names;
  };
  ASSERT_EQ(pending().size(), 1u);

  {
    // A put of another process, between its lock and its rename.
    const int running = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(running, 0);
    // A flock belongs to the open file description, not to the process. This separate open
    // therefore stands in the way of the store's own lock just as another process would, and
    // closing it lets go of the lock.
    ASSERT_EQ(::flock(running, LOCK_SH), 0);
    // Called only for what opening does; the store it returns is dropped.
    open_store(dir);
    EXPECT_EQ(pending().size(), 1u) << "nothing goes while a put runs";
    ::close(running);
  }
  auto store = open_store(dir);
  EXPECT_TRUE(pending().empty());
  EXPECT_TRUE(store.stat(kept->sha256)) << "whole blobs stay";
  auto again = store.put("after", "text/plain");
  EXPECT_TRUE(again) << again.error().to_string();

  // A root that is not there is left alone: the cleaning neither fails nor makes the folder.
  FsContentBlobStore::remove_abandoned_pending(dir.path() / "absent");
  EXPECT_FALSE(fs::exists(dir.path() / "absent"));
}

}  // namespace
}  // namespace mirvak::adapters
