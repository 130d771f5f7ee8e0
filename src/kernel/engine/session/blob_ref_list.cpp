// Blob references packed into their bytes, and back.
#include "kernel/engine/session/blob_ref_list.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "kernel/engine/session/session_state.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::engine {

namespace {

// Stores blob references as fixed-size records and rebuilds their texts on demand. `push_back`
// gives each reference a position in `packed_`, and the look-ups by event, source and blob hold
// such positions, so a record must never move. A reference that cannot be rebuilt exactly goes
// whole into `kept_`, with its record pointing there. The queries gather positions, sort them back
// into list order where needed and unpack last.
std::string uuid_text(const IdKey& key) {
  util::Uuid::Bytes bytes{};
  for (int i = 0; i < 8; ++i) {
    // Most significant byte first: i = 0 shifts by 56 and takes the top byte, i = 7 shifts by 0
    // and takes the lowest. `high` fills bytes 0 to 7, `low` bytes 8 to 15.
    bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(key.high >> (56 - 8 * i));
    bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(key.low >> (56 - 8 * i));
  }
  return util::Uuid(bytes).to_string();
}

// Two different blobs may share these bits, so a match has to be confirmed on the whole digest.
std::uint64_t head_bits(const Digest32& digest) {
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits = (bits << 8) | digest[i];
  return bits;
}

}  // namespace

void BlobRefList::push_back(const model::ContextBlobRef& reference) {
  // Taken before the record is appended, so it is the index the record will have.
  const auto position = static_cast<std::uint32_t>(packed_.size());
  Packed p;
  const auto event = IdKey::of(reference.event_id);
  const auto source = IdKey::of(reference.source_txn_id);
  const auto blob = digest_of_hex(reference.blob_sha256);
  const auto projection = digest_of_hex(reference.projection_sha256);
  auto media = std::find(media_types_.begin(), media_types_.end(), reference.media_type);
  // Packs only what `unpack` can restore: it writes schema version 1 itself, gets the role from
  // one bool and the media type from a 16-bit index. Once the media table is full, types already
  // in it still pack.
  const bool packs = event && source && blob && projection && reference.schema_version == 1 &&
                     (reference.source_role == "tool" || reference.source_role == "user") &&
                     (media != media_types_.end() || media_types_.size() < std::numeric_limits<std::uint16_t>::max());
  if (packs) {
    // The insertion may reallocate the table, so the iterator is replaced by the one returned; the
    // index below is computed from it.
    if (media == media_types_.end()) media = media_types_.insert(media_types_.end(), reference.media_type);
    p.event_id = *event;
    p.source_txn_id = *source;
    p.blob_sha256 = *blob;
    p.projection_sha256 = *projection;
    p.blob_bytes = reference.blob_bytes;
    p.prefix_bytes = reference.prefix_bytes;
    p.suffix_bytes = reference.suffix_bytes;
    p.omitted_bytes = reference.omitted_bytes;
    p.media_type = static_cast<std::uint16_t>(media - media_types_.begin());
    p.tool_source = reference.source_role == "tool";
  } else {
    kept_.push_back(reference);
    // Read after the append, so the first kept reference gets 1 and is found at `kept_[0]`,
    // leaving 0 to mean packed.
    p.kept = static_cast<std::uint32_t>(kept_.size());
  }
  packed_.push_back(p);
  // Only a blob's first reference is indexed. If its head bits are already taken here, they belong
  // to another blob, and the position goes to the collision list instead.
  if (const auto digest = digest_of_hex(reference.blob_sha256); digest && !first_of_blob(*digest)) {
    const auto [at, inserted] = by_blob_.try_emplace(head_bits(*digest), position);
    if (!inserted) blob_collisions_.push_back(position);
  }
  // The first reference under an id is the one a look-up finds, as a scan from the front would.
  by_event_.try_emplace(reference.event_id, position);
  by_source_.try_emplace(reference.source_txn_id, position);
}

model::ContextBlobRef BlobRefList::unpack(const Packed& p) const {
  if (p.kept != 0) return kept_[p.kept - 1];
  model::ContextBlobRef r;
  r.schema_version = 1;
  r.event_id = uuid_text(p.event_id);
  r.source_txn_id = uuid_text(p.source_txn_id);
  r.source_role = p.tool_source ? "tool" : "user";
  r.blob_sha256 = hex_of(p.blob_sha256);
  r.blob_bytes = p.blob_bytes;
  r.media_type = media_types_[p.media_type];
  r.projection_sha256 = hex_of(p.projection_sha256);
  r.prefix_bytes = p.prefix_bytes;
  r.suffix_bytes = p.suffix_bytes;
  r.omitted_bytes = p.omitted_bytes;
  return r;
}

Digest32 BlobRefList::blob_of(const Packed& p) const {
  if (p.kept == 0) return p.blob_sha256;
  return digest_of_hex(kept_[p.kept - 1].blob_sha256).value_or(Digest32{});
}

std::optional<std::uint32_t> BlobRefList::first_of_blob(const Digest32& blob) const {
  const auto found = by_blob_.find(head_bits(blob));
  // A collision is recorded only when its head bits are already in the map, so a miss here also
  // rules out the collision list.
  if (found == by_blob_.end()) return std::nullopt;
  if (blob_of(packed_[found->second]) == blob) return found->second;
  for (const auto position : blob_collisions_) {
    if (blob_of(packed_[position]) == blob) return position;
  }
  return std::nullopt;
}

bool BlobRefList::mark_verified(std::string_view event_id) {
  const std::uint32_t* position = by_event_.find(event_id);
  if (position == nullptr) return false;
  // The cursor passes only an unbroken verified run: with positions 0 and 2 marked it stays at 1,
  // and marking 1 then takes it to 3.
  packed_[*position].verified = true;
  while (first_unverified_ < packed_.size() && packed_[first_unverified_].verified) ++first_unverified_;
  return true;
}

std::vector<model::ContextBlobRef> BlobRefList::unverified() const {
  std::vector<model::ContextBlobRef> out;
  for (std::size_t i = first_unverified_; i < packed_.size(); ++i) {
    // References past the cursor may have been verified out of order, so each mark is still
    // checked.
    if (!packed_[i].verified) out.push_back(unpack(packed_[i]));
  }
  return out;
}

std::vector<model::ContextBlobRef> BlobRefList::first_of_each_blob() const {
  std::vector<std::uint32_t> positions;
  positions.reserve(by_blob_.size() + blob_collisions_.size());
  for (const auto& [head, position] : by_blob_) positions.push_back(position);
  positions.insert(positions.end(), blob_collisions_.begin(), blob_collisions_.end());
  // The map iterates in no useful order; sorting positions restores list order. No blob appears
  // twice between map and collisions, so nothing needs removing.
  std::sort(positions.begin(), positions.end());
  std::vector<model::ContextBlobRef> out;
  out.reserve(positions.size());
  for (const auto position : positions) out.push_back(unpack(packed_[position]));
  return out;
}

// `by_blob_` cannot answer this: a blob's first reference overall may belong to a message outside
// `history`, while a later one belongs to an entry in it.
std::vector<model::ContextBlobRef> BlobRefList::first_of_each_blob_in(const std::deque<ContextEntry>& history) const {
  std::vector<std::uint32_t> positions;
  for (const auto& entry : history) {
    std::string_view source = entry.id;
    // A tool result is recorded under its terminal's transaction, which its reference names.
    if (entry.message.role == "tool" && source.ends_with(kToolResultIdSuffix)) {
      source.remove_suffix(kToolResultIdSuffix.size());
    }
    if (const std::uint32_t* position = by_source_.find(source)) positions.push_back(*position);
  }
  // By blob, then position: the first of each run is that blob's first reference.
  std::vector<std::pair<Digest32, std::uint32_t>> by_blob;
  by_blob.reserve(positions.size());
  for (const auto position : positions) by_blob.emplace_back(blob_of(packed_[position]), position);
  // With blob A at positions 5 and 2 and blob B at 3, this gives (A,2), (A,5), (B,3), and the loop
  // keeps 2 and 3.
  std::sort(by_blob.begin(), by_blob.end());
  positions.clear();
  for (std::size_t i = 0; i < by_blob.size(); ++i) {
    if (i == 0 || by_blob[i].first != by_blob[i - 1].first) positions.push_back(by_blob[i].second);
  }
  // The survivors are in digest order until this sort.
  std::sort(positions.begin(), positions.end());
  std::vector<model::ContextBlobRef> out;
  out.reserve(positions.size());
  for (const auto position : positions) out.push_back(unpack(packed_[position]));
  return out;
}

std::vector<model::ContextBlobRef> BlobRefList::all() const {
  std::vector<model::ContextBlobRef> out;
  out.reserve(packed_.size());
  for (const auto& p : packed_) out.push_back(unpack(p));
  return out;
}

std::vector<model::ContextBlobRef> BlobRefList::of_entries(const std::deque<ContextEntry>& history) const {
  std::vector<std::uint32_t> positions;
  for (const auto& entry : history) {
    // The id is matched as it stands, without removing `kToolResultIdSuffix` as
    // `first_of_each_blob_in` does.
    if (const std::uint32_t* position = by_source_.find(entry.id)) positions.push_back(*position);
  }
  std::sort(positions.begin(), positions.end());
  // Entries sharing an id yield the same position; `unique` drops only neighbours, hence the sort
  // before it: 4, 1, 4 becomes 1, 4.
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::vector<model::ContextBlobRef> out;
  out.reserve(positions.size());
  for (const auto position : positions) out.push_back(unpack(packed_[position]));
  return out;
}

// The order of `packed_` must survive this, since `by_blob_` and `blob_collisions_` keep their
// positions into it.
void BlobRefList::compact() {
  by_event_.compact();
  by_source_.compact();
  packed_.shrink_to_fit();
}

}  // namespace mirvak::kernel::engine
