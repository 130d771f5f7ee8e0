// Folders of a workspace's own records.
#include "workflow_compiler/workspace_record_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kernel/util/regular_file.hpp"
#include "workflow_compiler/approve_command.hpp"
#include "workflow_compiler/link_out.hpp"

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

std::expected<std::optional<std::filesystem::path>, RecordFolderFault> inspect_workspace_folder(
    const std::filesystem::path& workspace, std::initializer_list<const char*> names) {
  std::filesystem::path folder = workspace;
  // A folder that does not open is opened again by its owner; anything else in the way is moved aside
  // (which leaves its records with it, for the user to look at).
  const auto closed = [](const std::filesystem::path& path, int error) {
    return std::unexpected(RecordFolderFault{
        path, path.string() + " does not open (" + std::strerror(error) + ")",
        "give it back its access with `chmod u+rwx " + shell_word(path.string()) + "`"});
  };
  for (const char* name : names) {
    const std::filesystem::path parent = folder;
    folder /= name;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) return std::optional<std::filesystem::path>();
      return closed(errno == EACCES ? parent : folder, errno);
    }
    // A link to a folder of the workspace is replaced by that folder: moved aside, it would hide the
    // records there. One out of the workspace is moved aside: its records were never this workspace's.
    if (auto link = S_ISLNK(st.st_mode) ? link_on_way(workspace, folder, /*only_out=*/false) : std::nullopt;
        link && !link->leads_out && link->link == folder && std::filesystem::is_directory(link->target)) {
      return std::unexpected(RecordFolderFault{
          folder, folder.string() + " is not a folder (" + kernel::util::file_kind_text(st.st_mode) + ")",
          "put the folder it leads to in its place with `" + replace_link_step(*link) + "`"});
    }
    if (!S_ISDIR(st.st_mode)) {
      return std::unexpected(RecordFolderFault{
          folder, folder.string() + " is not a folder (" + kernel::util::file_kind_text(st.st_mode) + ")",
          "move " + folder.string() + " aside"});
    }
    if (::access(folder.c_str(), R_OK | X_OK) != 0) return closed(folder, errno);
  }
  return std::optional<std::filesystem::path>(std::move(folder));
}

}  // namespace mirvak::workflow_compiler
