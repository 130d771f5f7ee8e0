// Fuzz target: A workflow IR file ("workflow.ir.json"), read and checked against its schema as a run
// does before trusting it; what reads, writes back to text that reads again the same.
#include "kernel/model/workflow/workflow_ir.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using mirvak::kernel::model::workflow::WorkflowIR;
  const std::string_view text = mirvak::fuzz::as_text(data, size);
  mirvak::fuzz::json_round_trip<WorkflowIR>(text);
  if (auto ir = mirvak::kernel::json::from_json<WorkflowIR>(text)) (void)ir->validate_schema();
  return 0;
}
