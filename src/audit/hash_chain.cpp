// The chain hash rule.
#include "audit/hash_chain.hpp"

#include "audit/canonical_event.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::audit {

// Computes the SHA-256 that ties an envelope to its predecessor. `seal` calls `envelope_hash`,
// which renders the event as canonical JSON and passes it to `envelope_hash_of_json`;
// `canonical_bytes` joins the same pieces into one string. Both routes go through
// `each_canonical_piece`, so the layout is defined once and they cannot drift apart.
std::string sha256_hex(std::string_view bytes) { return kernel::util::sha256_hex(bytes); }

namespace {

// The chain's canonical layout, "offset|ts|prev_hash|event_json", handed to `out` piece by piece:
// joined for `canonical_bytes`, fed straight to the hasher for `envelope_hash`.
template <class Out>
void each_canonical_piece(std::uint64_t offset, std::string_view ts, std::string_view prev_hash,
                          std::string_view event_json, Out&& out) {
  // Needs a name: the first view in the list points into this string, which must live until the
  // loop ends.
  const std::string number = std::to_string(offset);
  for (std::string_view piece : {std::string_view(number), std::string_view("|"), ts, std::string_view("|"), prev_hash,
                                 std::string_view("|"), event_json}) {
    out(piece);
  }
}

}  // namespace

std::string canonical_bytes(std::uint64_t offset, std::string_view ts, const kernel::model::CoreEvent& event,
                            std::string_view prev_hash) {
  const std::string event_json = canonical_event_json(event);
  std::string out;
  // 64 is for a hexadecimal `prev_hash`; 24 covers the offset's 20 digits at most plus three bars,
  // 23 in total.
  out.reserve(ts.size() + event_json.size() + 64 + 24);
  each_canonical_piece(offset, ts, prev_hash, event_json, [&](std::string_view piece) { out += piece; });
  return out;
}

std::string envelope_hash(std::uint64_t offset, std::string_view ts, const kernel::model::CoreEvent& event,
                          std::string_view prev_hash) {
  return envelope_hash_of_json(offset, ts, canonical_event_json(event), prev_hash);
}

std::string envelope_hash_of_json(std::uint64_t offset, std::string_view ts, std::string_view event_json,
                                  std::string_view prev_hash) {
  kernel::util::Sha256 hasher;
  // Hashing piece by piece gives the same digest as hashing the joined string, without building
  // it.
  each_canonical_piece(offset, ts, prev_hash, event_json, [&](std::string_view piece) { hasher.update(piece); });
  return hasher.finish_hex();
}

kernel::model::Envelope seal(std::uint64_t offset, std::string_view ts, const kernel::model::CoreEvent& event,
                             std::string_view prev_hash) {
  kernel::model::Envelope envelope;
  envelope.offset = offset;
  envelope.ts = std::string(ts);
  envelope.event = event;
  envelope.prev_hash = std::string(prev_hash);
  // Covers the four fields set above, so changing one of them later leaves `hash` out of step.
  envelope.hash = envelope_hash(offset, ts, event, prev_hash);
  return envelope;
}

}  // namespace mirvak::audit
