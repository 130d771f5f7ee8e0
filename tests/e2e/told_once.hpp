// How a start tells a latest session that cannot go on: once, answering in a new session, and the start
// after it resumes that new session without telling anything again.
#pragma once

#include "e2e/run_program.hpp"
#include "support/model_server.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace mirvak::e2e {

/// The folders in `sessions`.
inline std::size_t session_count(const std::filesystem::path& sessions) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(sessions, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

/// Two REPL starts (`start` runs one on the input it is given) after damage that leaves the latest session
/// `old_id` of the home's `sessions` unable to go on. The first tells it once, `told` after "cannot
/// continue: " on a line that ends "; starting a new session", and answers in one new session; the second
/// resumes that session, tells nothing of the old one again and makes none.
inline void expect_told_once_and_left(test_support::ModelServer& server, const std::filesystem::path& sessions,
                                      const std::function<ProgramResult(std::string)>& start,
                                      const std::string& old_id, const std::string& told) {
  const std::string notice = "[mirvak] latest session " + old_id + " cannot continue: ";
  const std::size_t before = session_count(sessions);
  server.push(test_support::streamed_text_answer("Fresh."));
  const auto first = start("again\n");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_NE(first.out.find("Fresh."), std::string::npos) << first.out;
  const auto at = first.err.find(notice + told);
  ASSERT_NE(at, std::string::npos) << first.err;
  EXPECT_TRUE(first.err.substr(0, first.err.find('\n', at)).ends_with("; starting a new session")) << first.err;
  EXPECT_EQ(first.err.find(notice, at + 1), std::string::npos) << "told once: " << first.err;
  EXPECT_EQ(first.err.find("resumed latest session"), std::string::npos) << first.err;
  EXPECT_EQ(first.out.find("integrity failure"), std::string::npos) << first.out;
  EXPECT_EQ(session_count(sessions), before + 1);

  server.push(test_support::streamed_text_answer("Resumed."));
  const auto next = start("once more\n");
  ASSERT_EQ(next.exit_code, 0) << next.err;
  EXPECT_NE(next.out.find("Resumed."), std::string::npos) << next.out;
  EXPECT_EQ(next.err.find("cannot continue"), std::string::npos) << next.err;
  EXPECT_NE(next.err.find("[mirvak] resumed latest session"), std::string::npos) << next.err;
  EXPECT_EQ(next.out.find("integrity failure"), std::string::npos) << next.out;
  EXPECT_EQ(session_count(sessions), before + 1);
}

}  // namespace mirvak::e2e
