// FsJournal: the message journal, chat messages as JSON lines in the session's "journal.jsonl".
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/model/message.hpp"
#include "kernel/ports/journal_store.hpp"
#include "kernel/ports/port_errors.hpp"

namespace mirvak::adapters {

/// Thread safety: holds only its path; every operation opens and closes the file itself, inline on
/// the polling thread, and takes no lock.
class FsJournal final : public kernel::ports::JournalStore {
 public:
  /// Creates the folder ("mkdir {}: {}") and sets it to 0700 ("protect {}: {}").
  [[nodiscard]] static std::expected<std::unique_ptr<FsJournal>, kernel::ports::JournalStoreError> open(
      const std::filesystem::path& folder);

  /// Appends one line, forced to disk; the file is created 0600 and set to 0600 again.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, kernel::ports::JournalStoreError>> append(
      kernel::model::Message message) override;
  /// Every message in file order; an absent file is an empty journal.
  [[nodiscard]] boost::asio::awaitable<
      std::expected<std::vector<kernel::model::Message>, kernel::ports::JournalStoreError>>
  load() override;
  [[nodiscard]] boost::asio::awaitable<bool> exists() override;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit FsJournal(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace mirvak::adapters
