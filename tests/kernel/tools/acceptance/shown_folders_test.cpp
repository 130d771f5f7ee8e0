// The folders a room shows again, on real folders and links: what the room can write (the workspace,
// the scratch folder) decides none of them, and none is the user's home, one above it or a cover.
#include "kernel/tools/acceptance/shown_folders.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace mirvak::kernel::tools::acceptance {
namespace {

namespace fs = std::filesystem;

TEST(ShownFolders, NothingTheRoomCanWriteDecidesWhatItSees) {
  const test_support::TempDir dir;
  const fs::path base = fs::canonical(dir.path());
  const fs::path home = base / "home";
  const fs::path ws = home / "ws";
  const fs::path user_bin = home / ".local/bin";
  const fs::path packages = home / ".local/lib/node_modules";
  dir.write("home/.local/lib/node_modules/tool/bin/cli", "#!/bin/sh\n", 0755);
  dir.write("home/.ssh/id", "key\n");
  dir.write("home/ws/.venv/bin/.keep", "");
  dir.write("mirvak/scratch/s/.keep", "");
  fs::create_directories(user_bin);
  // The user's own links: a package's program, and the root, the home's parent, the home and a
  // workspace folder, none of which is shown for them.
  fs::create_symlink(packages / "tool/bin/cli", user_bin / "tool");
  fs::create_directory_symlink("/", user_bin / "root");
  fs::create_directory_symlink(base, user_bin / "up");
  fs::create_directory_symlink(home, user_bin / "self");
  fs::create_directory_symlink(ws / ".venv", user_bin / "into-workspace");
  fs::create_directory_symlink(ws / ".venv", home / "venv-link");
  // What the room plants in a PATH folder it can write.
  fs::create_symlink(home / ".ssh/id", ws / ".venv/bin/key");
  fs::create_directory_symlink(home, ws / ".venv/bin/home");

  RoomBounds bounds;
  bounds.writable = {ws.string(), (base / "mirvak/scratch/s").string()};
  bounds.kept = {home.string(), (base / "mirvak").string()};
  bounds.covered = {home.string()};
  const auto same = [](const fs::path& folder) { return ShownFolder{folder.string(), folder.string()}; };
  struct Case {
    std::string entry;
    std::vector<ShownFolder> shown;
  };
  const std::vector<Case> cases{
      {user_bin.string(), {same(user_bin), same(packages)}},
      {user_bin.string() + "/", {same(user_bin), same(packages)}},
      {(ws / ".venv/bin").string(), {}},
      {(home / "venv-link/bin").string(), {}},
      {(user_bin / "../../ws/.venv/bin").string(), {}},
      {(user_bin / "into-workspace/bin").string(), {}},
      {".venv/bin", {}},
      {"", {}},
      {"/", {}},
      {home.string(), {}},
      {base.string(), {}},
      {(base / "mirvak").string(), {}},
  };
  for (const Case& c : cases) {
    std::vector<ShownFolder> shown;
    show_program_folder(shown, c.entry, bounds);
    EXPECT_EQ(shown.size(), c.shown.size()) << "PATH entry " << c.entry;
    for (std::size_t i = 0; i < std::min(shown.size(), c.shown.size()); ++i) {
      EXPECT_EQ(shown[i].source, c.shown[i].source) << "PATH entry " << c.entry;
      EXPECT_EQ(shown[i].place, c.shown[i].place) << "PATH entry " << c.entry;
    }
  }
  // A folder reached through the user's link is shown at the link's place, from where it leads.
  std::vector<ShownFolder> linked;
  show_folder(linked, (user_bin / "tool/..").string(), bounds);
  EXPECT_TRUE(linked.empty()) << "a path through a file is no folder";
  fs::create_directory_symlink(packages, home / "modules");
  show_folder(linked, (home / "modules").string(), bounds);
  ASSERT_EQ(linked.size(), 2u);
  EXPECT_EQ(linked[0].source, packages.string());
  EXPECT_EQ(linked[0].place, (home / "modules").string());
  EXPECT_EQ(linked[1].place, packages.string());
}

}  // namespace
}  // namespace mirvak::kernel::tools::acceptance
