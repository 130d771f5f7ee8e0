// The audit hash chain: how an envelope's hash is formed from its position, time, predecessor and
// the canonical form of its event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/model/envelope.hpp"
#include "kernel/model/event.hpp"

namespace mirvak::audit {

/// The `prev_hash` of the first envelope: 64 "0" characters.
inline constexpr std::string_view kGenesisHash = "0000000000000000000000000000000000000000000000000000000000000000";

/// 64 lower-case hexadecimal characters of the SHA-256 of `bytes`.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

/// offset in decimal, "|", ts, "|", prev_hash, "|", the event's canonical JSON. No tag, no length
/// prefix, no line end.
[[nodiscard]] std::string canonical_bytes(std::uint64_t offset, std::string_view ts,
                                          const kernel::model::CoreEvent& event, std::string_view prev_hash);

/// sha256_hex(canonical_bytes(...)).
[[nodiscard]] std::string envelope_hash(std::uint64_t offset, std::string_view ts,
                                        const kernel::model::CoreEvent& event, std::string_view prev_hash);

/// `envelope_hash` of an event given as its canonical JSON (`event_json`), as a log line holds it when
/// it was written in that form: the line's bytes are hashed without reading the event.
[[nodiscard]] std::string envelope_hash_of_json(std::uint64_t offset, std::string_view ts, std::string_view event_json,
                                                std::string_view prev_hash);

/// A new envelope holding copies of the inputs and their hash.
[[nodiscard]] kernel::model::Envelope seal(std::uint64_t offset, std::string_view ts,
                                           const kernel::model::CoreEvent& event, std::string_view prev_hash);

}  // namespace mirvak::audit
