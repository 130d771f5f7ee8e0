// The companion identity store on a real folder: key ids, private modes, links, fingerprints.
#include "app/companion/transport/identity_store.hpp"

#include <gtest/gtest.h>

#include <array>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/util/sha256.hpp"
#include "support/file_state.hpp"
#include "support/temp_dir.hpp"
#include "support/value_of.hpp"

namespace mirvak::app::companion::transport {
namespace {

using test_support::value_of;

using test_support::file_text;
using test_support::mode_of;
using test_support::TempDir;

// Exercises the store from key id to file: an id is vetted first, then becomes "<id>.key" in the
// store's folder, which the first successful store creates. The tests then cover what load and
// store refuse on disk, from missing and empty files to links and folders open to others. The last
// ones cover create_or_rotate, which saves a fresh secret as hex text but fingerprints the bytes
// behind that text.
TEST(CompanionIdentityStore, KeyIdsOutsideTheAllowedSetAreRefusedBeforeAnyFileAccess) {
  TempDir dir;
  FileCompanionIdentityStore store(dir.path() / "secrets" / "companion");
  // The id becomes part of a file name, so separators and dots must not get through: "../escape"
  // would otherwise name a file outside the folder. The last entry shows that letters beyond ASCII
  // are refused too.
  for (const char* bad : {"", "../escape", "a/b", "a.b", "with space", "tab\t", "é"}) {
    SCOPED_TRACE(bad);
    auto loaded = store.load(bad);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "invalid companion key id");
    auto stored = store.store(bad, Secret("x"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "invalid companion key id");
  }
  // Upper and lower case letters, digits, hyphens and underscores are all accepted, here in one
  // id.
  EXPECT_TRUE(store.key_file_path("desktop-token-Host_1"));
}

TEST(CompanionIdentityStore, StoresPrivateFilesAndReturnsTextUntrimmed) {
  TempDir dir;
  const auto folder = dir.path() / "home" / "secrets" / "companion";
  FileCompanionIdentityStore store(folder);
  EXPECT_FALSE(std::filesystem::exists(folder)) << "opening the store touches nothing";
  ASSERT_TRUE(store.store("desktop-token-h1", Secret("token\n")));
  // Neither "home" nor the folders below it existed, so store made the whole chain and gave the
  // last folder its private mode.
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(folder / "desktop-token-h1.key"), 0600u);
  EXPECT_EQ(file_text(folder / "desktop-token-h1.key"), "token\n");
  auto loaded = store.load("desktop-token-h1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->expose(), "token\n");
  // Replacing leaves no temporary file behind.
  ASSERT_TRUE(store.store("desktop-token-h1", Secret("second")));
  EXPECT_EQ(value_of(store.load("desktop-token-h1")).expose(), "second");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(CompanionIdentityStore, LoadFailuresNameTheCause) {
  TempDir dir;
  const auto folder = dir.path() / "companion";
  FileCompanionIdentityStore store(folder);
  // The folder does not exist yet either; load reports that with the system's text for the key
  // file's path and does not create anything to read from.
  auto missing = store.load("never-stored");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "read " + (folder / "never-stored.key").string() + ": No such file or directory");

  std::filesystem::create_directories(folder);
  // create_directories leaves the mode to the process umask. Setting 0700 here keeps folder
  // permissions out of the result, so the empty file is the only thing left to complain about.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  dir.write("companion/empty.key", "", 0600);
  auto empty = store.load("empty");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "companion identity is empty: " + (folder / "empty.key").string());
}

TEST(CompanionIdentityStore, SymbolicLinksAndOpenFoldersAreRefused) {
  TempDir dir;
  const auto folder = dir.path() / "companion";
  FileCompanionIdentityStore store(folder);
  ASSERT_TRUE(store.store("real", Secret("value")));
  // The target is a private, non-empty file, so nothing but the link can explain the refusal.
  const auto outside = dir.write("elsewhere.txt", "planted", 0600);
  std::filesystem::create_symlink(outside, folder / "linked.key");
  auto loaded = store.load("linked");
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().message().find("linked.key"), std::string::npos) << loaded.error().message();
  auto stored = store.store("linked", Secret("new"));
  ASSERT_FALSE(stored);
  EXPECT_EQ(file_text(outside), "planted") << "the link target must never be written";

  // Owner 0700 with group read 0040 and group execute 0010 gives the 0750 expected below.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec);
  auto open_folder = store.store("real", Secret("other"));
  ASSERT_FALSE(open_folder);
  EXPECT_EQ(mode_of(folder), 0750u) << "an open folder is refused, never changed";
}

TEST(CompanionIdentityStore, CreateOrRotateMakesFreshSecretsUnderTheHostKeyId) {
  TempDir dir;
  FileCompanionIdentityStore store(dir.path() / "companion");
  // Blanks alone count as no host id, which has its own message. "a b" is not blank, so it gets as
  // far as the key id rule and fails there on the space.
  auto blank = store.create_or_rotate(" \t ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "host id must not be empty");
  auto spaced = store.create_or_rotate("a b");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().message(), "invalid companion key id");

  auto first = store.create_or_rotate("host-1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->key_id, "desktop-host-1");
  // Both calls use the key id "desktop-host-1", so the second replaces the first secret. The first
  // text has to be copied out before that call to have anything to compare.
  const std::string first_text(value_of(store.load("desktop-host-1")).expose());
  auto second = store.create_or_rotate("host-1");
  ASSERT_TRUE(second);
  const std::string second_text(value_of(store.load("desktop-host-1")).expose());
  EXPECT_NE(first_text, second_text);
  EXPECT_NE(first->fingerprint, second->fingerprint);
  // The loop below cuts two characters at a time up to position 62, so a wrong length must end the
  // test here.
  ASSERT_EQ(second_text.size(), 64u);
  EXPECT_TRUE(kernel::util::is_sha256_hex(second_text)) << "64 lower-case hex characters";

  // The fingerprint hashes the raw bytes, not the hex text that is stored.
  std::string raw;
  // Each pair of hex digits is one byte: "0a" gives 10 and "ff" gives 255, so 64 characters give
  // back 32 bytes.
  for (std::size_t i = 0; i < 64; i += 2)
    raw.push_back(static_cast<char>(std::stoi(second_text.substr(i, 2), nullptr, 16)));
  EXPECT_EQ(second->fingerprint, kernel::util::sha256_hex(raw));
}

TEST(CompanionIdentityStore, FingerprintOfZeroBytesIsTheDigestOfThoseBytes) {
  const std::array<unsigned char, 32> zeros{};
  EXPECT_EQ(identity_fingerprint(zeros), "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
  // Hashing the 64 hex digits instead of the 32 bytes would give another digest; this check tells
  // the two apart.
  EXPECT_NE(identity_fingerprint(zeros), kernel::util::sha256_hex(std::string(64, '0')));
}

TEST(CompanionIdentityStore, GeneratedSecretsAreFreshHex) {
  const Secret a = generate_secret();
  const Secret b = generate_secret();
  EXPECT_TRUE(kernel::util::is_sha256_hex(a.expose()));
  EXPECT_NE(a.expose(), b.expose());
}

}  // namespace
}  // namespace mirvak::app::companion::transport
