// Write-ahead journal on POSIX files with flock(2).
#include "adapters/fs_wal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <limits>
#include <system_error>

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/detail/posix_file.hpp"
#include "kernel/json/json.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
using detail::last_os_text;
using kernel::model::JournalEntryFull;
using kernel::ports::WalError;

constexpr const char* kJournalName = "journal.jsonl";

bool reads_as_entry(std::string_view line) {
  return kernel::json::from_json_direct<JournalEntryFull>(line).has_value();
}

bool flock_retry(int fd, int op) {
  for (;;) {
    if (::flock(fd, op) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

std::expected<std::unique_ptr<FsWal>, WalError> FsWal::open(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(WalError::io("mkdir " + folder.string() + ": " + ec.message()));
  if (::chmod(folder.c_str(), 0700) != 0) {
    return std::unexpected(WalError::io("protect " + folder.string() + ": " + last_os_text()));
  }
  return std::unique_ptr<FsWal>(new FsWal(folder, folder / kJournalName));
}

std::expected<void, WalError> FsWal::append(const JournalEntryFull& entry) {
  {
    std::lock_guard lock(mutex_);
    if (!file_.valid()) {
      auto opened = detail::open_append(path_, O_NOFOLLOW);
      if (!opened) return std::unexpected(WalError::io("open " + path_.string() + ": " + opened.error()));
      detail::Fd fd = std::move(*opened);
      if (::fchmod(fd.get(), 0600) != 0) {
        return std::unexpected(WalError::io("protect " + path_.string() + ": " + last_os_text()));
      }
      file_ = std::move(fd);
    }
  }

  std::lock_guard lock(mutex_);
  if (!file_.valid()) return std::unexpected(WalError::io("journal file not open"));
  std::string line;
  line.reserve(128);
  {
    auto json = kernel::json::to_json(entry);
    if (!json) return std::unexpected(WalError::malformed("serialize journal entry: " + json.error().message));
    line = std::move(*json);
  }
  line += '\n';

  const int fd = file_.get();
  if (!flock_retry(fd, LOCK_EX)) {
    return std::unexpected(WalError::io("lock " + path_.string() + ": " + last_os_text()));
  }
  std::expected<void, WalError> persisted;
  // Under the lock no other writer is mid-line, so an unterminated last line is a crash's leftover:
  // it is set aside rather than have this line glued onto it.
  if (auto settled = detail::settle_tail(fd, path_, reads_as_entry); !settled) {
    persisted = std::unexpected(WalError::io("persist " + path_.string() + ": " + settled.error()));
  } else if (auto appended = detail::append_or_cut_back(fd, line); !appended) {
    persisted = std::unexpected(WalError::io("persist " + path_.string() + ": " + appended.error().text));
  }
  const bool unlocked = flock_retry(fd, LOCK_UN);
  if (!persisted) return persisted;
  if (!unlocked) return std::unexpected(WalError::io("unlock " + path_.string() + ": " + last_os_text()));
  return {};
}

std::expected<std::vector<JournalEntryFull>, WalError> FsWal::load_entries(const fs::path& folder) {
  std::vector<JournalEntryFull> entries;
  auto read = read_entries(folder, std::numeric_limits<std::size_t>::max(), [&](std::span<JournalEntryFull> batch) {
    entries.insert(entries.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return entries;
}

std::expected<std::size_t, WalError> FsWal::read_entries(const fs::path& folder, std::size_t batch,
                                                         const std::function<void(std::span<JournalEntryFull>)>& take) {
  const fs::path path = folder / kJournalName;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(WalError::io("inspect " + path.string() + ": " + last_os_text()));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(WalError::io(path.string() + " is not a regular journal"));
  detail::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(WalError::io("open " + path.string() + ": " + last_os_text()));
  if (!flock_retry(fd.get(), LOCK_SH)) {
    return std::unexpected(WalError::io("lock " + path.string() + ": " + last_os_text()));
  }
  std::string text;
  std::expected<void, WalError> read;
  if (!detail::read_all(fd.get(), text)) {
    read = std::unexpected(WalError::io("read " + path.string() + ": " + last_os_text()));
  } else if (!kernel::text::is_valid_utf8(detail::committed_store_text(text, reads_as_entry))) {
    read = std::unexpected(WalError::io("read " + path.string() + ": stream did not contain valid UTF-8"));
  }
  const bool unlocked = flock_retry(fd.get(), LOCK_UN);
  if (!read) return std::unexpected(read.error());
  if (!unlocked) return std::unexpected(WalError::io("unlock " + path.string() + ": " + last_os_text()));

  auto lines = detail::split_store_lines(text, reads_as_entry);
  if (!lines.torn.empty()) detail::notice_torn_tail(path, lines.torn.size());
  batch = std::max<std::size_t>(batch, 1);
  std::vector<JournalEntryFull> entries;
  entries.reserve(std::min(batch, lines.lines.size()));
  for (const auto& line : lines.lines) {
    auto entry = kernel::json::from_json_direct<JournalEntryFull>(line.text);
    if (!entry) {
      return std::unexpected(
          WalError::malformed("journal line " + std::to_string(line.number) + ": " + entry.error().message));
    }
    entries.push_back(std::move(*entry));
    if (entries.size() == batch) {
      take(entries);
      entries.clear();
    }
  }
  if (!entries.empty()) take(entries);
  return lines.lines.size();
}

}  // namespace mirvak::adapters
