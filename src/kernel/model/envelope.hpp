// One sealed line of the event log: an event with its position, time and chain hashes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kernel/json/fwd.hpp"
#include "kernel/model/event.hpp"

namespace mirvak::kernel::model {

struct Envelope {
  std::uint64_t offset = 0;  ///< position in the log, given by the event store
  std::string ts;            ///< RFC 3339 UTC time of the append
  kernel::model::CoreEvent event;
  std::string prev_hash;  ///< the previous envelope's hash
  std::string hash;       ///< this envelope's chain hash

  bool operator==(const Envelope&) const = default;
};

MIRVAK_JSON_DECLARE(Envelope);

/// The compact JSON line of the envelope (without the line feed): "offset", "ts", "event",
/// "prev_hash", "hash".
[[nodiscard]] std::string to_json_text(const Envelope& envelope);
/// Reads an envelope; all five keys are required.
[[nodiscard]] std::expected<Envelope, kernel::json::ReadError> envelope_from_json(std::string_view text);

}  // namespace mirvak::kernel::model
