// A gate whose script lies out of the workspace, named by a relative or an absolute path (a package in a
// larger repository, its shared scripts one level up): the approval holds it by that path and its
// content, so a change of it by the user after the approval, or by the stage itself, is refused before
// it runs; under protection a gate that cannot reach it names it.
#include "e2e/stage_request_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

class GateFilesOut : public StageRequestFixture {
 protected:
  /// The scripts folder beside the workspace, its check.sh sourcing lib.sh beside it.
  [[nodiscard]] fs::path scripts() const { return workspace.parent_path() / "scripts"; }
  [[nodiscard]] fs::path marker() const { return workspace.parent_path() / "ran-changed"; }

  /// A place named `name` gated by `gate`, with the shared scripts one level up.
  void shared_scripts(const std::string& name, const std::string& gate) {
    place(name);
    put_file(scripts() / "check.sh", ". \"" + (scripts() / "lib.sh").string() + "\"\n", fs::perms::owner_all);
    put_file(scripts() / "lib.sh", "exit 0\n");
    repository(workflow_ir({gate}));
  }

  /// The gate of each form for the place `name`: the shared script by a relative path, by an absolute
  /// one, and run itself.
  [[nodiscard]] std::string gate_of(int form, const std::string& name) const {
    if (form == 0) return "sh ../scripts/check.sh";
    if (form == 1) return "sh " + (fs::canonical(root.path()) / name / "scripts/check.sh").string();
    return "../scripts/check.sh";
  }
};

// Approved, the request runs the shared script and passes (the control); then the script, or the file
// it sources, changed by the user: the next request is refused before anything runs, the change never
// run and no model called.
TEST_F(GateFilesOut, AScriptOutOfTheWorkspaceChangedAfterTheApprovalIsRefused) {
  for (int form = 0; form < 3; ++form) {
    for (const std::string changed : {"check.sh", "lib.sh"}) {
      const std::string name = "form-" + std::to_string(form) + "-" + changed;
      const std::string gate = gate_of(form, name);
      SCOPED_TRACE(gate + ", " + changed + " changed");
      shared_scripts(name, gate);
      ASSERT_NO_FATAL_FAILURE(approved());
      builds();
      const auto ran = request("r1");
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      const std::size_t called = model->chat_requests().size();
      put_file(scripts() / changed, "touch '" + marker().string() + "'\n", fs::perms::owner_all);
      // Scripted as the first: a program that let the request run would reach the gate and run the change.
      builds();
      const auto refused = request("r2");
      EXPECT_EQ(refused.exit_code, 1) << refused.err;
      EXPECT_NE(refused.err.find("a file the workflow runs changed since workflow 'demo' was approved"),
                std::string::npos)
          << refused.err;
      EXPECT_FALSE(fs::exists(marker()));
      EXPECT_EQ(model->chat_requests().size(), called);
    }
  }
}

// A stage that rewrites the shared script out of its workspace: its gate is refused before it runs,
// naming the script by its path, as root and as nobody. The positive control is the first request.
TEST_F(GateFilesOut, AScriptOutOfTheWorkspaceAStageRewritesIsRefusedBeforeItsGate) {
  for (const bool nobody : {false, true}) {
    SCOPED_TRACE(nobody ? "nobody" : "root");
    if (nobody && !nobody_possible()) {
      GTEST_SKIP() << nobody_possible().message();
    }
    shared_scripts(nobody ? "stage-nobody" : "stage-root", "sh ../scripts/check.sh");
    if (nobody) {
      ASSERT_NO_FATAL_FAILURE(as_nobody());
    }
    ASSERT_NO_FATAL_FAILURE(approved());
    builds();
    const auto ran = request("r1");
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    bash("printf \"touch '%s'\\n\" \"" + marker().string() + "\" > ../scripts/check.sh && echo rewritten");
    builds();
    const auto halted = request("r2");
    EXPECT_EQ(halted.exit_code, 1) << halted.err;
    EXPECT_NE(halted.err.find("halted at build: " + (fs::canonical(scripts()) / "check.sh").string() +
                              " changed since the workflow was approved"),
              std::string::npos)
        << halted.err;
    EXPECT_FALSE(fs::exists(marker()));
  }
}

// Under protection the gate's room does not show the folder above the workspace: the failure names the
// script and why after the exit status. The same gate of a script inside the workspace passes (the
// control).
TEST_F(GateFilesOut, AConfinedGateThatCannotReachAScriptOutOfTheWorkspaceNamesIt) {
  protection = true;
  place("control");
  repository(workflow_ir({"sh check.sh"}));
  ASSERT_NO_FATAL_FAILURE(approved());
  builds();
  const auto passed = request("r1");
  EXPECT_EQ(passed.exit_code, 0) << passed.err;

  for (int form = 0; form < 2; ++form) {
    const std::string name = "confined-" + std::to_string(form);
    const std::string gate = gate_of(form, name);
    SCOPED_TRACE(gate);
    shared_scripts(name, gate);
    ASSERT_NO_FATAL_FAILURE(approved());
    builds();
    const auto failed = request("r2");
    EXPECT_EQ(failed.exit_code, 1) << failed.err;
    EXPECT_NE(failed.err.find("script `" + gate + "` exited 2 (expected 0); \"" +
                              (fs::canonical(scripts()) / "check.sh").string() +
                              "\" lies outside the workspace, which a confined gate cannot reach"),
              std::string::npos)
        << failed.err;
  }
}

}  // namespace
}  // namespace mirvak::e2e
