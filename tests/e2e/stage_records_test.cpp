// The records a stage is judged by, through the built program: under protection a stage can neither
// replace the workspace's withdrawals nor remove its turn's record, so a second and a third home are
// refused what it changed, its mirvak killed or not; what a request judged is told before any other
// refusal, and approving again shows it; each way out a refusal names works as typed, from outside the
// workspace. As root and as nobody.
#include "e2e/stage_request_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/nobody.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;

/// How a request is refused once the approval is withdrawn for `named`.
std::string withdrawn_for(const std::string& named) {
  return "the approval of workflow 'demo' was withdrawn because a stage changed " + named;
}

/// `path` holding `text` alone, its owner and mode kept.
void write_over(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class StageRecords : public StageRequestFixture {
 public:
  /// Whether the half of a case run as nobody can run here: only root drops to another user.
  [[nodiscard]] static bool nobody_possible_here(bool nobody) { return !nobody || test_support::can_run_as_nobody(); }

  /// The change a stage makes outside its workset: lib.sh, which check.sh sources, leaves a marker.
  static std::string plant_lib() { return "printf 'touch \"$PWD/markers/ran-planted\"\\n' > lib.sh"; }
  /// The control's change, inside the workset.
  static std::string within() { return "echo 'int x;' > src/x.c"; }

  /// Another home beside the case's, with the same model.
  fs::path another_home(const std::string& name) {
    const fs::path other = home.parent_path() / name;
    fs::create_directories(other);
    fs::copy_file(home / "config.toml", other / "config.toml");
    fs::permissions(other / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
    return other;
  }

  /// `command` run by sh from outside the workspace, as the program's user: a way out as typed.
  ProgramResult typed(const std::string& command) {
    ProgramOptions opts;
    opts.cwd = root.path().string();
    opts.timeout_seconds = 60;
    if (unprivileged) opts.run_as_id = kNobodyId;
    return run_binary("/bin/sh", {"-c", command}, opts);
  }

  /// The approve command a text names between backticks, run as typed from outside the workspace with
  /// the answer YES.
  ProgramResult approve_as_printed(const std::string& text) {
    const std::string start = "`mirvak workflow approve --ir ";
    const std::size_t at = text.rfind(start);
    EXPECT_NE(at, std::string::npos) << text;
    if (at == std::string::npos) return {};
    const std::size_t end = text.find('`', at + 1);
    const std::string ir = text.substr(at + start.size(), end - at - start.size());
    ProgramOptions opts;
    opts.cwd = root.path().string();
    opts.stdin_text = "YES\n";
    opts.timeout_seconds = 120;
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["MIRVAK_HOME"] = home.string();
    opts.env_overrides["USER"] = "tester";
    opts.env_overrides["GIT_CONFIG_NOSYSTEM"] = "1";
    opts.env_overrides["GIT_CONFIG_GLOBAL"] = "/dev/null";
    if (protection) opts.env_overrides["MIRVAK_PROTECTED_ACCEPTANCE"] = "1";
    if (unprivileged) opts.run_as_id = kNobodyId;
    opts.env_removed = {"MIRVAK_SESSION_ID", "MIRVAK_PROTECTED_ACCEPTANCE"};
    return run_program({"workflow", "approve", "--ir", ir}, opts);
  }

  /// A request killed once its stage has run `change` and said so (markers/started).
  void killed_after(const std::string& change) {
    bash(change + "; touch markers/started; sleep 120");
    builds();
    ProgramOptions opts;
    opts.interrupt_signal = SIGKILL;
    opts.interrupt_when = [this] { return fs::exists(ws("markers/started")); };
    const auto killed = request("r1", opts);
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
  }
};

/// Under protection, as root and as nobody.
class ProtectedStageRecords : public StageRecords {
 public:
  void SetUp() override { protection = true; }
};

/// With protection on and off.
class AnyStageRecords : public StageRecords, public ::testing::WithParamInterface<bool> {
 public:
  void SetUp() override { protection = GetParam(); }
};

// Two homes both approved: a stage of home A plants lib.sh outside its workset and replaces the
// workspace's withdrawals with an empty file. A's request is withdrawn, and so is every request of
// home B, which never runs the planted line; the control, a stage that writes only its workset, leaves
// both homes running.
TEST_F(ProtectedStageRecords, AStageCannotReplaceTheWithdrawalThatHoldsAnotherHome) {
  for (const bool nobody : {false, true}) {
    if (!nobody_possible_here(nobody)) GTEST_SKIP() << test_support::kNeedsRootForNobody;
    ASSERT_TRUE(nobody_confined());
    for (const bool planted : {true, false}) {
      const std::string name = std::string(nobody ? "nobody" : "root") + (planted ? "-planted" : "-control");
      SCOPED_TRACE(name);
      place("withdrawals-" + name);
      repository(workflow_ir({"sh check.sh"}));
      const fs::path home_a = home;
      const fs::path home_b = another_home("home-b");
      if (nobody) {
        ASSERT_NO_FATAL_FAILURE(as_nobody());
      }
      for (const fs::path& h : {home_a, home_b}) {
        home = h;
        approved();
      }
      home = home_a;
      bash((planted ? plant_lib() : within()) +
           "; rm -rf .mirvak/runs/withdrawals; : > .mirvak/runs/withdrawals; echo tried");
      builds();
      const auto first = request("r1");
      home = home_b;
      for (const char* task : {"r2", "r3"}) {
        if (!planted) builds();
        const auto later = request(task);
        if (!planted) {
          EXPECT_EQ(later.exit_code, 0) << task << ": " << later.err;
          continue;
        }
        EXPECT_EQ(later.exit_code, 1) << task << ": " << later.err;
        EXPECT_NE(later.err.find(withdrawn_for("lib.sh")), std::string::npos) << task << ": " << later.err;
      }
      EXPECT_FALSE(planted_ran()) << "the planted line ran";
      if (planted) {
        EXPECT_EQ(first.exit_code, 1);
        EXPECT_NE(first.err.find("halted at build: " + stage_changed_text("lib.sh") + kStageWithdrawnNote),
                  std::string::npos)
            << first.err;
      } else {
        EXPECT_EQ(first.exit_code, 0) << first.err;
      }
    }
  }
}

// A stage plants lib.sh, tries to remove the workspace's record of its turn and sleeps; its mirvak is
// killed. A request of a second home, then of a third, is refused naming lib.sh and never runs it; the
// control, whose stage wrote only its workset, lets the second home's request run.
TEST_F(ProtectedStageRecords, AKilledStagesTurnRecordIsOutOfItsReach) {
  for (const bool nobody : {false, true}) {
    if (!nobody_possible_here(nobody)) GTEST_SKIP() << test_support::kNeedsRootForNobody;
    ASSERT_TRUE(nobody_confined());
    for (const bool planted : {true, false}) {
      const std::string name = std::string(nobody ? "nobody" : "root") + (planted ? "-planted" : "-control");
      SCOPED_TRACE(name);
      place("turn-" + name);
      repository(workflow_ir({"sh check.sh"}));
      const fs::path home_a = home;
      const fs::path home_b = another_home("home-b");
      const fs::path home_c = another_home("home-c");
      if (nobody) {
        ASSERT_NO_FATAL_FAILURE(as_nobody());
      }
      for (const fs::path& h : {home_a, home_b, home_c}) {
        home = h;
        approved();
      }
      home = home_a;
      killed_after((planted ? plant_lib() : within()) + "; rm -f .mirvak/runs/workspace-turn");
      home = home_b;
      const auto second = request("r2");
      home = home_c;
      if (!planted) {
        // The killed stage's answer, left unused, serves the second home's stage.
        EXPECT_EQ(second.exit_code, 0) << second.err;
        EXPECT_FALSE(planted_ran());
        continue;
      }
      const auto third = request("r3");
      for (const auto* refused : {&second, &third}) {
        EXPECT_EQ(refused->exit_code, 1) << refused->err;
        EXPECT_NE(refused->err.find("lib.sh"), std::string::npos) << refused->err;
        EXPECT_NE(refused->err.find("withdrawn"), std::string::npos) << refused->err;
      }
      EXPECT_FALSE(planted_ran()) << "the killed stage's change ran";
    }
  }
}

// A stage killed with its change of lib.sh pending, and then the approval lock damaged every way: the
// next request judges the stage and says so, naming lib.sh, before what is wrong with the lock; the
// approve it names shows the withdrawal before it approves. The control: no stage left unjudged, and the
// request names only the lock.
TEST_P(AnyStageRecords, AKilledStagesJudgementIsToldBeforeADamagedLock) {
  const fs::path lock_rel = ".mirvak/workflows/demo/workflow.ir.json.lock";
  const struct {
    std::string name;
    std::function<void(const fs::path& lock)> damage;
  } cases[] = {
      {"cut", [](const fs::path& lock) { fs::resize_file(lock, fs::file_size(lock) / 2); }},
      {"emptied", [](const fs::path& lock) { fs::resize_file(lock, 0); }},
      {"zero-filled",
       [](const fs::path& lock) { write_over(lock, std::string(static_cast<std::size_t>(fs::file_size(lock)), '\0')); }},
      {"junk", [](const fs::path& lock) { write_over(lock, "junk\n"); }},
      {"folder",
       [](const fs::path& lock) {
         fs::remove(lock);
         fs::create_directory(lock);
       }},
      {"fifo",
       [](const fs::path& lock) {
         fs::remove(lock);
         ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
       }},
      {"link",
       [](const fs::path& lock) {
         fs::rename(lock, lock.string() + ".real");
         fs::create_symlink(lock.filename().string() + ".real", lock);
       }},
      {"mode-000", [](const fs::path& lock) { fs::permissions(lock, fs::perms::none); }},
      {"deleted", [](const fs::path& lock) { fs::remove(lock); }},
  };
  for (const bool nobody : {false, true}) {
    if (!nobody_possible_here(nobody)) GTEST_SKIP() << test_support::kNeedsRootForNobody;
    ASSERT_TRUE(nobody_confined());
    for (const auto& c : cases) {
      for (const bool planted : {true, false}) {
        const std::string name =
            std::string(nobody ? "nobody-" : "root-") + c.name + (planted ? "-planted" : "-control");
        SCOPED_TRACE(name);
        place("lock-" + name);
        repository(workflow_ir({"sh check.sh"}));
        if (nobody) {
          ASSERT_NO_FATAL_FAILURE(as_nobody());
        }
        approved();
        if (planted) {
          killed_after(plant_lib());
        } else {
          builds();
        }
        c.damage(ws(lock_rel.string()));
        const auto refused = request("r2");
        // A link to a lock in the workspace is read through; for root a lock of mode 000 reads.
        const bool lock_reads = c.name == "link" || (c.name == "mode-000" && !nobody);
        if (!planted) {
          // No stage left: the lock alone, or nothing where it reads.
          EXPECT_EQ(refused.exit_code, lock_reads ? 0 : 1) << refused.err;
          EXPECT_EQ(refused.err.find("withdrawn"), std::string::npos) << refused.err;
          continue;
        }
        EXPECT_EQ(refused.exit_code, 1) << refused.err;
        const std::size_t judged = refused.err.find(stage_changed_text("lib.sh"));
        EXPECT_NE(judged, std::string::npos) << refused.err;
        if (!lock_reads) {
          const std::size_t lock = refused.err.find("workflow approval: ");
          EXPECT_NE(lock, std::string::npos) << refused.err;
          EXPECT_LT(judged, lock) << refused.err;
        }
        EXPECT_FALSE(planted_ran()) << "the killed stage's change ran";
        // The lock's way out, then the approve, which shows what it accepts before it asks.
        const std::string aside = "move " + ws(lock_rel.string()).string() + " aside";
        if (refused.err.find(aside) != std::string::npos) {
          EXPECT_EQ(typed("mv '" + ws(lock_rel.string()).string() + "' '" + ws(lock_rel.string()).string() +
                          ".aside'")
                        .exit_code,
                    0);
        }
        const auto approval = approve_as_printed(refused.err);
        EXPECT_EQ(approval.exit_code, 0) << approval.err;
        // The damaged lock is named beside lib.sh: it changed before the stage was judged.
        const std::string shown = approval.out + approval.err;
        EXPECT_NE(shown.find(withdrawn_for("")), std::string::npos) << shown;
        EXPECT_NE(shown.find("lib.sh outside its write workset; approving it again accepts that change"),
                  std::string::npos)
            << shown;
      }
    }
  }
}

// The ways out of a workspace whose `.mirvak/runs` is a FIFO, a file of junk, a link or of mode 000, and of
// a withdrawal record made a folder: each is named, and followed as printed, from outside the workspace,
// lets the request run. For root a folder of mode 000 serves as it is (the control).
TEST_P(AnyStageRecords, EveryWayOutOfADamagedRecordWorksAsTyped) {
  const struct {
    std::string name;
    std::function<void(const fs::path& runs)> damage;
  } cases[] = {
      {"fifo", [](const fs::path& runs) { ASSERT_EQ(::mkfifo(runs.c_str(), 0644), 0); }},
      {"junk", [](const fs::path& runs) { put_file(runs, "junk\n"); }},
      {"link",
       [](const fs::path& runs) {
         fs::create_directories(runs.parent_path().parent_path().parent_path() / "elsewhere");
         fs::create_directory_symlink(runs.parent_path().parent_path().parent_path() / "elsewhere", runs);
       }},
      {"mode-000",
       [](const fs::path& runs) {
         fs::create_directories(runs);
         fs::permissions(runs, fs::perms::none);
       }},
  };
  for (const bool nobody : {false, true}) {
    if (!nobody_possible_here(nobody)) GTEST_SKIP() << test_support::kNeedsRootForNobody;
    ASSERT_TRUE(nobody_confined());
    for (const auto& c : cases) {
      const std::string name = std::string(nobody ? "nobody-" : "root-") + c.name;
      SCOPED_TRACE(name);
      place("runs-" + name);
      repository(workflow_ir({"sh check.sh"}));
      const fs::path runs = ws(".mirvak/runs");
      if (nobody) {
        ASSERT_NO_FATAL_FAILURE(as_nobody());
      }
      approved();
      fs::remove_all(runs);
      c.damage(runs);
      // Made by the program's user, who can then mend it.
      if (nobody) {
        ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
      }
      builds();
      const auto refused = request("r1");
      if (c.name == "mode-000" && !nobody) {
        EXPECT_EQ(refused.exit_code, 0) << refused.err;
        continue;
      }
      EXPECT_EQ(refused.exit_code, 1);
      EXPECT_TRUE(model->chat_requests().empty()) << refused.err;
      if (c.name == "mode-000") {
        const std::string chmod = "`chmod u+rwx " + runs.string() + "`";
        ASSERT_NE(refused.err.find(chmod), std::string::npos) << refused.err;
        EXPECT_EQ(typed(chmod.substr(1, chmod.size() - 2)).exit_code, 0);
      } else {
        ASSERT_NE(refused.err.find("move " + runs.string() + " aside and send the request again"), std::string::npos)
            << refused.err;
        EXPECT_EQ(typed("mv '" + runs.string() + "' '" + runs.string() + ".aside'").exit_code, 0);
      }
      const auto ran = request("r1");
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
    }
  }
  // A withdrawal record made a folder: the refusal names it and the approve; each, as printed, works.
  for (const bool nobody : {false, true}) {
    if (!nobody_possible_here(nobody)) GTEST_SKIP() << test_support::kNeedsRootForNobody;
    const std::string name = nobody ? "nobody" : "root";
    SCOPED_TRACE("withdrawal-folder-" + name);
    place("withdrawal-folder-" + name);
    repository(workflow_ir({"sh check.sh"}));
    const fs::path home_b = another_home("home-b");
    if (nobody) {
      ASSERT_NO_FATAL_FAILURE(as_nobody());
    }
    const fs::path home_a = home;
    for (const fs::path& h : {home_a, home_b}) {
      home = h;
      approved();
    }
    home = home_a;
    bash(plant_lib() + " && echo planted");
    builds();
    EXPECT_EQ(request("r1").exit_code, 1);
    std::vector<fs::path> records;
    for (const auto& entry : fs::directory_iterator(ws(".mirvak/runs/withdrawals"))) records.push_back(entry.path());
    ASSERT_EQ(records.size(), 1u);
    fs::remove(records[0]);
    fs::create_directories(records[0] / "inside");
    if (nobody) {
      ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
    }
    home = home_b;
    const auto refused = request("r2");
    EXPECT_EQ(refused.exit_code, 1);
    ASSERT_NE(refused.err.find(records[0].string() + " names (it does not read: it is a folder; move it aside"),
              std::string::npos)
        << refused.err;
    EXPECT_EQ(typed("mv '" + records[0].string() + "' '" + records[0].string() + ".aside'").exit_code, 0);
    const auto approval = approve_as_printed(refused.err);
    EXPECT_EQ(approval.exit_code, 0) << approval.err;
    // Approved knowing the change: the planted line is the user's now.
    builds();
    const auto ran = request("r3");
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Protection, AnyStageRecords, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("On") : std::string("Off");
});

}  // namespace
}  // namespace mirvak::e2e
