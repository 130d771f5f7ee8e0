// The controller lease: its file, holder changes and their refusals.
#include "app/companion/session/controller_lease.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::companion::session {
namespace {

using test_support::TempDir;

// Builds the stored form by hand. Field order and the lack of spaces matter, because tests compare
// this text byte for byte with the file the lease writes. Nothing is escaped, so pass only ids
// that need no escaping.
std::string lease_json(std::string_view kind, std::string_view client, std::uint64_t version) {
  return "{\"holderKind\":\"" + std::string(kind) + "\",\"holderClientId\":\"" + std::string(client) +
         "\",\"controllerVersion\":" + std::to_string(version) + "}";
}

// Each row opens a lease in its own folder, with or without a stored file, and expects either a
// snapshot or an exact error.
TEST(ControllerLease, OpenTable) {
  struct Case {
    // Empty means that no file is created, which is the first start: open then makes a desktop
    // lease at version 1.
    std::optional<std::string> stored;
    std::string expected_error;  // empty: opens
    ControllerLeaseSnapshot expected{};
  };
  // Key order is free, an unknown key is ignored, and a plain array is read by position.
  // Well-formed text can still be refused for an unknown holder kind, an empty client id or
  // version 0. Columns count bytes from 1: in the duplicate row the first pair ends at 23, the
  // comma is 24, and the second key fills 25 to 36, hence column 36.
  const std::vector<Case> cases = {
      {std::nullopt, "", {"desktop", "desktop", 1}},
      {lease_json("mobile", "phone-7", 5), "", {"mobile", "phone-7", 5}},
      {"{\"holderClientId\":\"d\",\"controllerVersion\":2,\"holderKind\":\"desktop\",\"note\":1}",
       "",
       {"desktop", "d", 2}},
      {"[\"mobile\",\"phone-8\",9]", "", {"mobile", "phone-8", 9}},
      {"{\"holderKind\":\"desktop\",\"holderKind\":\"mobile\"}", "duplicate field `holderKind` at line 1 column 36"},
      {lease_json("phone", "phone-7", 5), "stored controller lease is invalid"},
      {lease_json("mobile", "", 5), "stored controller lease is invalid"},
      {lease_json("desktop", "desktop", 0), "stored controller lease is invalid"},
      {"{\"holderKind\":\"desktop\"", "EOF while parsing an object at line 1 column 23"},
      {"{\"holderKind\":\"desktop\",\"holderClientId\":\"desktop\"}",
       "missing field `controllerVersion` at line 1 column 51"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.stored) dir.write("controller-lease.json", *c.stored, 0600);
    auto lease = ControllerLeaseAuthority::open(dir.path());
    if (!c.expected_error.empty()) {
      // Stops the whole test on failure, because error() may not be read from a lease that did
      // open.
      ASSERT_FALSE(lease) << c.stored.value_or("");
      // The lease's own words first, then its file and the way out.
      EXPECT_EQ(lease.error().message(), c.expected_error + ": " + (dir.path() / "controller-lease.json").string() +
                                             " does not read as a controller lease; move it aside, and the desktop "
                                             "controls the session when it next opens");
      continue;
    }
    ASSERT_TRUE(lease) << lease.error().message();
    EXPECT_EQ((*lease)->snapshot(), c.expected);
    if (!c.stored) {
      // Opening without a file also writes the default at once, so the folder holds a readable
      // lease before anybody changes the holder.
      EXPECT_EQ(test_support::file_text(dir.path() / "controller-lease.json"), lease_json("desktop", "desktop", 1));
    }
  }
}

// Walks one lease through versions 1 to 4, desktop to phone-a to phone-b and back, counting writes
// to show that only a real change of holder reaches the disk.
TEST(ControllerLease, HolderChangesArePersistedAndRefusalsNameTheirClass) {
  TempDir dir;
  int writes = 0;
  // Counts and then passes on to the default writer, so the files on disk stay real and can be
  // read back later.
  auto counting = [&](const std::filesystem::path& p, std::string_view bytes) {
    ++writes;
    return ControllerLeaseAuthority::write_lease_file(p, bytes);
  };
  auto opened = ControllerLeaseAuthority::open(dir.path(), counting);
  ASSERT_TRUE(opened);
  auto& lease = **opened;
  const auto file = dir.path() / "controller-lease.json";
  EXPECT_EQ(writes, 1);

  // The desktop holding the lease takes it again: nothing changes, nothing is written.
  ASSERT_TRUE(lease.take_desktop());
  EXPECT_EQ(lease.snapshot().controller_version, 1u);
  EXPECT_EQ(writes, 1);

  // The caller must quote the version it last saw. The lease is at 1, so 2 is refused and the
  // holder stays the same.
  EXPECT_EQ(lease.request_mobile("phone-a", 2).error().message(), "staleController: controller version changed");
  EXPECT_EQ(lease.request_mobile("", 1).error().message(), "invalid controller client identity");
  EXPECT_EQ(lease.request_mobile(std::string(129, 'a'), 1).error().message(), "invalid controller client identity");
  EXPECT_EQ(lease.request_mobile("bad\x7f", 1).error().message(), "invalid controller client identity");
  // The bytes C2 85 encode U+0085, a control character beyond ASCII, so the check has to look at
  // decoded characters and not just at bytes below 0x20 and 0x7F.
  EXPECT_EQ(lease.request_mobile("bad\xc2\x85", 1).error().message(), "invalid controller client identity");
  EXPECT_EQ(writes, 1);

  auto phone = lease.request_mobile("phone-a", 1);
  ASSERT_TRUE(phone);
  EXPECT_EQ(*phone, (ControllerLeaseSnapshot{"mobile", "phone-a", 2}));
  // The file already holds the new holder when the call returns, not at some later flush.
  EXPECT_EQ(test_support::file_text(file), lease_json("mobile", "phone-a", 2));
  EXPECT_EQ(writes, 2);

  // The holder asking again changes nothing and writes nothing.
  ASSERT_TRUE(lease.request_mobile("phone-a", 2));
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(lease.authorize_desktop().error().message(), "observerMode: mobile currently controls this Session");
  EXPECT_TRUE(lease.authorize_mobile("phone-a", 2));
  // Wrong client and outdated version get the same message: here phone-b is not the holder, and
  // below phone-a quotes 1 while the lease is at 2.
  EXPECT_EQ(lease.authorize_mobile("phone-b", 2).error().message(),
            "staleController: this client no longer controls the Session");
  EXPECT_EQ(lease.release_mobile("phone-a", 1).error().message(),
            "staleController: this client no longer controls the Session");

  // Another phone at the current version takes it directly.
  ASSERT_TRUE(lease.request_mobile("phone-b", 2));
  EXPECT_EQ(lease.snapshot(), (ControllerLeaseSnapshot{"mobile", "phone-b", 3}));
  // Release gives control to the desktop under the fixed id "desktop" and raises the version from
  // 3 to 4, so anything still quoting 3 is out of date.
  auto released = lease.release_mobile("phone-b", 3);
  ASSERT_TRUE(released);
  EXPECT_EQ(*released, (ControllerLeaseSnapshot{"desktop", "desktop", 4}));
  EXPECT_TRUE(lease.authorize_desktop());

  // A reopened lease reads what was written.
  auto reopened = ControllerLeaseAuthority::open(dir.path());
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->snapshot(), (ControllerLeaseSnapshot{"desktop", "desktop", 4}));
  // No temporary sibling is left behind.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Both ways a change can fail after its request was accepted as valid, a version that cannot grow
// and a write that does not succeed, must keep the previous holder.
TEST(ControllerLease, VersionExhaustedAndFailedPersistLeaveTheLeaseAsItWas) {
  TempDir dir;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  dir.write("controller-lease.json", lease_json("mobile", "phone-a", kMax), 0600);
  auto opened = ControllerLeaseAuthority::open(dir.path());
  ASSERT_TRUE(opened);
  // One more step would wrap the largest 64-bit value to 0, a version that open refuses, so the
  // change is rejected instead.
  EXPECT_EQ((*opened)->take_desktop().error().message(), "controller version exhausted");
  EXPECT_EQ((*opened)->release_mobile("phone-a", kMax).error().message(), "controller version exhausted");
  EXPECT_EQ((*opened)->snapshot().holder_kind, "mobile");

  TempDir other;
  bool fail = false;
  // Reads the flag by reference at each call: the first write, made by open, succeeds, and later
  // ones fail once the flag is set.
  auto flaky = [&](const std::filesystem::path& p, std::string_view bytes) -> std::expected<void, app::Error> {
    if (fail) return app::fail_with(app::ErrorCode::Io, "write: disk full");
    return ControllerLeaseAuthority::write_lease_file(p, bytes);
  };
  auto lease = ControllerLeaseAuthority::open(other.path(), flaky);
  ASSERT_TRUE(lease);
  fail = true;
  EXPECT_EQ((*lease)->request_mobile("phone-a", 1).error().message(), "write: disk full");
  // Memory and disk must still agree. Had the snapshot changed before the write, phone-a would
  // hold the lease here while the file named the desktop.
  EXPECT_EQ((*lease)->snapshot(), (ControllerLeaseSnapshot{"desktop", "desktop", 1}));
  EXPECT_TRUE((*lease)->authorize_desktop());
  EXPECT_EQ(test_support::file_text(other.path() / "controller-lease.json"), lease_json("desktop", "desktop", 1));

  // A real failure of the default write: the target replaced by a folder.
  TempDir third;
  auto real = ControllerLeaseAuthority::open(third.path());
  ASSERT_TRUE(real);
  // The file has to go first, since a folder cannot be created over it. The lease object stays
  // open and keeps using the same path, where its next write meets the folder.
  std::filesystem::remove(third.path() / "controller-lease.json");
  std::filesystem::create_directory(third.path() / "controller-lease.json");
  EXPECT_FALSE((*real)->request_mobile("phone-a", 1));
  EXPECT_EQ((*real)->snapshot().controller_version, 1u);
}

}  // namespace
}  // namespace mirvak::app::companion::session
