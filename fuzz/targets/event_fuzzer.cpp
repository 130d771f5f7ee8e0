// Fuzz target: An engine event, as an event-log envelope holds it.
#include "kernel/model/event.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirvak::fuzz::json_round_trip<mirvak::kernel::model::CoreEvent>(mirvak::fuzz::as_text(data, size));
  return 0;
}
