// Fuzz target: What a Playwright run leaves for playwright_test to read: its JSON report (here as the
// standard output it may be printed to) summarised, and the process output read for a failure or a
// web server's source location when the report is missing. The workspace does not exist, so no path
// the input names reads a file.
#include "kernel/json/value_tree.hpp"
#include "kernel/tools/playwright/report.hpp"
#include "record_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace pw = mirvak::kernel::tools::playwright;
  constexpr std::string_view kWorkspace = "/nonexistent/mirvak-fuzz/workspace";
  constexpr std::string_view kWorkingDirectory = "/nonexistent/mirvak-fuzz/workspace/app";
  const std::string_view text = mirvak::fuzz::as_text(data, size);
  // As the report is read from the standard output when the run folder holds none.
  if (auto report = mirvak::kernel::json::parse_value(text)) {
    const auto summary = pw::summarize_report(*report, kWorkspace, kWorkingDirectory);
    if (summary.failures.size() > 1) mirvak::fuzz::fail("a report summary keeps more than one failure");
    if (summary.tests.size() > pw::kSummaryTitleLimit) mirvak::fuzz::fail("a report summary keeps too many titles");
    if (summary.spec_files.size() > pw::kSummarySpecFileLimit) {
      mirvak::fuzz::fail("a report summary keeps too many spec files");
    }
  }
  (void)pw::partial_output_summary(text, kWorkspace, kWorkingDirectory);
  (void)pw::web_server_source_location(text, kWorkspace, kWorkingDirectory);
  return 0;
}
