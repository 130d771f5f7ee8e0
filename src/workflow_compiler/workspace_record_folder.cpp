// Folders of a workspace's own records.
#include "workflow_compiler/workspace_record_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace mirvak::workflow_compiler {

std::optional<std::filesystem::path> own_workspace_folder(const std::filesystem::path& workspace,
                                                          std::initializer_list<const char*> names, bool create) {
  std::filesystem::path folder = workspace;
  for (const char* name : names) {
    folder /= name;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno != ENOENT || !create || ::mkdir(folder.c_str(), 0755) != 0) return std::nullopt;
      if (::lstat(folder.c_str(), &st) != 0) return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
  }
  return folder;
}

}  // namespace mirvak::workflow_compiler
