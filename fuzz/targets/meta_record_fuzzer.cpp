// Fuzz target: A journal meta record, as a journal line's payload holds it.
#include "kernel/model/journal_meta.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirvak::fuzz::json_round_trip<mirvak::kernel::model::JournalMetaFull>(mirvak::fuzz::as_text(data, size));
  return 0;
}
