// Fuzz target: the workspace path resolver, on a real folder with files, folders and links that point
// inside and outside. Whatever it accepts lies inside the workspace.
#include "kernel/tools/pathutil.hpp"
#include "record_fuzz.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Set once, before the first input, with its links resolved; inside() compares plain text and
// relies on that.
std::string g_workspace;

// The added slash keeps out siblings: "/tmp/x/ws2" starts with "/tmp/x/ws" but does not lie in it.
bool inside(const std::string& path) { return path == g_workspace || path.starts_with(g_workspace + "/"); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = (fs::temp_directory_path() / "mirvak-path-fuzz-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's, so `base` names the real folder afterwards.
  if (::mkdtemp(base.data()) == nullptr) std::abort();
  const fs::path root(base);
  fs::create_directories(root / "ws" / "src" / "deep");
  fs::create_directories(root / "outside");
  std::ofstream(root / "ws" / "src" / "a.txt") << "a";
  std::ofstream(root / "outside" / "secret.txt") << "s";
  fs::create_directory_symlink(root / "outside", root / "ws" / "out");
  fs::create_directory_symlink(root / "ws" / "src", root / "ws" / "in");
  fs::create_symlink(root / "outside" / "secret.txt", root / "ws" / "secret-link");
  // A link to itself, which has no end to resolve to.
  fs::create_symlink("loop", root / "ws" / "loop");
  // The temporary folder may itself be reached through a link, and resolved paths would then not
  // start with the unresolved name.
  g_workspace = fs::canonical(root / "ws").string();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view path = mirvak::fuzz::as_text(data, size);
  // A system call would stop at the NUL and see a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) return 0;
  // A refusal is a fine outcome; only an accepted path is checked.
  if (auto resolved = mirvak::kernel::tools::resolve_path(g_workspace, path); resolved && !inside(*resolved)) {
    mirvak::fuzz::fail("a resolved path lies outside the workspace");
  }
  if (auto state = mirvak::kernel::tools::resolve_path_state_allow_missing(g_workspace, path);
      state && !inside(state->path)) {
    mirvak::fuzz::fail("a resolved missing path lies outside the workspace");
  }
  return 0;
}
