/*
 * Resolves a path with `realpath`, copies the buffer it allocates into a string before freeing it,
 * and turns any failure into an empty optional.
 */
#include "kernel/util/file_facts.hpp"

#include <cstdlib>

namespace mirvak::kernel::util {

std::optional<std::string> real_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace mirvak::kernel::util
