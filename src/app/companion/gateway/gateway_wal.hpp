// The gateway log "mobile-gateway-v2/gateway.jsonl": one gateway fact per line, each append opened,
// written, flushed to disk and closed on its own, never rewritten.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/companion/wire/gateway_fact.hpp"
#include "app/error/error.hpp"

namespace mirvak::app::companion::gateway {

/// The log's place below the companion's home folder.
inline constexpr const char* kGatewayLogRelativePath = "mobile-gateway-v2/gateway.jsonl";

/// Thread safety: `load` and `append` may be called from any thread; the log's own lock orders them.
/// Whoever also holds the gateway's state lock takes it first.
class FileMirvakGatewayWal {
 public:
  /// Creates the parent folders and, when missing, the file itself (mode 0600, flushed to disk). A path
  /// that is a symbolic link is refused. Errors read "create gateway log {path}: {cause}".
  [[nodiscard]] static std::expected<FileMirvakGatewayWal, Error> open(std::filesystem::path path);

  FileMirvakGatewayWal(FileMirvakGatewayWal&& other) noexcept : path_(std::move(other.path_)) {}
  FileMirvakGatewayWal(const FileMirvakGatewayWal&) = delete;
  FileMirvakGatewayWal& operator=(const FileMirvakGatewayWal&) = delete;

  /// Every fact in file order. An unreadable line fails with "gateway log {path} line {n}: {reason}". A
  /// last line without its line end that does not read is a write a crash cut short: it was never
  /// committed and is left out (with a notice on standard error).
  [[nodiscard]] std::expected<std::vector<wire::MirvakGatewayFact>, Error> load() const;

  /// Appends the fact's compact JSON and a line end, flushed to disk before this returns. On failure
  /// (a full disk included) nothing of the line stays in the file. Errors read
  /// "append gateway log {path}: {cause}".
  [[nodiscard]] std::expected<void, Error> append(const wire::MirvakGatewayFact& fact) const;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit FileMirvakGatewayWal(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  mutable std::mutex mutex_;
};

}  // namespace mirvak::app::companion::gateway
