// The interaction log "mobile-interactions-v1/interactions.jsonl": one InteractionFact per line,
// each append opened, written, flushed and closed on its own.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/companion/wire/interaction_records.hpp"
#include "app/error/error.hpp"

namespace mirvak::app::companion::interaction {

/// Thread safety: `load` and `append` may be called from any thread; a lock orders them.
class InteractionWal {
 public:
  /// Creates the parent folders and, when missing, the file itself (mode 0600, flushed to disk).
  /// Errors read "create interaction log {path}: {cause}".
  [[nodiscard]] static std::expected<InteractionWal, app::Error> open(std::filesystem::path path);

  InteractionWal(InteractionWal&& other) noexcept : path_(std::move(other.path_)) {}
  InteractionWal(const InteractionWal&) = delete;
  InteractionWal& operator=(const InteractionWal&) = delete;

  /// Every fact in file order. An unreadable line fails with "interaction log {path} line {n}: {reason}";
  /// a last line that a crash cut short (no line end, unreadable) was never committed and is left out.
  [[nodiscard]] std::expected<std::vector<wire::InteractionFact>, app::Error> load() const;
  /// Appends the fact's compact JSON and a line end, flushed to disk before this returns. On failure
  /// nothing of the line stays in the file. Errors read "append interaction log {path}: {cause}".
  [[nodiscard]] std::expected<void, app::Error> append(const wire::InteractionFact& fact) const;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit InteractionWal(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  mutable std::mutex mutex_;
};

}  // namespace mirvak::app::companion::interaction
