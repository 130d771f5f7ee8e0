// JSON form of the event log's envelope.
#include "kernel/model/envelope.hpp"

#include "kernel/json/json.hpp"
#include "kernel/json/record.hpp"

namespace mirvak::kernel::model {

// Both hashes are handled here as plain fields: nothing in this schema computes them or compares
// them with the event.
MIRVAK_JSON_DECLARE(Envelope) {
  using kernel::json::field;
  static const auto schema = kernel::json::record<Envelope>(
      "Envelope", {field<&Envelope::offset>("offset"), field<&Envelope::ts>("ts"), field<&Envelope::event>("event"),
                   field<&Envelope::prev_hash>("prev_hash"), field<&Envelope::hash>("hash")});
  return schema;
}

// Returns a plain string, so a caller gets no error to check, unlike when reading.
std::string to_json_text(const Envelope& envelope) { return kernel::json::to_json_lossy(envelope); }

// Malformed text is reported through the ReadError.
std::expected<Envelope, kernel::json::ReadError> envelope_from_json(std::string_view text) {
  return kernel::json::from_json<Envelope>(text);
}

}  // namespace mirvak::kernel::model
