// A helper process that swaps two names as fast as it can, for races against code that resolves a
// path and then uses it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>

namespace mirvak::test_support {

/// Exchanges `first` and `second` with renameat2(RENAME_EXCHANGE) until it is destroyed. One of
/// the two is a link to `link_target`; when both end up holding files or folders (a write
/// replaced the link), it puts a fresh link back at `second`. It can be held still with the link at
/// either name, so that a caller meets each arrangement for certain, whatever the scheduling.
class NameSwapper {
 public:
  NameSwapper(const std::filesystem::path& first, const std::filesystem::path& second,
              const std::filesystem::path& link_target);
  ~NameSwapper();
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;

  /// How many exchanges the helper has made: renameat2 calls that succeeded, not attempts.
  [[nodiscard]] std::uint64_t swaps() const;
  /// Returns once the helper has made more than `seen` exchanges, or after `limit`; gives the count
  /// then (not past `seen` when no exchange succeeded in time).
  std::uint64_t wait_past(std::uint64_t seen, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  /// Where the link stands while the helper is held.
  enum class LinkAt { first = 1, second = 2 };
  /// Stops the helper once the link stands at `where` and nothing but a file or folder at the other
  /// name; whether it stopped so within `limit`. It stays still until `release`.
  [[nodiscard]] bool hold(LinkAt where, std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  /// Lets a held helper swap again; whether it went on within `limit`.
  bool release(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

 private:
  struct Shared;
  pid_t pid_ = -1;
  Shared* shared_ = nullptr;
};

}  // namespace mirvak::test_support
