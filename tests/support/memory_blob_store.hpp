// Content blobs in memory for tests, with counters of what was asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/ports/content_blob.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::test_support {

/// Stores blobs by their SHA-256; `puts` counts stores and `stats` counts look-ups.
///
/// Thread safety: every member may be called from any thread.
class MemoryBlobStore final : public kernel::ports::ContentBlobStore {
 public:
  using Ref = kernel::ports::ContentBlobRef;
  using Range = kernel::ports::ContentBlobRange;
  using Error = kernel::ports::ContentBlobError;

  std::expected<Ref, Error> put(std::string_view bytes, std::string_view media_type) override {
    std::lock_guard lock(mu_);
    // Counted before the store is touched, so putting the same bytes twice counts as two puts
    // although size() grows by one.
    ++puts_;
    Ref ref{kernel::util::sha256_hex(bytes), bytes.size(), std::string(media_type)};
    // Equal bytes share one key, so a repeated put replaces the entry, and a later stat reports
    // the media type given last.
    blobs_.insert_or_assign(ref.sha256, std::make_pair(ref, std::string(bytes)));
    return ref;
  }
  std::expected<Ref, Error> stat(std::string_view identity) override {
    std::lock_guard lock(mu_);
    // Counted before the look-up, so a miss counts too; read_range leaves this counter alone.
    ++stats_;
    auto it = blobs_.find(std::string(identity));
    if (it == blobs_.end()) return std::unexpected(Error::missing(std::string(identity)));
    return it->second.first;
  }
  std::expected<Range, Error> read_range(std::string_view identity, std::uint64_t offset,
                                         std::uint64_t length) override {
    std::lock_guard lock(mu_);
    auto it = blobs_.find(std::string(identity));
    if (it == blobs_.end()) return std::unexpected(Error::missing(std::string(identity)));
    const std::string& bytes = it->second.second;
    // Subtracting after the offset check avoids the overflow that offset + length could have. For
    // a blob of 10 bytes, offset 4 with length 6 passes, length 7 is refused, and offset 10 with
    // length 0 gives an empty slice.
    if (offset > bytes.size() || length > bytes.size() - offset) {
      return std::unexpected(Error::invalid_range("range exceeds blob length"));
    }
    std::string slice = bytes.substr(offset, length);
    // The hash covers the slice, not the whole blob.
    return Range{slice, kernel::util::sha256_hex(slice), offset};
  }

  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock(mu_);
    return blobs_.size();
  }
  [[nodiscard]] int puts() const {
    std::lock_guard lock(mu_);
    return puts_;
  }
  [[nodiscard]] int stats() const {
    std::lock_guard lock(mu_);
    return stats_;
  }

 private:
  mutable std::mutex mu_;
  // Keyed by the SHA-256 hex of the bytes; each value pairs the reference handed out with the
  // bytes themselves.
  std::map<std::string, std::pair<Ref, std::string>> blobs_;
  int puts_ = 0;
  int stats_ = 0;
};

}  // namespace mirvak::test_support
