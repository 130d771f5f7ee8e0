// Handing a case's files to nobody.
#include "support/nobody.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace mirvak::test_support {

bool can_run_as_nobody() { return ::geteuid() == 0; }

std::string hand_to_nobody(const std::filesystem::path& root) {
  std::string refused;
  // A refusal is noted and the walk goes on, so the result lists each path that failed.
  const auto give = [&](const std::filesystem::path& path) {
    if (::lchown(path.c_str(), kNobodyId, kNobodyId) != 0)
      refused += "lchown " + path.string() + ": " + std::strerror(errno) + "\n";
  };
  // The iterator yields only what lies below `root`. It does not follow links to folders, so
  // nothing behind them changes owner.
  give(root);
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    give(it->path());
  if (ec) refused += "list " + root.string() + ": " + ec.message() + "\n";
  return refused;
}

}  // namespace mirvak::test_support
