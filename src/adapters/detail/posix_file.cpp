// POSIX helpers for the file stores.
#include "adapters/detail/posix_file.hpp"

#include "kernel/util/regular_file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mirvak::adapters::detail {

// Thin helpers read, append and sync through descriptors and report failure by errno or by the
// system's text for it. The low-level ones leave errno set, so a caller must take its text before
// another call can change it. Where a new file or an append cannot be made durable, the step is
// undone before the error is returned.
std::string os_text(int err) { return std::system_category().message(err); }

std::string last_os_text() { return os_text(errno); }

ssize_t read_appending(int fd, std::string& out, std::size_t count) {
  const std::size_t at = out.size();
  ssize_t n = 0;
  out.resize_and_overwrite(at + count, [&](char* data, std::size_t) {
    // On failure or end of file the string returns to its old length. An interrupted read is not
    // retried here; callers check for EINTR.
    n = ::read(fd, data + at, count);
    return at + (n > 0 ? static_cast<std::size_t>(n) : 0);
  });
  return n;
}

bool read_all(int fd, std::string& out) {
  // A regular file is read straight into the string in one piece: growing it 64 KiB at a time
  // copied a long event log over and over and faulted in every new buffer.
  std::size_t chunk = 65536;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    chunk = static_cast<std::size_t>(st.st_size);
    // The spare 64 KiB lets the final read, which finds the end, run without moving the string.
    out.reserve(out.size() + chunk + 65536);
  }
  for (;;) {
    const ssize_t n = read_appending(fd, out, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    chunk = 65536;  // a file that grew meanwhile is read on in the spare room
  }
}

bool sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return true;
    if (errno != EINTR) return false;
  }
}

std::expected<void, AppendFailure> append_or_cut_back(int fd, std::string_view bytes) {
  struct stat st {};
  // The size before the write is the length the file is cut back to.
  if (::fstat(fd, &st) != 0) return std::unexpected(AppendFailure{"write", last_os_text()});
  std::string_view failed_step;
  if (!write_all(fd, bytes)) {
    failed_step = "write";
  } else if (!sync_fd(fd)) {
    failed_step = "sync";
  } else {
    return {};
  }
  // The text is taken before ftruncate, which may overwrite errno.
  AppendFailure failure{failed_step, last_os_text()};
  (void)::ftruncate(fd, st.st_size);
  return std::unexpected(std::move(failure));
}

bool sync_directory(const std::filesystem::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  return sync_fd(fd.get());
}

std::expected<Fd, std::string> open_append(const std::filesystem::path& path) {
  bool created = false;
  auto opened = kernel::util::open_regular_file(path, kernel::util::FileAccess::append_or_create,
                                                kernel::util::FinalLink::refuse, &created);
  if (!opened) return std::unexpected(std::move(opened.error().text));
  if (created && !sync_directory(path.parent_path())) {
    // The new file is removed after this, since a later call would find it existing and skip the
    // folder sync.
    std::string text = "sync " + path.parent_path().string() + ": " + last_os_text();
    (void)::unlink(path.c_str());
    return std::unexpected(std::move(text));
  }
  return std::move(*opened);
}

std::expected<Fd, kernel::util::FileOpenError> open_read(const std::filesystem::path& path) {
  return kernel::util::open_regular_file(path, kernel::util::FileAccess::read);
}

}  // namespace mirvak::adapters::detail
