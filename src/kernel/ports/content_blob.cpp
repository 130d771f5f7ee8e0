// Policy checks, the default projection of a stored blob and the projection of long texts.
#include "kernel/ports/content_blob.hpp"

#include <cerrno>

#include <nlohmann/json.hpp>

#include "kernel/json/record.hpp"
#include "kernel/model/value_text.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/thread_disk_reads.hpp"

namespace mirvak::kernel::ports {
namespace {

// Sorts blob errors into those that mean bad stored content and those that may pass, checks
// projection limits, and cuts a stored blob down to its first and last bytes. project_text_content
// ties the parts together: it validates the policy, hands a short text back as it is, and sends a
// long one through put, project and the JSON rendering, stopping at the first error. put has to
// come before project, which finds the blob by the digest that put returned. The default project
// rests on the virtual stat and read_range alone.
constexpr std::string_view kOverflow = "projection byte count overflow";

// The builtin reports true on overflow, hence the negation. After a false result, sum holds the
// wrapped value and must not be used.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }

// Ranges are cut at byte positions, so one may start or end inside a multi-byte character. The
// lossy text then differs from the raw bytes that sha256 and the byte count describe.
nlohmann::json range_tree(const ContentBlobRange& range) {
  return {{"bytes", range.bytes.size()},
          {"offset", range.offset},
          {"sha256", range.sha256},
          {"utf8_lossy", text::utf8_lossy(range.bytes)}};
}

}  // namespace

// os_error_ is 0 for the other kinds too, so the kind must be tested as well. A Missing error with
// EACCES is not absent.
bool ContentBlobError::absent() const { return kind_ == Kind::Missing && (os_error_ == 0 || os_error_ == ENOENT); }

bool ContentBlobError::damaged() const {
  return absent() || kind_ == Kind::Integrity || kind_ == Kind::InvalidIdentity;
}

std::string ContentBlobError::to_string() const {
  switch (kind_) {
    case Kind::InvalidIdentity:
      return "invalid blob identity: " + message_;
    case Kind::ExceedsBound:
      return "blob exceeds bound: " + message_;
    case Kind::InvalidRange:
      return "blob range is invalid: " + message_;
    case Kind::Missing:
      return "blob is missing: " + message_;
    case Kind::Integrity:
      return "blob integrity failure: " + message_;
    case Kind::Io:
      return "blob io failure: " + message_;
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return message_;
}

std::expected<void, ContentBlobError> ContentProjectionPolicy::validate() const {
  std::uint64_t shown = 0;
  // The sum is checked before it is compared, since a wrapped one could pass: the u64 maximum plus
  // 2 gives 1.
  if (!checked_add(prefix_bytes, suffix_bytes, shown)) {
    return std::unexpected(ContentBlobError::invalid_range(std::string(kOverflow)));
  }
  // Either part may be 0, but not both. The upper limit means that a text above the inline maximum
  // has no overlap between head and tail, and at least one byte left out.
  if (shown == 0 || shown > inline_max_bytes) {
    return std::unexpected(
        ContentBlobError::invalid_range("projection must satisfy 0 < prefix + suffix <= inline maximum"));
  }
  return {};
}

void ContentBlobStore::prefetch(std::string_view /*identity*/) {}

// The util:: qualifier is needed: the bare name would find this member and call it without end.
util::ThreadDiskReads ContentBlobStore::thread_disk_reads() const { return util::thread_disk_reads(); }

std::expected<ContentBlobProjection, ContentBlobError> ContentBlobStore::project(std::string_view identity,
                                                                                 std::uint64_t prefix_len,
                                                                                 std::uint64_t suffix_len) {
  auto blob = stat(identity);
  if (!blob) return std::unexpected(std::move(blob.error()));
  std::uint64_t shown = 0;
  if (!checked_add(prefix_len, suffix_len, shown)) {
    return std::unexpected(ContentBlobError::invalid_range(std::string(kOverflow)));
  }
  // Keeps the unsigned subtractions below from wrapping. A blob of 20000 bytes shown as 4096 +
  // 4096 gets its suffix from offset 15904 and omits 11808 bytes.
  if (blob->bytes < shown) {
    return std::unexpected(ContentBlobError::invalid_range("projection exceeds blob length"));
  }
  auto prefix = read_range(identity, 0, prefix_len);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto suffix = read_range(identity, blob->bytes - suffix_len, suffix_len);
  if (!suffix) return std::unexpected(std::move(suffix.error()));
  const std::uint64_t omitted = blob->bytes - shown;
  return ContentBlobProjection{std::move(*blob), std::move(*prefix), std::move(*suffix), omitted};
}

std::expected<ProjectedContent, ContentBlobError> project_text_content(ContentBlobStore& store, std::string_view text,
                                                                       std::string_view media_type,
                                                                       const ContentProjectionPolicy& policy) {
  if (auto valid = policy.validate(); !valid) return std::unexpected(std::move(valid.error()));
  // The size is in bytes and the limit is inclusive: with a maximum of 16384, a text of 16385
  // bytes is the first to be stored.
  if (text.size() <= policy.inline_max_bytes) return ProjectedContent{std::string(text), {}};

  auto stored = store.put(text, media_type);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto projection = store.project(stored->sha256, policy.prefix_bytes, policy.suffix_bytes);
  if (!projection) return std::unexpected(std::move(projection.error()));

  const nlohmann::json tree = {
      {"blob",
       {{"bytes", projection->blob.bytes},
        {"media_type", projection->blob.media_type},
        {"sha256", projection->blob.sha256}}},
      {"kind", "content_blob_projection"},
      {"omitted_bytes", projection->omitted_bytes},
      {"prefix", range_tree(projection->prefix)},
      {"schema_version", 1},
      {"suffix", range_tree(projection->suffix)},
  };
  // Every text in the tree is valid UTF-8 (the ranges went through utf8_lossy; the media type
  // and digest come from the store), so only a store handing back broken metadata can fail.
  auto projection_text = model::value_tree_text(tree);
  if (!projection_text) {
    return std::unexpected(ContentBlobError::integrity(projection_text.error().message()));
  }
  return ProjectedContent{std::move(*projection_text), std::move(*projection)};
}

MIRVAK_JSON_DECLARE(ContentBlobRef) {
  // These strings are the keys of the stored metadata, so changing one affects the reading of
  // blobs already written.
  static const auto schema = json::record<ContentBlobRef>(
      "ContentBlobRef", {json::field<&ContentBlobRef::sha256>("sha256"), json::field<&ContentBlobRef::bytes>("bytes"),
                         json::field<&ContentBlobRef::media_type>("media_type")});
  return schema;
}

MIRVAK_JSON_DECLARE(ContentProjectionPolicy) {
  using P = ContentProjectionPolicy;
  static const auto schema =
      json::record<P>("ContentProjectionPolicy",
                      {json::field<&P::inline_max_bytes>("inline_max_bytes"),
                       json::field<&P::prefix_bytes>("prefix_bytes"), json::field<&P::suffix_bytes>("suffix_bytes")});
  return schema;
}

}  // namespace mirvak::kernel::ports
