// The end-to-end helpers fail a case whose sanitized child reported, whatever the case expected of the
// child: a program that fails as mirvak fails (its message, exit status 1) and then commits a fault is
// run through each of them. Built in the sanitizer build only, where the faults are reported.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_program.hpp"
#include "e2e/sanitizer_report.hpp"
#include "e2e/tmux_pane.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

struct Fault {
  const char* name;
  // A text of the report's first line, which the case's failure quotes.
  const char* reported;
};

const Fault kFaults[] = {
    {"use-after-free", "ERROR: AddressSanitizer: heap-use-after-free"},
    {"undefined", "runtime error: signed integer overflow"},
    {"leak", "ERROR: LeakSanitizer: detected memory leaks"},
};

std::string fault_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SanitizerReport, AReportAfterTheExpectedErrorFailsTheCaseOfARunProgram) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    ProgramResult result;
    EXPECT_NONFATAL_FAILURE(result = run_binary(MIRVAK_SANITIZER_FAULT_PROGRAM, {fault.name}), fault.reported);
    // What a case that expects mirvak's error would assert holds; the report alone fails it.
    EXPECT_TRUE(result.err.starts_with("error: the expected message\n")) << result.err;
    EXPECT_EQ(result.exit_code, test_support::sanitizer_exit_status())
        << "CTest gives every test of the sanitizer build the sanitizers' own exit status (tests/CMakeLists.txt)";
  }
}

TEST(SanitizerReport, TheSanitizersStatusAloneFailsTheCase) {
  // The report goes to a file here, as when a runner redirects it: the status still tells.
  const test_support::TempDir dir;
  ProgramOptions options;
  options.env_overrides["ASAN_OPTIONS"] = "exitcode=" + std::to_string(test_support::sanitizer_exit_status()) +
                                          ":log_path=" + (dir.path() / "report").string();
  ProgramResult result;
  EXPECT_NONFATAL_FAILURE(result = run_binary(MIRVAK_SANITIZER_FAULT_PROGRAM, {"use-after-free"}, options),
                          "the sanitizers' exit status");
  EXPECT_EQ(result.err, "error: the expected message\n");
}

TEST(SanitizerReport, AProgramsOwnErrorIsNoReport) {
  const ProgramResult result = run_binary(MIRVAK_SANITIZER_FAULT_PROGRAM, {"none"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err, "error: the expected message\n");
}

TEST(SanitizerReport, AReportInATmuxPaneFailsTheCaseWhenThePaneEnds) {
  for (const Fault& fault : kFaults) {
    SCOPED_TRACE(fault.name);
    const test_support::TempDir dir;
    // As the REPL tests run mirvak: its standard error to a file, its status written last.
    dir.write("pane.sh", "cd '" + dir.path().string() + "'\n'" + std::string(MIRVAK_SANITIZER_FAULT_PROGRAM) + "' " +
                             fault.name + " 2> err.txt\necho $? > rc.tmp && mv rc.tmp rc\nexec sleep 120\n");
    auto pane = std::make_unique<TmuxPane>(dir.path(), dir.path() / "pane.sh");
    ASSERT_TRUE(pane->started()) << pane->start_output();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(dir.path() / "rc") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fs::exists(dir.path() / "rc")) << "the program in the pane did not end";
    EXPECT_EQ(fault_file_text(dir.path() / "rc"), std::to_string(test_support::sanitizer_exit_status()) + "\n");
    EXPECT_NONFATAL_FAILURE(pane.reset(), fault.reported);
  }
}

}  // namespace
}  // namespace mirvak::e2e
