// Fuzz target: a sealed line of the event log ("log.jsonl").
#include "kernel/model/envelope.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirvak::fuzz::round_trip(
      mirvak::fuzz::as_text(data, size),
      [](std::string_view t) { return mirvak::kernel::model::envelope_from_json(t); },
      [](const mirvak::kernel::model::Envelope& e) { return mirvak::kernel::model::to_json_text(e); });
  return 0;
}
