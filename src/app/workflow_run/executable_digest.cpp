// The running program's file is hundreds of megabytes and each workflow request is a process of its
// own: reading it whole every time costs a tenth of a second of CPU, several times that in a build with
// checks compiled in.
#include "app/workflow_run/executable_digest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <system_error>

#include "app/workflow_run/execution_journal.hpp"
#include "app/workflow_run/journal_lines.hpp"
#include "kernel/util/fd.hpp"
#include "kernel/util/file_facts.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/regular_file.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kImageDigestLength = 64;

/// A file's times are taken from a clock that moves a tick of a few milliseconds at a time: a file
/// changed this recently could be changed again with the same times, so no record is kept for it.
constexpr std::int64_t kImageSettledNanoseconds = 50'000'000;

bool image_settled(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return kernel::util::timespec_ns(now) -
             std::max(kernel::util::timespec_ns(st.st_mtim), kernel::util::timespec_ns(st.st_ctim)) >=
         kImageSettledNanoseconds;
}

std::string image_time_key(const timespec& at) { return std::to_string(at.tv_sec) + "." + std::to_string(at.tv_nsec); }

/// The record's name: the file as it stands. A replaced file is another inode; one written in place has
/// another change time, which no user can set.
std::string image_record_name(const struct stat& st) {
  return std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_size) + "-" +
         image_time_key(st.st_mtim) + "-" + image_time_key(st.st_ctim);
}

/// Whether `st` is this user's alone: no other user can have put or changed what it holds.
bool owned_alone(const struct stat& st) { return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0; }

bool is_hex_digest(const std::string& text) {
  if (text.size() != kImageDigestLength) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

/// The digest kept at `record`, when the record and its folder are this user's alone and it reads as one.
std::optional<std::string> kept_image_digest(const fs::path& record) {
  struct stat folder {};
  if (::lstat(record.parent_path().c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) || !owned_alone(folder)) {
    return std::nullopt;
  }
  const kernel::util::Fd fd(::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  // A second name of a record would be a record of another file.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !owned_alone(st) || st.st_nlink != 1 ||
      st.st_size != static_cast<off_t>(kImageDigestLength)) {
    return std::nullopt;
  }
  std::string text(kImageDigestLength, '\0');
  if (::read(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || !is_hex_digest(text)) {
    return std::nullopt;
  }
  return text;
}

}  // namespace

std::optional<fs::path> executable_digest_records() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return std::nullopt;
  return fs::path(runtime) / "mirvak-digests";
}

std::expected<std::string, Error> file_sha256_kept(const fs::path& path, const std::optional<fs::path>& records) {
  // Never waiting: a FIFO in the file's place is refused at once.
  auto opened = kernel::util::open_regular_file(path, kernel::util::FileAccess::read, kernel::util::FinalLink::follow);
  if (!opened) {
    return fail_with(ErrorCode::Io,
                     fill_text("read executable digest input '{}': {}", path.string(), opened.error().text));
  }
  const kernel::util::Fd fd = std::move(*opened);
  struct stat st {};
  // The record is named by the file as it was opened, so what is read below is the file it names.
  const bool known = records && ::fstat(fd.get(), &st) == 0;
  const fs::path record = known ? *records / image_record_name(st) : fs::path();
  if (known) {
    if (auto digest = kept_image_digest(record)) return *digest;
  }
  auto digest = sha256_open_file(fd.get(), path);
  if (!digest || !known) return digest;
  // The file as it stands now: one written while it was read is kept by no record.
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || image_record_name(after) != record.filename().string() ||
      !image_settled(after)) {
    return digest;
  }
  // The runtime folder is the login's to make; only the records' own folder is made here.
  std::error_code ec;
  if (!fs::is_directory(records->parent_path(), ec)) return digest;
  if (kernel::util::create_private_dir(*records)) (void)kernel::util::write_private_file_atomic(record, *digest);
  return digest;
}

}  // namespace mirvak::app::workflow_run
