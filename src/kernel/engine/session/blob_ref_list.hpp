// The matched content blob references of a session, every one kept for its whole life (the checkpoint
// audit digests them all), each in about the size of its digests.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/engine/session/compact_ids.hpp"
#include "kernel/model/context_checkpoint.hpp"

namespace mirvak::kernel::engine {

struct ContextEntry;

/// References in the order they matched their messages, with their verification marks, looked up by
/// event id and by source transaction id. A reference whose texts do not round-trip through its bytes
/// (ids that are not canonical UUID text) is kept as it is.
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

  PackedArray<Packed> packed_;
  std::vector<model::ContextBlobRef> kept_;
  std::vector<std::string> media_types_;
  CompactIdMap<std::uint32_t> by_event_;
  CompactIdMap<std::uint32_t> by_source_;
  /// Every reference before this one is verified.
  std::size_t first_unverified_ = 0;
};

}  // namespace mirvak::kernel::engine
