// What a stage's commands or a gate's program left running has ended before the next gate, whatever its
// environment says: mirvak is the subreaper of its descendants, and descent decides, not a variable any
// process can set. Without protection (under it a command's and a gate's processes end with their room).
#include "e2e/stage_request_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

class StageDescent : public StageRequestFixture {
 protected:
  /// A place whose gates are `gates` and then the gate that gives a planting process time to act
  /// (`planting_scripts`).
  void planted_place(const std::string& name, std::vector<std::string> gates, bool nobody) {
    place(name);
    planting_scripts();
    gates.emplace_back("sh gate.sh");
    repository(workflow_ir(gates));
    if (nobody) {
      ASSERT_NO_FATAL_FAILURE(as_nobody());
    }
  }

  /// The request passes with the process ended before the last gate: it ran (the positive control),
  /// the gate ran, and lib.sh was never planted.
  void ends_before_the_gate() {
    ASSERT_NO_FATAL_FAILURE(approved());
    const auto ran = request("r1");
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_TRUE(fs::exists(ws("markers/escaped")));
    EXPECT_TRUE(fs::exists(ws("markers/gate"))) << ran.err;
    EXPECT_FALSE(planted_ran()) << "what was left running planted lib.sh for the gate";
    EXPECT_EQ(whole_file(ws("lib.sh")), "exit 0\n");
  }
};

// A stage's command leaves the process naming another session, its environment kept or cleared; a
// gate's program leaves it, naming a session or none. Root and nobody alike.
TEST_F(StageDescent, WhatWasLeftRunningEndsBeforeTheNextGateWhateverItsEnvironment) {
  const struct {
    std::string name;
    /// Run by the stage; empty: by the first gate.
    std::string stage;
    std::string gate;
  } cases[] = {
      {"stage-kept", left_running("MIRVAK_SESSION_ID=another-session"), ""},
      {"stage-cleared", left_running("env -i MIRVAK_SESSION_ID=another-session"), ""},
      {"gate-plain", "", left_running("")},
      {"gate-named", "", left_running("MIRVAK_SESSION_ID=another-session")},
  };
  for (const bool nobody : {false, true}) {
    if (nobody && !nobody_possible()) {
      GTEST_SKIP() << nobody_possible().message();
    }
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (nobody ? " as nobody" : " as root"));
      std::vector<std::string> gates;
      if (!c.gate.empty()) gates.push_back(c.gate);
      planted_place(c.name + (nobody ? "-nobody" : ""), gates, nobody);
      if (!c.stage.empty()) bash(c.stage + "; echo left");
      builds();
      ASSERT_NO_FATAL_FAILURE(ends_before_the_gate());
    }
  }
}

// The REPL's own session ran a command before the request, so its commands have run in this mirvak: a
// stage's process naming that session is still no process of a command running now, and ends before the
// gate. Root and nobody alike.
TEST_F(StageDescent, AProcessNamingTheReplsOwnSessionEndsBeforeTheGate) {
  for (const bool nobody : {false, true}) {
    if (nobody && !nobody_possible()) {
      GTEST_SKIP() << nobody_possible().message();
    }
    SCOPED_TRACE(nobody ? "as nobody" : "as root");
    planted_place(nobody ? "own-session-nobody" : "own-session", {}, nobody);
    ASSERT_NO_FATAL_FAILURE(approved());
    bash("printf %s \"$MIRVAK_SESSION_ID\" > markers/own-session");
    answer("noted");
    bash(left_running("MIRVAK_SESSION_ID=$(cat markers/own-session)") + "; echo left");
    builds();
    const auto ran = run({}, "note the session\n@workflow:demo @task:r1 the program\n");
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    ASSERT_FALSE(whole_file(ws("markers/own-session")).empty()) << ran.out;
    EXPECT_TRUE(fs::exists(ws("markers/escaped")));
    EXPECT_TRUE(fs::exists(ws("markers/gate"))) << ran.err;
    EXPECT_FALSE(planted_ran()) << "what was left running planted lib.sh for the gate";
    EXPECT_EQ(whole_file(ws("lib.sh")), "exit 0\n");
  }
}

}  // namespace
}  // namespace mirvak::e2e
