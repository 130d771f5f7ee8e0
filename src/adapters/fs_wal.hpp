// FsWal: the write-ahead journal, every journal fact of a session as one forced JSON line of
// "journal.jsonl", appended under an exclusive advisory lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "adapters/detail/posix_file.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/ports/port_errors.hpp"
#include "kernel/ports/wal.hpp"

namespace mirvak::adapters {

/// Thread safety: one store is shared by all users of a session. Its mutex is held across
/// serialization, file lock, write, sync and unlock, so lines never interleave and each append is
/// durable before the next starts. The advisory lock orders appends against readers and writers
/// in other processes. Appends and loads block the calling thread.
class FsWal final : public kernel::ports::Wal {
 public:
  /// Creates the folder ("mkdir {}: {}") and sets it to 0700 ("protect {}: {}"). The journal file
  /// is neither created nor inspected.
  [[nodiscard]] static std::expected<std::unique_ptr<FsWal>, kernel::ports::WalError> open(
      const std::filesystem::path& folder);

  /// Appends one entry as a line, forced to disk. The first append opens the file (created 0600,
  /// a symbolic link refused) and keeps it open for the life of the store.
  [[nodiscard]] std::expected<void, kernel::ports::WalError> append(
      const kernel::model::JournalEntryFull& entry) override;

  /// Every entry of the folder's journal in file order, read under a shared advisory lock. A last
  /// line cut short by a crash is set aside with a notice; any other unreadable line fails with
  /// "journal line {n}: {}".
  [[nodiscard]] static std::expected<std::vector<kernel::model::JournalEntryFull>, kernel::ports::WalError>
  load_entries(const std::filesystem::path& folder);

  /// The same entries, read the same way, handed to `take` in file order at most `batch` at a time
  /// while the file is read a piece at a time (the lock held to its end); each batch is let go once
  /// `take` returns, so a long journal is never held whole, nor parsed all at once. Fails as
  /// `load_entries` does, after the batches read before the failure showed. Returns how many entries
  /// there were.
  [[nodiscard]] static std::expected<std::size_t, kernel::ports::WalError> read_entries(
      const std::filesystem::path& folder, std::size_t batch,
      const std::function<void(std::span<kernel::model::JournalEntryFull>)>& take);

  /// The line of the folder's journal that holds its `ordinal`th entry (from 1, blank lines not
  /// counted as entries), for a notice naming it; none when the journal cannot be read or is shorter.
  [[nodiscard]] static std::optional<std::uint64_t> line_of_entry(const std::filesystem::path& folder,
                                                                  std::uint64_t ordinal);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  FsWal(std::filesystem::path folder, std::filesystem::path path)
      : folder_(std::move(folder)), path_(std::move(path)) {}

  std::filesystem::path folder_;
  std::filesystem::path path_;
  std::mutex mutex_;
  detail::Fd file_;
};

}  // namespace mirvak::adapters
