// The companion's secrets are never read nor written through a symbolic link on the way to them: the
// home's "secrets" folder or the store's own folder standing as a link is refused, naming it.
#include "app/companion/transport/identity_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/file_state.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::companion::transport {
namespace {

namespace fs = std::filesystem;

// Checks that FileCompanionIdentityStore refuses a symbolic link in place of either folder above a
// key file, and that load_desktop_token vets the text it reads. The first test stores a token,
// swaps a folder for a link to its moved self, then expects load, load_desktop_token and store to
// fail. The second shows that the store takes text as it comes, so a token unfit for a header is
// caught only on reading.
TEST(IdentityStoreLinks, ALinkOnTheWayToASecretIsRefusedByLoadAndStore) {
  for (const std::string linked : {"secrets", "secrets/companion"}) {
    SCOPED_TRACE(linked);
    test_support::TempDir dir;
    const fs::path folder = dir.path() / "secrets" / "companion";
    const FileCompanionIdentityStore store(folder);
    ASSERT_TRUE(store.store("desktop-token-host-1", Secret("token")));
    const fs::path elsewhere = dir.path() / "elsewhere";
    // The real folder moves and the link takes its old name, so the same paths still lead to the
    // same files. Following the link would succeed, which leaves the link itself as the one reason
    // to refuse.
    fs::rename(dir.path() / linked, elsewhere);
    fs::create_directory_symlink(elsewhere, dir.path() / linked);
    const std::string told =
        (dir.path() / linked).string() + " is a symbolic link, which no secret is kept through; move it aside";

    auto loaded = store.load("desktop-token-host-1");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "read " + (folder / "desktop-token-host-1.key").string() + ": " + told);
    auto token = load_desktop_token(store, "desktop-token-host-1");
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), loaded.error().message());
    auto stored = store.store("desktop-token-host-1", Secret("other"));
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().message(), "create " + folder.string() + ": " + told);
    // The moved file's place depends on which folder was renamed: moving "secrets" takes
    // "companion" along below "elsewhere", while moving "secrets/companion" leaves the key
    // directly in it. Reading "token" and not "other" proves the refused store changed nothing.
    EXPECT_EQ(test_support::file_text(
                  dir.path() / "elsewhere" /
                  (linked == "secrets" ? "companion/desktop-token-host-1.key" : "desktop-token-host-1.key")),
              "token")
        << "nothing written through the link";
  }
}

TEST(IdentityStoreLinks, ADesktopTokenNoHeaderCanCarryIsNamed) {
  test_support::TempDir dir;
  const FileCompanionIdentityStore store(dir.path() / "secrets" / "companion");
  ASSERT_TRUE(store.store("desktop-token-host-1", Secret("token\r\nX-Other: 1")));
  auto token = load_desktop_token(store, "desktop-token-host-1");
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().code(), ErrorCode::InvalidRecord);
  EXPECT_EQ(token.error().message(), "desktop token " +
                                         (dir.path() / "secrets" / "companion" / "desktop-token-host-1.key").string() +
                                         " holds a character no authorization header can carry");
  // A tab passes, so the check does not turn away every control character.
  ASSERT_TRUE(store.store("desktop-token-host-1", Secret("token\twith a tab")));
  EXPECT_TRUE(load_desktop_token(store, "desktop-token-host-1"));
}

}  // namespace
}  // namespace mirvak::app::companion::transport
