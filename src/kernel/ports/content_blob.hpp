// Content-addressed blobs and the bounded projection that stands in for a long text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/json/fwd.hpp"
#include "kernel/util/thread_disk_reads.hpp"

namespace mirvak::kernel::ports {

/// Reference to one stored blob; also the store's per-blob "metadata.json".
struct ContentBlobRef {
  /// Lower-case hex SHA-256 of the whole content: the blob's identity.
  std::string sha256;
  std::uint64_t bytes = 0;
  std::string media_type;
  friend bool operator==(const ContentBlobRef&, const ContentBlobRef&) = default;
};

class ContentBlobError {
 public:
  enum class Kind { InvalidIdentity, ExceedsBound, InvalidRange, Missing, Integrity, Io };

  ContentBlobError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  [[nodiscard]] static ContentBlobError invalid_identity(std::string m) {
    return {Kind::InvalidIdentity, std::move(m)};
  }
  [[nodiscard]] static ContentBlobError exceeds_bound(std::string m) { return {Kind::ExceedsBound, std::move(m)}; }
  [[nodiscard]] static ContentBlobError invalid_range(std::string m) { return {Kind::InvalidRange, std::move(m)}; }
  /// `os_error`: the system's error number when a look-up of the file failed (ENOENT for a file that
  /// is not there); 0 when the store knows the blob is not there without asking the system.
  [[nodiscard]] static ContentBlobError missing(std::string m, int os_error = 0) {
    ContentBlobError error{Kind::Missing, std::move(m)};
    error.os_error_ = os_error;
    return error;
  }
  [[nodiscard]] static ContentBlobError integrity(std::string m) { return {Kind::Integrity, std::move(m)}; }
  [[nodiscard]] static ContentBlobError io(std::string m) { return {Kind::Io, std::move(m)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& message() const { return message_; }
  /// For `Missing`: the system's error number of the failed look-up, or 0 (see `missing`).
  [[nodiscard]] int os_error() const { return os_error_; }
  /// A `Missing` blob that is truly not there (no such file, or the store knows it has none), as
  /// opposed to a look-up the system refused (no permission, an input/output error), which may pass.
  [[nodiscard]] bool absent() const;
  /// What the store holds is wrong (`absent`, an integrity failure or an invalid identity), as opposed
  /// to a read the system refused, which may pass.
  [[nodiscard]] bool damaged() const;
  /// "invalid blob identity: {}", "blob exceeds bound: {}", "blob range is invalid: {}",
  /// "blob is missing: {}", "blob integrity failure: {}", "blob io failure: {}".
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const ContentBlobError&, const ContentBlobError&) = default;

 private:
  Kind kind_;
  std::string message_;
  int os_error_ = 0;
};

/// Texts above `inline_max_bytes` are stored and shown by their first and last bytes.
struct ContentProjectionPolicy {
  std::uint64_t inline_max_bytes = 0;
  std::uint64_t prefix_bytes = 0;
  std::uint64_t suffix_bytes = 0;

  /// Requires 0 < prefix + suffix <= inline maximum, without overflow (invalid-range kind).
  [[nodiscard]] std::expected<void, ContentBlobError> validate() const;
  friend bool operator==(const ContentProjectionPolicy&, const ContentProjectionPolicy&) = default;
};

MIRVAK_JSON_DECLARE(ContentBlobRef);
/// Written only (keys inline_max_bytes, prefix_bytes, suffix_bytes).
MIRVAK_JSON_DECLARE(ContentProjectionPolicy);

/// The policy the composition root gives every session: 16384 inline, 4096 + 4096 shown.
inline constexpr ContentProjectionPolicy kSessionProjectionPolicy{16384, 4096, 4096};

/// Bytes read from a stored blob.
struct ContentBlobRange {
  std::string bytes;
  /// SHA-256 of exactly these bytes.
  std::string sha256;
  std::uint64_t offset = 0;
  friend bool operator==(const ContentBlobRange&, const ContentBlobRange&) = default;
};

/// The head and tail of a stored blob.
struct ContentBlobProjection {
  ContentBlobRef blob;
  ContentBlobRange prefix;
  ContentBlobRange suffix;
  std::uint64_t omitted_bytes = 0;
  friend bool operator==(const ContentBlobProjection&, const ContentBlobProjection&) = default;
};

struct ProjectedContent {
  /// The given text, or the projection text that replaces it.
  std::string text;
  /// Present exactly when the text was stored and projected.
  std::optional<ContentBlobProjection> projection;
  friend bool operator==(const ProjectedContent&, const ProjectedContent&) = default;
};

/// A content-addressed store, shared by reference and called from several threads at once.
class ContentBlobStore {
 public:
  virtual ~ContentBlobStore() = default;
  /// Stores the bytes under their SHA-256; storing them again returns the same reference.
  [[nodiscard]] virtual std::expected<ContentBlobRef, ContentBlobError> put(std::string_view bytes,
                                                                            std::string_view media_type) = 0;
  [[nodiscard]] virtual std::expected<ContentBlobRef, ContentBlobError> stat(std::string_view identity) = 0;
  /// Exactly `length` bytes from `offset`; a range past the end is the invalid-range kind.
  [[nodiscard]] virtual std::expected<ContentBlobRange, ContentBlobError> read_range(std::string_view identity,
                                                                                     std::uint64_t offset,
                                                                                     std::uint64_t length) = 0;
  /// The first `prefix_len` and last `suffix_len` bytes; an override must give the same result.
  [[nodiscard]] virtual std::expected<ContentBlobProjection, ContentBlobError> project(std::string_view identity,
                                                                                       std::uint64_t prefix_len,
                                                                                       std::uint64_t suffix_len);
  /// Asks for the blob to be brought into memory for a `stat` soon after, without reading or checking it:
  /// a disk then has several reads to answer at once. A blob that is not there is left to that `stat`.
  /// By default nothing is done.
  virtual void prefetch(std::string_view identity);
  /// What the calling thread has had read from a disk so far: a `stat` that adds to the blocks, with no
  /// page fault among them, found its blob out of memory. By default the system's count for the thread.
  [[nodiscard]] virtual util::ThreadDiskReads thread_disk_reads() const;
};

inline constexpr std::string_view kProjectedTextMediaType = "text/plain; charset=utf-8";

/// The text unchanged when it fits the inline maximum; otherwise stored, projected and
/// replaced by the projection's compact JSON (a value tree, keys sorted).
[[nodiscard]] std::expected<ProjectedContent, ContentBlobError> project_text_content(
    ContentBlobStore& store, std::string_view text, std::string_view media_type, const ContentProjectionPolicy& policy);

}  // namespace mirvak::kernel::ports
