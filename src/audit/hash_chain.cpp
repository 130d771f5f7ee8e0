// The chain hash rule.
#include "audit/hash_chain.hpp"

#include "audit/canonical_event.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::audit {

std::string sha256_hex(std::string_view bytes) { return kernel::util::sha256_hex(bytes); }

std::string canonical_bytes(std::uint64_t offset, std::string_view ts,
                            const kernel::model::CoreEvent& event, std::string_view prev_hash) {
  const std::string event_json = canonical_event_json(event);
  std::string out;
  out.reserve(ts.size() + event_json.size() + 64 + 24);
  out += std::to_string(offset);
  out += '|';
  out += ts;
  out += '|';
  out += prev_hash;
  out += '|';
  out += event_json;
  return out;
}

std::string envelope_hash(std::uint64_t offset, std::string_view ts,
                          const kernel::model::CoreEvent& event, std::string_view prev_hash) {
  // The bytes of `canonical_bytes`, fed piece by piece instead of joined first.
  const std::string event_json = canonical_event_json(event);
  kernel::util::Sha256 hasher;
  hasher.update(std::to_string(offset)).update("|").update(ts).update("|").update(prev_hash).update("|");
  return hasher.update(event_json).finish_hex();
}

Envelope seal(std::uint64_t offset, std::string_view ts, const kernel::model::CoreEvent& event,
              std::string_view prev_hash) {
  Envelope envelope;
  envelope.offset = offset;
  envelope.ts = std::string(ts);
  envelope.event = event;
  envelope.prev_hash = std::string(prev_hash);
  envelope.hash = envelope_hash(offset, ts, event, prev_hash);
  return envelope;
}

}  // namespace mirvak::audit
