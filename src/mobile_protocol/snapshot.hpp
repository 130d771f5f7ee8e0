// MlsEndpointSnapshot: the endpoint's whole state as one compact JSON object, with the bounds a
// snapshot read back from disk must keep.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "mobile_protocol/bytes.hpp"
#include "mobile_protocol/error.hpp"

namespace mirvak::mobile_protocol {

inline constexpr int kSnapshotSchemaVersion = 1;
inline constexpr std::size_t kMaxSnapshotBytes = 4u << 20;
inline constexpr std::size_t kMaxSnapshotIdentityBytes = 256;
inline constexpr std::size_t kMaxSnapshotSignerBytes = 256;
inline constexpr std::size_t kMaxSnapshotEntries = 4096;
inline constexpr std::size_t kMaxSnapshotKeyBytes = 4096;
inline constexpr std::size_t kMaxSnapshotValueBytes = 1u << 20;

struct MlsEndpointSnapshot {
  Bytes identity;
  Bytes signer_public;
  std::vector<std::pair<Bytes, Bytes>> storage;  // sorted by key
  std::optional<Bytes> group_id;
};

/// {"schema_version":1,"identity":[..],"signer_public":[..],"storage":[[[key],[value]],..],"group_id":[..]|null}
[[nodiscard]] Result<Bytes> write_snapshot(const MlsEndpointSnapshot& snapshot);

/// Parses and bounds-checks a snapshot (kInvalidArgument with the reason). An absent `group_id`
/// means no group; the other keys are required ("missing field `storage`").
[[nodiscard]] Result<MlsEndpointSnapshot> read_snapshot(ByteView bytes);

}  // namespace mirvak::mobile_protocol
