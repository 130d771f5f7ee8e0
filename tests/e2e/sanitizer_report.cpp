/*
 * Searches a child's captured output for the earliest sanitizer marker, cuts the report out from
 * there, and turns it, or failing that a matching exit status, into a gtest failure.
 */
#include "e2e/sanitizer_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "support/build_paths.hpp"

namespace mirvak::e2e {

std::string sanitizer_report(std::string_view output) {
  // The first line of each runtime's report; UndefinedBehaviorSanitizer's reads "FILE:LINE:COLUMN:
  // runtime error: ...".
  static constexpr std::array<std::string_view, 5> kStarts = {
      "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "ERROR: UndefinedBehaviorSanitizer", ": runtime error: ",
      "SUMMARY: UndefinedBehaviorSanitizer"};
  std::size_t first = std::string_view::npos;
  // A marker that is absent yields npos, the largest size_t, so min passes over it.
  for (const auto start : kStarts) first = std::min(first, output.find(start));
  if (first == std::string_view::npos) return {};
  // Backs up to the line's start to keep the file position: in "ok\na.cpp:3:5: runtime error: x"
  // the marker is at 12, the newline at 2, so the report starts at 3.
  const std::size_t line = output.rfind('\n', first);
  return std::string(output.substr(line == std::string_view::npos ? 0 : line + 1));
}

void expect_no_sanitizer_report(std::string_view program, int exit_code, std::string_view output) {
  const std::string report = sanitizer_report(output);
  // Zero turns the status check below off, or else each successful exit would count as a failure.
  const int status = test_support::sanitizer_exit_status();
  if (!report.empty()) {
    ADD_FAILURE() << program << " ended with a sanitizer report (exit status " << exit_code << "):\n" << report;
  } else if (status != 0 && exit_code == status) {
    ADD_FAILURE() << program << " ended with the sanitizers' exit status " << status
                  << " and no report in what it printed:\n"
                  << output;
  }
}

}  // namespace mirvak::e2e
