/*
 * Reads a file's bytes and mode for tests, turning failure into an empty result rather than an
 * error.
 */
#include "support/file_state.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace mirvak::test_support {

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file-type bits: a regular file's 0100644 becomes 0644.
  return st.st_mode & 07777;
}

}  // namespace mirvak::test_support
