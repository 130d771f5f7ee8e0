// An in-memory write-ahead journal for tests: keeps every appended entry, fails on request.
#pragma once

#include <cstddef>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "kernel/model/journal_entry.hpp"
#include "kernel/ports/wal.hpp"

namespace mirvak::test_support {

/// Keeps appended entries in memory; fails every append while `failure` is set, and every append
/// made once it holds the count given to `fail_once_holding`.
///
/// Thread safety: `append`, `entries`, `truncate` and `fail_once_holding` may be called from any
/// thread; set `failure` only while nothing appends.
class MemoryWal final : public kernel::ports::Wal {
 public:
  std::expected<void, kernel::ports::WalError> append(const kernel::model::JournalEntryFull& entry) override {
    std::lock_guard lock(mu_);
    if (failure) return std::unexpected(*failure);
    if (fail_from_ && entries_.size() >= fail_from_->first) return std::unexpected(fail_from_->second);
    entries_.push_back(entry);
    return {};
  }
  [[nodiscard]] std::vector<kernel::model::JournalEntryFull> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  /// Appends fail with `error` from the moment `kept` entries are held (a disk that fills up).
  void fail_once_holding(std::size_t kept, kernel::ports::WalError error) {
    std::lock_guard lock(mu_);
    fail_from_.emplace(kept, std::move(error));
  }
  /// Forgets every entry after the first `count`.
  void truncate(std::size_t count) {
    std::lock_guard lock(mu_);
    if (entries_.size() > count) entries_.resize(count);
  }

  std::optional<kernel::ports::WalError> failure;

 private:
  mutable std::mutex mu_;
  std::vector<kernel::model::JournalEntryFull> entries_;
  std::optional<std::pair<std::size_t, kernel::ports::WalError>> fail_from_;
};

}  // namespace mirvak::test_support
