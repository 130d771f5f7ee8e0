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
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/detail/posix_file.hpp"
#include "kernel/json/json.hpp"
#include "kernel/text/lines.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::adapters {
namespace {

namespace fs = std::filesystem;
using detail::flock_retry;
using detail::last_os_text;
using kernel::model::JournalEntryFull;
using kernel::ports::WalError;

constexpr const char* kJournalName = "journal.jsonl";

bool reads_as_entry(std::string_view line) {
  return kernel::json::from_json_direct<JournalEntryFull>(line).has_value();
}

constexpr std::size_t kReadPiece = 1 << 20;

// A journal read a piece at a time, each piece's whole lines parsed and handed over in batches while
// it is still in the cache: the file is never held whole, nor its lines all at once. The verdicts
// are those of the whole text: text that is not UTF-8 anywhere outranks a line that does not read
// (no line after either is handed over), and only the last line, without its line end, may be a torn
// write.
class JournalReading {
 public:
  JournalReading(const fs::path& path, std::size_t batch,
                 const std::function<void(std::span<JournalEntryFull>)>& take)
      : path_(path), batch_(batch), take_(take) {
    entries_.reserve(std::min<std::size_t>(batch_, 4096));
  }

  // Reads the file to its end; fails only when reading it does.
  std::expected<void, WalError> read_from(int fd) {
    // A line end never falls inside a UTF-8 sequence, so checking piece by piece checks the whole.
    auto rest = detail::read_whole_lines(fd, kReadPiece, [this](std::string_view text) { whole_lines(text); });
    if (!rest) return std::unexpected(WalError::io("read " + path_.string() + ": " + detail::os_text(rest.error())));
    last_line(*rest);
    return {};
  }

  // The entries counted, after the last batch; or the verdict on the text.
  std::expected<std::size_t, WalError> finish() {
    if (!valid_utf8_) {
      return std::unexpected(WalError::io("read " + path_.string() + ": stream did not contain valid UTF-8"));
    }
    if (failed_) return std::unexpected(std::move(*failed_));
    if (!entries_.empty()) take_(entries_);
    entries_.clear();
    return count_;
  }

 private:
  void whole_lines(std::string_view text) {
    if (valid_utf8_ && !kernel::text::is_valid_utf8(text)) valid_utf8_ = false;
    for (const auto line : kernel::text::split_lines(text)) {
      ++number_;
      if (!kernel::text::is_blank(line)) entry(line);
    }
  }

  // What is left once the file ends: a last line without its line end, left out as a torn write
  // when it does not read.
  void last_line(const detail::LastLine& rest) {
    // A write cut short, even inside a character, is left out before the text is checked as UTF-8.
    const auto text = detail::unterminated_last_line(rest, reads_as_entry);
    if (text.empty()) return;
    ++number_;
    if (kernel::text::is_blank(text)) return;
    if (valid_utf8_ && !kernel::text::is_valid_utf8(text)) valid_utf8_ = false;
    entry(text);
  }

  void entry(std::string_view line) {
    ++count_;
    if (!valid_utf8_ || failed_) return;
    auto parsed = kernel::json::from_json_direct<JournalEntryFull>(line);
    if (!parsed) {
      failed_ = WalError::malformed("journal line " + std::to_string(number_) + ": " + parsed.error().message);
      return;
    }
    take_entry(std::move(*parsed));
  }

  void take_entry(JournalEntryFull parsed) {
    entries_.push_back(std::move(parsed));
    if (entries_.size() == batch_) {
      take_(entries_);
      entries_.clear();
    }
  }

  const fs::path& path_;
  const std::size_t batch_;
  const std::function<void(std::span<JournalEntryFull>)>& take_;
  std::vector<JournalEntryFull> entries_;
  bool valid_utf8_ = true;
  std::optional<WalError> failed_;
  std::uint64_t number_ = 0;
  std::size_t count_ = 0;
};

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
      auto opened = detail::open_append(path_);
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
  auto opened = detail::open_read(path);
  if (!opened) return std::unexpected(WalError::io("open " + path.string() + ": " + opened.error().text));
  detail::Fd fd = std::move(*opened);
  // Held until the last piece is read: no writer is mid-line meanwhile.
  if (!flock_retry(fd.get(), LOCK_SH)) {
    return std::unexpected(WalError::io("lock " + path.string() + ": " + last_os_text()));
  }
  JournalReading reading(path, std::max<std::size_t>(batch, 1), take);
  auto read = reading.read_from(fd.get());
  const bool unlocked = flock_retry(fd.get(), LOCK_UN);
  if (!read) return std::unexpected(read.error());
  if (!unlocked) return std::unexpected(WalError::io("unlock " + path.string() + ": " + last_os_text()));
  return reading.finish();
}

std::optional<std::uint64_t> FsWal::line_of_entry(const fs::path& folder, std::uint64_t ordinal) {
  auto opened = detail::open_read(folder / kJournalName);
  if (!opened || ordinal == 0) return std::nullopt;
  const detail::Fd fd = std::move(*opened);
  std::uint64_t number = 0, entries = 0;
  std::optional<std::uint64_t> found;
  auto rest = detail::read_whole_lines(fd.get(), kReadPiece, [&](std::string_view text) {
    for (const auto line : kernel::text::split_lines(text)) {
      ++number;
      if (!found && !kernel::text::is_blank(line) && ++entries == ordinal) found = number;
    }
  });
  if (!rest) return std::nullopt;
  if (!found && rest->text && !kernel::text::is_blank(*rest->text) && ++entries == ordinal) found = number + 1;
  return found;
}

}  // namespace mirvak::adapters
