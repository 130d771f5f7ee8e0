// The matched content blob references of a session, every one kept for its whole life (the checkpoint
// audit digests them all), each in about the size of its digests.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "kernel/engine/session/compact_ids.hpp"
#include "kernel/model/context_checkpoint.hpp"

namespace mirvak::kernel::engine {

struct ContextEntry;

/// References in the order they matched their messages, with their verification marks, looked up by
/// event id, by source transaction id and by blob. A reference whose texts do not round-trip through its
/// bytes (ids that are not canonical UUID text) is kept as it is.
class BlobRefList {
 public:
  void push_back(const model::ContextBlobRef& reference);
  [[nodiscard]] std::size_t size() const { return packed_.size(); }
  [[nodiscard]] bool has_event(std::string_view event_id) const { return by_event_.contains(event_id); }
  [[nodiscard]] bool has_source(std::string_view source_txn_id) const { return by_source_.contains(source_txn_id); }
  /// Marks the reference with this event id verified; false when no reference has it.
  bool mark_verified(std::string_view event_id);
  /// The references not verified, in list order.
  [[nodiscard]] std::vector<model::ContextBlobRef> unverified() const;
  /// The first reference to each blob, in list order.
  [[nodiscard]] std::vector<model::ContextBlobRef> first_of_each_blob() const;
  /// The same among the references whose message is an entry of `history`, a tool result's or another's.
  [[nodiscard]] std::vector<model::ContextBlobRef> first_of_each_blob_in(const std::deque<ContextEntry>& history) const;
  /// Every reference, in list order.
  [[nodiscard]] std::vector<model::ContextBlobRef> all() const;
  /// The references whose source transaction id is the id of an entry of `history`, in list order.
  [[nodiscard]] std::vector<model::ContextBlobRef> of_entries(const std::deque<ContextEntry>& history) const;
  /// Gives back what the look-ups gathered while growing.
  void compact();

 private:
  struct Packed {
    IdKey event_id;
    IdKey source_txn_id;
    Digest32 blob_sha256{};
    Digest32 projection_sha256{};
    std::uint64_t blob_bytes = 0;
    std::uint64_t prefix_bytes = 0;
    std::uint64_t suffix_bytes = 0;
    std::uint64_t omitted_bytes = 0;
    /// Index into `media_types_`; kept whole when `kept` is set.
    std::uint16_t media_type = 0;
    bool tool_source = false;
    bool verified = false;
    /// Index into `kept_` plus one; 0 when the reference is packed.
    std::uint32_t kept = 0;
  };
  [[nodiscard]] model::ContextBlobRef unpack(const Packed& packed) const;
  [[nodiscard]] Digest32 blob_of(const Packed& packed) const;
  /// The position of the blob's first reference, if any.
  [[nodiscard]] std::optional<std::uint32_t> first_of_blob(const Digest32& blob) const;

  PackedArray<Packed> packed_;
  std::vector<model::ContextBlobRef> kept_;
  std::vector<std::string> media_types_;
  CompactIdMap<std::uint32_t> by_event_;
  CompactIdMap<std::uint32_t> by_source_;
  /// Every reference before this one is verified.
  std::size_t first_unverified_ = 0;
  /// By the first 8 bytes of a blob's identity, its first reference; the first references of other
  /// blobs with the same 8 bytes in `blob_collisions_`.
  boost::unordered_flat_map<std::uint64_t, std::uint32_t> by_blob_;
  std::vector<std::uint32_t> blob_collisions_;
};

}  // namespace mirvak::kernel::engine
