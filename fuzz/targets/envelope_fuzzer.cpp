// Fuzz target: a sealed line of the event log ("log.jsonl").
#include "audit/envelope.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirvak::fuzz::round_trip(
      mirvak::fuzz::as_text(data, size), [](std::string_view t) { return mirvak::audit::envelope_from_json(t); },
      [](const mirvak::audit::Envelope& e) { return mirvak::audit::to_json_text(e); });
  return 0;
}
