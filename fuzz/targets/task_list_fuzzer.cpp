// Fuzz target: The task list ("tasks.json").
#include "kernel/model/task.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirvak::fuzz::json_round_trip<mirvak::kernel::model::TaskStoreSchema>(mirvak::fuzz::as_text(data, size));
  return 0;
}
