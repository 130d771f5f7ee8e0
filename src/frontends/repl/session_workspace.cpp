#include "frontends/repl/session_workspace.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace mirvak::frontends::repl {
namespace fs = std::filesystem;
namespace {

// A word the shell reads as it stands, or the word in single quotes.
std::string shell_quoted(const std::string& text) {
  if (text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-+,:@%=") ==
          std::string::npos &&
      !text.empty()) {
    return text;
  }
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Closes `path` when it is open; false with the refusal when it cannot be.
bool close_one(const fs::path& path, bool& changed, std::optional<OpenFolderRefusal>& refusal) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || (st.st_mode & 077) == 0) return true;
  if (::chmod(path.c_str(), st.st_mode & 07700) == 0) {
    changed = true;
    return true;
  }
  const int err = errno;
  std::string step = "chmod go-rwx " + shell_quoted(path.string());
  if (st.st_uid != ::geteuid()) {
    const struct passwd* me = ::getpwuid(::geteuid());
    step = "sudo chown " + (me != nullptr ? std::string(me->pw_name) : std::to_string(::geteuid())) + " " +
           shell_quoted(path.string());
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
  if (!changed) return std::vector<std::string>{};
  return std::vector<std::string>{"session folder " + folder.string() +
                                  " was open to the group or others; closed again (chmod -R go-rwx " +
                                  shell_quoted(folder.string()) + ")"};
}

}  // namespace mirvak::frontends::repl
