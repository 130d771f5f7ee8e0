// The append-only receipts file of a companion-attached session: "companion-receipts.jsonl".
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/companion/session/receipt_fact.hpp"
#include "app/error/error.hpp"

namespace mirvak::app::companion::session {

inline constexpr const char* kReceiptsFileName = "companion-receipts.jsonl";

/// Thread safety: appends through one store are serialised by its lock; loads take none. Two store
/// values on one file are not coordinated with each other.
class FileCompanionReceiptStore {
 public:
  /// The store on <session folder>/"companion-receipts.jsonl"; nothing is touched.
  explicit FileCompanionReceiptStore(const std::filesystem::path& session_folder);

  /// Every fact in file order; an empty list when the file cannot be inspected (absent). A last line
  /// without its line end that does not read (an append a crash cut short) is set aside with a
  /// notice. Errors: "open {}: {}", "read {} line {}: {}", "parse {} line {}: {}" (lines counted
  /// from 1, blank ones included; the first bad line ends the load).
  [[nodiscard]] std::expected<std::vector<CompanionReceiptFact>, app::Error> load() const;

  /// Appends one compact JSON line and flushes it to disk, after settling a torn last line (moved
  /// to "<name>.torn" beside the file); the file is created 0600. Errors:
  /// "mkdir {}: {}", "open {}: {}", "append {}: {}".
  [[nodiscard]] std::expected<void, app::Error> append(const CompanionReceiptFact& fact);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex append_mu_;
};

}  // namespace mirvak::app::companion::session
