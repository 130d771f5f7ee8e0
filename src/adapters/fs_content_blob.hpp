// FsContentBlobStore: content-addressed blobs, one private folder per SHA-256, committed by one
// rename and verified against their name on every read.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

#include "kernel/ports/content_blob.hpp"

namespace mirvak::adapters {

/// Thread safety: holds no state beyond its settings; any number of calls may run at once,
/// from any threads and processes. Every operation does its file work on the calling thread.
/// A put builds its blob in a pending folder (".pending-{uuid}") and holds the root's flock(2) shared
/// until that folder is renamed or removed.
class FsContentBlobStore final : public kernel::ports::ContentBlobStore {
 public:
  /// Creates and protects the root, then removes the pending folders of dead puts. Needs 0 < max range
  /// <= max blob.
  [[nodiscard]] static std::expected<FsContentBlobStore, kernel::ports::ContentBlobError> open(
      std::filesystem::path root, std::uint64_t max_blob_bytes, std::uint64_t max_range_bytes);

  [[nodiscard]] std::expected<kernel::ports::ContentBlobRef, kernel::ports::ContentBlobError> put(
      std::string_view bytes, std::string_view media_type) override;
  [[nodiscard]] std::expected<kernel::ports::ContentBlobRef, kernel::ports::ContentBlobError> stat(
      std::string_view identity) override;
  [[nodiscard]] std::expected<kernel::ports::ContentBlobRange, kernel::ports::ContentBlobError> read_range(
      std::string_view identity, std::uint64_t offset, std::uint64_t length) override;
  /// Opens the blob's files and asks the kernel to read them ahead (posix_fadvise), reading nothing here.
  void prefetch(std::string_view identity) override;
  /// The blob contents this thread's checks found out of memory (not one of their first bytes in the
  /// page cache); where the file system cannot tell, the system's count of the thread's disk reads.
  /// Folders and metadata read in again do not count: a few such reads after a pause start no fetching.
  [[nodiscard]] kernel::util::ThreadDiskReads thread_disk_reads() const override;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }

  /// Removes the pending folders under `root` that puts killed before their rename left. Only when no
  /// put runs, in any process (the root's lock taken exclusively without waiting); otherwise, and where
  /// the root cannot be read or a folder removed, everything is left for a later open. Creates nothing.
  static void remove_abandoned_pending(const std::filesystem::path& root);

  /// The cheap check of a blob under `root`, without reading its content: its metadata reads and names
  /// it, and its content is a regular file that opens, of the metadata's length. Creates nothing.
  [[nodiscard]] static std::expected<kernel::ports::ContentBlobRef, kernel::ports::ContentBlobError> inspect(
      const std::filesystem::path& root, std::string_view identity, std::uint64_t max_blob_bytes);

 private:
  FsContentBlobStore(std::filesystem::path root, std::uint64_t max_blob, std::uint64_t max_range)
      : root_(std::move(root)), max_blob_(max_blob), max_range_(max_range) {}

  struct Verified;
  [[nodiscard]] std::expected<Verified, kernel::ports::ContentBlobError> verify(std::string_view identity) const;

  std::filesystem::path root_;
  std::uint64_t max_blob_;
  std::uint64_t max_range_;
};

}  // namespace mirvak::adapters
