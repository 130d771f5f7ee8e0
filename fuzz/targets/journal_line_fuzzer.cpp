// Fuzz target: A line of the write-ahead journal ("journal.jsonl").
#include "kernel/model/journal_entry.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = mirvak::fuzz::as_text(data, size);
  mirvak::fuzz::json_round_trip<mirvak::kernel::model::JournalEntryFull>(text);
  mirvak::fuzz::direct_read_agrees<mirvak::kernel::model::JournalEntryFull>(text);
  return 0;
}
