// Drives the built program as a user would.
#include "e2e/run_program.hpp"

#include <gtest/gtest.h>

namespace mirvak::e2e {
namespace {

TEST(ProgramEntry, VersionPrintsTheVersion) {
  auto r = run_program({"--version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "mirvak 0.3.1\n");
}

TEST(ProgramEntry, UnknownOptionIsAUsageError) {
  auto r = run_program({"--no-such-option"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("--no-such-option"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace mirvak::e2e
