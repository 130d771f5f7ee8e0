// Fuzz target: A content blob's "metadata.json".
#include "kernel/ports/content_blob.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  mirvak::fuzz::json_round_trip<mirvak::kernel::ports::ContentBlobRef>(mirvak::fuzz::as_text(data, size));
  return 0;
}
