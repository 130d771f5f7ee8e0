/*
 * Walks a session folder and takes the group's and others' permission bits off each entry it
 * reaches, the folder itself first. The first entry that cannot be closed ends the walk with a
 * refusal that carries the command to run; entries closed before it stay closed.
 */
#include "frontends/repl/session_workspace.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "kernel/text/shell_word.hpp"

namespace mirvak::frontends::repl {
namespace fs = std::filesystem;
namespace {

// Closes `path` when it is open; false with the refusal when it cannot be.
bool close_one(const fs::path& path, bool& changed, std::optional<OpenFolderRefusal>& refusal) {
  struct stat st {};
  // Links are skipped because chmod would change their target. An entry lstat cannot read also
  // counts as done.
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return true;
  // The mask keeps the owner's and the special bits: 0754 becomes 0700.
  if (::chmod(path.c_str(), st.st_mode & 07700) == 0) {
    changed = true;
    return true;
  }
  // Saved now, since the calls below may overwrite errno.
  const int err = errno;
  std::string step = "chmod go-rwx " + kernel::text::shell_word(path.string());
  // Only the owner or root may chmod, so another user's entry needs a chown first.
  if (st.st_uid != ::geteuid()) {
    const struct passwd* me = ::getpwuid(::geteuid());
    step = "sudo chown " + (me != nullptr ? std::string(me->pw_name) : std::to_string(::geteuid())) + " " +
           kernel::text::shell_word(path.string());
  }
  refusal = OpenFolderRefusal{
      path.string() + " is open to the group or others and cannot be closed: " + std::strerror(err), std::move(step)};
  return false;
}

}  // namespace

std::expected<std::vector<std::string>, OpenFolderRefusal> close_open_session_folder(const fs::path& folder) {
  bool changed = false;
  std::optional<OpenFolderRefusal> refusal;
  if (!close_one(folder, changed, refusal)) return std::unexpected(std::move(*refusal));
  std::error_code ec;
  // A folder that cannot be listed is for the checks that tell what this user may read.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (!close_one(it->path(), changed, refusal)) return std::unexpected(std::move(*refusal));
  }
  // One row covers the whole folder, however many entries were changed.
  if (!changed) return std::vector<std::string>{};
  return std::vector<std::string>{"session folder " + folder.string() +
                                  " was open to the group or others; closed again (chmod -R go-rwx " +
                                  kernel::text::shell_word(folder.string()) + ")"};
}

}  // namespace mirvak::frontends::repl
