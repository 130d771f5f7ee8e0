// A way out a request prints works as typed: the IR its mode keeps from the user names the chmod that lets
// the user read it, and once that ran, the request goes on.
#include "e2e/stage_request_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

class StageWayOut : public StageRequestFixture {};

TEST_F(StageWayOut, AnIrItsModeKeepsFromTheUserNamesTheChmodThatBringsItBack) {
  if (!nobody_possible()) {
    GTEST_SKIP() << nobody_possible().message();
  }
  place("ir-mode");
  repository(workflow_ir({"true"}));
  ASSERT_NO_FATAL_FAILURE(as_nobody());
  ASSERT_NO_FATAL_FAILURE(approved());
  const fs::path ir = ws(".mirvak/workflows/demo/workflow.ir.json");
  fs::permissions(ir, fs::perms::none);

  const auto refused = request("r1");
  EXPECT_NE(refused.exit_code, 0);
  const std::string said = refused.out + refused.err;
  const std::string step = "chmod u+rw " + ir.string();
  EXPECT_NE(said.find("workflow IR not found at " + ir.string() + ": Permission denied; no stage ran: once `" +
                      step + "` lets this user read it, make the request again"),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(ws("src/main.c")));

  // Typed as given, by the user it names.
  const auto from = said.find("once `");
  const auto to = said.find("` lets this user");
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos && from < to) << said;
  ProgramOptions as_user;
  as_user.run_as_id = test_support::kNobodyId;
  as_user.cwd = workspace.string();
  const auto mended = run_binary("/bin/sh", {"-c", said.substr(from + 6, to - from - 6)}, as_user);
  ASSERT_EQ(mended.exit_code, 0) << mended.err;

  builds();
  const auto ran = request("r1");
  EXPECT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  EXPECT_TRUE(fs::exists(ws("src/main.c")));
}

}  // namespace
}  // namespace mirvak::e2e
