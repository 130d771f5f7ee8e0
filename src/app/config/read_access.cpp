// Naming the mode that refuses a read, and its mend.
#include "app/config/read_access.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kernel/text/shell_word.hpp"

namespace mirvak::app {

namespace {

int lstat_error(const std::filesystem::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0 ? 0 : errno; }

}  // namespace

std::optional<std::filesystem::path> refused_read_part(std::span<const std::filesystem::path> parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& part = parts[i];
    struct stat st {};
    // A file the folder above it will not let be looked at is refused by that folder.
    if (const int err = lstat_error(part, st); err != 0) {
      return err == EACCES ? std::optional(part.parent_path()) : std::nullopt;
    }
    // A folder on the way is only passed through: searching it is all a read asks of it (a /home of
    // mode 0711 refuses no one). The last part is what is read, a folder listed as well.
    const bool last = i + 1 == parts.size();
    const int wanted = S_ISDIR(st.st_mode) ? (last ? R_OK | X_OK : X_OK) : R_OK;
    if (::faccessat(AT_FDCWD, part.c_str(), wanted, AT_EACCESS) != 0) {
      return errno == EACCES ? std::optional(part) : std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_access_step(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat_error(path, st) != 0) return std::nullopt;
  const std::string target = kernel::text::shell_word(path.string());
  if (st.st_uid != ::geteuid()) {
    const struct passwd* me = ::getpwuid(::geteuid());
    const std::string user = me != nullptr ? std::string(me->pw_name) : std::to_string(::geteuid());
    return "sudo chown " + kernel::text::shell_word(user) + " " + target;
  }
  return std::string(S_ISDIR(st.st_mode) ? "chmod u+rwx " : "chmod u+rw ") + target;
}

std::string read_access_way_out(const std::filesystem::path& path) {
  // Only a read the system refused for a mode has its way out in a mode: a FIFO, a link or a file too
  // large is mended otherwise.
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
    ::close(fd);
    return {};
  } else if (errno != EACCES) {
    return {};
  }
  // Every folder from the root down, then the file: the first that refuses is the one to mend.
  std::vector<std::filesystem::path> parts;
  std::filesystem::path at;
  for (const auto& piece : path.parent_path()) {
    at /= piece;
    parts.push_back(at);
  }
  parts.push_back(path);
  const auto refused = refused_read_part(parts);
  if (!refused) return {};
  const auto step = read_access_step(*refused);
  if (!step) return {};
  return "; " + *step + " lets this user read it again";
}

}  // namespace mirvak::app
