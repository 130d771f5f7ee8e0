// A sanitizer's report in what a child of a test printed. A sanitized mirvak that reports prints the
// report on its standard error (or to a log file the runner chose) and ends with the sanitizers' own
// status (support/build_paths.hpp); the case that started it fails either way, whatever it expected of
// the program: a fault after the expected message would otherwise pass as mirvak's own error.
#pragma once

#include <string>
#include <string_view>

namespace mirvak::e2e {

/// The report in `output`, from the line that starts it to the end; empty when there is none.
[[nodiscard]] std::string sanitizer_report(std::string_view output);

/// Fails the running case, once and non-fatally, when `output` holds a sanitizer report or `exit_code`
/// is the sanitizers' status. `program` names what ran.
void expect_no_sanitizer_report(std::string_view program, int exit_code, std::string_view output);

}  // namespace mirvak::e2e
