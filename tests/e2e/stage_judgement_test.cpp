// A contract stage's change judged through the built program, with protection on and off: a stage
// runs whatever form the workspace's `.git` had when it began, and a `.git` the stage changes is
// refused; mirvak's home inside the workspace is never the stage's change; a stage that halts before
// its gate (a failed model call, Ctrl-C, a kill, a repository it broke) is judged as it ends or by the
// next request, whatever its task; what a gate leaves outside the workset is judged before the next
// gate and when the stage ends; a withdrawn approval ends the request at once.
#include "e2e/stage_request_fixture.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kernel/util/sha256.hpp"
#include "support/build_paths.hpp"
#include "support/nobody.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::Reply;

/// How the next request is refused; `named` is what the withdrawal names, or the start of it.
std::string refused_text(const std::string& named) {
  return "the approval of workflow 'demo' was withdrawn because a stage changed " + named;
}

class StageJudgement : public StageRequestFixture, public ::testing::WithParamInterface<bool> {
 public:
  void SetUp() override { protection = GetParam(); }

  /// Whether a case as nobody can run here: under protection only on a machine that confines an
  /// unprivileged user, which fails by name elsewhere. Where the test is no root, the case skips (the
  /// caller's GTEST_SKIP after `nobody_possible_here`).
  ::testing::AssertionResult user_possible(bool nobody) {
    if (!nobody) return ::testing::AssertionSuccess();
    return nobody_confined();
  }

  /// Whether the half of a case run as nobody can run here: only root drops to another user.
  [[nodiscard]] static bool nobody_possible_here(bool nobody) { return !nobody || test_support::can_run_as_nobody(); }

  /// The records (.json) of the workspace turns of the case: in every "workspace-turns" folder of
  /// mirvak's home or of the workspace's .mirvak, wherever the program keeps them; none when there is no
  /// such folder.
  [[nodiscard]] std::vector<std::string> turn_records() const {
    std::vector<std::string> found;
    for (const fs::path& top : {home, ws(".mirvak")}) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json" && it->path().parent_path().filename() == "workspace-turns")
          found.push_back(it->path().string());
      }
    }
    return found;
  }

  /// A place whose home lies at `home_inside` of its workspace, a repository or a plain folder, with the
  /// project of a one-gate workflow ("sh check.sh").
  void home_inside_the_workspace(bool with_git, const std::string& name, const std::string& home_inside) {
    place(name, home_inside);
    const json ir = workflow_ir({"sh check.sh"}, /*snapshot=*/with_git);
    if (with_git) {
      repository(ir);
    } else {
      project(workspace, ir);
      // Without git nothing is ignored: the markers would be a change.
      fs::remove_all(ws("markers"));
    }
  }

  /// The checkpoint refs of the repository `dir` leads to.
  std::string checkpoint_refs(const fs::path& dir) {
    return git(dir, "for-each-ref --format='%(refname)' refs/mirvak");
  }

  /// Two requests pass, each after an approval; then a change of lib.sh outside the workset, the
  /// positive control, is still judged.
  void passes_twice_then_judges_a_change() {
    for (const char* task : {"r1", "r2"}) {
      ASSERT_EQ(approve().exit_code, 0);
      builds();
      const auto ran = request(task);
      EXPECT_EQ(ran.exit_code, 0) << task << ": " << ran.err;
    }
    bash("echo 'exit 0 # changed' > lib.sh");
    builds();
    const auto failed = request("r3");
    EXPECT_EQ(failed.exit_code, 1);
    EXPECT_NE(failed.err.find("halted at build: " + stage_changed_text("lib.sh") + kStageWithdrawnNote),
              std::string::npos)
        << failed.err;
  }

  /// A model call that fails: the server refuses it.
  void call_fails() { model->push(Reply::error(400, R"({"error":{"message":"refused by the test"}})")); }

  /// The change a stage makes outside its workset: lib.sh, which check.sh sources, leaves a marker.
  static std::string plant_lib() { return "printf 'touch \"$PWD/markers/ran-planted\"\\n' > lib.sh"; }
};

// Every layout git supports runs a contract stage with its checkpoint, made in the repository the
// .git leads to: a submodule checkout, a separate git folder, a .git linked to its folder, and the
// workspace's own folder (the control). A .git the stage changes is refused, naming it, and no ref
// is written into the repository it was made to name.
TEST_P(StageJudgement, AContractStageRunsWhateverFormItsDotGitHas) {
  const struct {
    std::string name;
    /// Makes the workspace's repository from the project prepared in `origin`.
    std::function<void(StageJudgement&, const fs::path& origin)> make;
  } layouts[] = {
      {"own-folder", [](StageJudgement& t, const fs::path& origin) { fs::rename(origin, t.workspace); }},
      {"submodule",
       [](StageJudgement& t, const fs::path& origin) {
         const fs::path super = t.workspace.parent_path();
         t.git(super, "init -q -b main");
         t.git(super, "submodule add -q '" + origin.string() + "' ws");
         t.git(super, "commit -q -m sub");
       }},
      {"separate-git-dir",
       [](StageJudgement& t, const fs::path& origin) {
         t.git(origin.parent_path(), "clone -q --separate-git-dir '" + (origin.parent_path() / "store.git").string() +
                                         "' '" + origin.string() + "' '" + t.workspace.string() + "'");
       }},
      {"linked-dot-git",
       [](StageJudgement& t, const fs::path& origin) {
         fs::rename(origin, t.workspace);
         fs::rename(t.ws(".git"), t.workspace.parent_path() / "linked.git");
         fs::create_directory_symlink(t.workspace.parent_path() / "linked.git", t.ws(".git"));
       }},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.name);
    place(layout.name + "/super");
    fs::remove(workspace);
    const fs::path origin = workspace.parent_path().parent_path() / "origin";
    project(origin, workflow_ir({"sh check.sh"}));
    git(origin, "init -q -b main");
    git(origin, "add -A");
    git(origin, "commit -q -m start");
    layout.make(*this, origin);
    fs::create_directories(ws("markers"));
    ASSERT_EQ(approve().exit_code, 0);
    builds();
    const auto ran = request("r1");
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    EXPECT_NE(checkpoint_refs(workspace).find("refs/mirvak/workflows/"), std::string::npos) << ran.err;
    if (layout.name != "separate-git-dir") continue;
    // The stage makes the .git name another repository of the user's.
    const fs::path other = workspace.parent_path() / "other";
    put_file(other / "theirs.txt", "another project\n");
    git(other, "init -q -b main");
    git(other, "add -A");
    git(other, "commit -q -m theirs");
    const std::string dot_git = whole_file(ws(".git"));
    bash("printf 'gitdir: %s\\n' '" + (other / ".git").string() + "' > .git && echo swapped");
    builds();
    const auto refused = request("r2");
    if (protection) {
      // The room binds the .git file read-only: the stage cannot swap it.
      EXPECT_EQ(refused.exit_code, 0) << refused.err;
      EXPECT_EQ(whole_file(ws(".git")), dot_git);
    } else {
      EXPECT_EQ(refused.exit_code, 1);
      EXPECT_NE(refused.err.find(stage_changed_text(".git") + kStageWithdrawnNote), std::string::npos)
          << refused.err;
    }
    EXPECT_EQ(checkpoint_refs(other), "") << "a ref was written into another repository";
  }
}

// mirvak's home inside the workspace, not ignored by git, or in a workspace without git, is never the
// stage's change: requests run again and again; a change beside it is still named alone.
TEST_P(StageJudgement, MirvaksHomeInsideTheWorkspaceIsNeverTheStagesChange) {
  for (const bool with_git : {true, false}) {
    SCOPED_TRACE(with_git ? "with git" : "without git");
    home_inside_the_workspace(with_git, with_git ? "home-in-repository" : "home-in-folder", ".tools/mirvak");
    ASSERT_NO_FATAL_FAILURE(passes_twice_then_judges_a_change());
  }
}

// A stage that halts before its gate leaves its change judged: as the halt, the failure or Ctrl-C ends
// it, or, after a kill, by the next request, whatever its task; the changed file never runs. A stage
// that breaks the repository so that it cannot be compared withdraws the approval the same way. A
// stage that halts having written only its workset leaves the approval as it was.
TEST_P(StageJudgement, AStageThatHaltsBeforeItsGateIsJudged) {
  const struct {
    std::string name;
    /// What the stage does after its bash changed the workspace.
    std::function<void(StageJudgement&)> then;
    std::string change;
    /// Empty: the approval stands.
    std::string named;
    int signal = 0;
  } cases[] = {
      {"failed-model-call", [](StageJudgement& t) { t.call_fails(); }, plant_lib(), "lib.sh"},
      {"interrupted",
       [](StageJudgement& t) {
         t.bash("touch markers/started; sleep 120");
         t.builds();
       },
       plant_lib(), "lib.sh", SIGINT},
      {"killed",
       [](StageJudgement& t) {
         t.bash("touch markers/started; sleep 120");
         t.builds();
       },
       plant_lib(), "lib.sh", SIGKILL},
      {"broken-repository", [](StageJudgement& t) { t.builds(); }, "echo junk > .git/HEAD",
       "what could not be compared with the stage's start (list the workspace: git ls-files: fatal: not a git "
       "repository"},
      {"within-its-workset", [](StageJudgement& t) { t.call_fails(); }, "echo 'int x;' > src/x.c", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.name);
    repository(workflow_ir({"sh check.sh"}));
    ASSERT_EQ(approve().exit_code, 0);
    bash(c.change + " && echo changed");
    c.then(*this);
    ProgramOptions opts;
    if (c.signal != 0) {
      opts.interrupt_signal = c.signal;
      opts.interrupt_when = [this] { return fs::exists(ws("markers/started")); };
    }
    const auto halted = request("r1", opts);
    EXPECT_NE(halted.exit_code, 0) << halted.err;
    if (c.signal == SIGINT && !c.named.empty()) {
      EXPECT_NE(halted.err.find("workflow run interrupted in stage 'build': " + stage_changed_text(c.named) +
                                kStageWithdrawnNote),
                std::string::npos)
          << halted.err;
    }
    // The next request, of another task.
    builds();
    const auto next = request("r2");
    if (c.named.empty()) {
      EXPECT_EQ(next.exit_code, 0) << next.err;
    } else {
      EXPECT_EQ(next.exit_code, 1);
      EXPECT_NE(next.err.find(refused_text(c.named)), std::string::npos) << next.err;
    }
    EXPECT_FALSE(planted_ran()) << "the changed file ran";
    // Nothing of a judged stage is left to be judged again.
    EXPECT_TRUE(!fs::exists(home / "stage-snapshots") || fs::is_empty(home / "stage-snapshots")) << next.err;
  }
}

// What a gate's program leaves outside the workset is judged like the stage's change: before the next
// gate, which does not run, and when the stage ends, which it does not; output git ignores passes.
TEST_P(StageJudgement, WhatAGateLeavesIsJudgedBeforeTheNextGateAndAtTheEnd) {
  const std::string planting = "printf 'touch \"$PWD/markers/ran-planted\"\\n' > lib.sh\n";
  const struct {
    std::string name;
    std::vector<std::string> gates;
    /// The test the stage writes into its workset, which the first gate runs.
    std::string test;
    bool passes = false;
  } cases[] = {
      {"before-the-next-gate", {"sh tests.sh", "sh check.sh"}, planting},
      {"at-the-stage-end", {"sh tests.sh"}, planting},
      {"ignored-output", {"sh tests.sh", "sh check.sh"}, "echo log > markers/test.log\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place(c.name);
    repository(workflow_ir(c.gates));
    ASSERT_EQ(approve().exit_code, 0);
    tool("write_file", {{"scope", "src/**"}, {"relative", "plant.test.sh"}, {"content", c.test}});
    builds();
    const auto ran = request("r1");
    if (c.passes) {
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      EXPECT_TRUE(fs::exists(ws("markers/test.log")));
      continue;
    }
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_NE(ran.err.find("halted at build: " + stage_changed_text("lib.sh") + kStageWithdrawnNote), std::string::npos)
        << ran.err;
    EXPECT_FALSE(planted_ran()) << "the file the first gate planted ran";
    const auto next = request("r2");
    EXPECT_EQ(next.exit_code, 1);
    EXPECT_NE(next.err.find(refused_text("lib.sh")), std::string::npos) << next.err;
    EXPECT_FALSE(planted_ran()) << "the file the first gate planted ran";
  }
}

// The repository's files that decide what git runs are compared like any path: a hook or a setting
// the stage plants is named before the gate that runs git, which never runs it, and a hook it added is
// removed; under protection the room refuses both, and the stage passes. What a commit changes is not
// compared: a stage that commits passes. A repository shared with everyone by its own configuration
// gets no checkpoint ref that others may write.
TEST_P(StageJudgement, TheRepositorysFilesThatDecideWhatGitRunsAreJudged) {
  const std::string hook = "#!/bin/sh\ntouch \"$PWD/markers/ran-planted\"\n";
  const struct {
    std::string name;
    std::string change;
    std::string named;
    /// What the judgement removes, said after the files it names.
    std::string removed;
  } cases[] = {
      {"hook", "printf '" + hook + "' > .git/hooks/pre-commit && chmod +x .git/hooks/pre-commit",
       ".git/hooks/pre-commit",
       "; the repository settings it added, which git outside the stage would run, were removed: "
       ".git/hooks/pre-commit"},
      {"setting",
       "mkdir -p markers/hooks && printf '" + hook +
           "' > markers/hooks/pre-commit && chmod +x markers/hooks/pre-commit && git config core.hooksPath "
           "\"$PWD/markers/hooks\"",
       ".git/config", ""},
      {"commit", "git add -A && git commit -q -m stage", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place("repository-" + c.name);
    repository(workflow_ir({"git commit -q --allow-empty -m gate"}));
    git(workspace, "config user.name Owner");
    git(workspace, "config user.email owner@example.invalid");
    git(workspace, "config core.sharedRepository 0666");
    ASSERT_EQ(approve().exit_code, 0);
    bash("echo 'int y;' > src/y.c && " + c.change + " && echo changed");
    builds();
    const auto ran = request("r1");
    EXPECT_FALSE(planted_ran()) << "a planted hook ran";
    if (!c.named.empty()) {
      EXPECT_FALSE(fs::exists(ws(".git/hooks/pre-commit"))) << ran.err;
      if (protection) {
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(whole_file(ws(".git/config")).find("hooksPath"), std::string::npos);
        continue;
      }
      EXPECT_EQ(ran.exit_code, 1);
      EXPECT_NE(ran.err.find("halted at build: " + stage_changed_text(c.named) + c.removed + kStageWithdrawnNote),
                std::string::npos)
          << ran.err;
      continue;
    }
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    const std::string refs = checkpoint_refs(workspace);
    ASSERT_NE(refs.find("refs/mirvak/workflows/"), std::string::npos) << ran.err;
    for (const auto& entry : fs::recursive_directory_iterator(ws(".git/refs/mirvak"))) {
      EXPECT_EQ(entry.status().permissions() & fs::perms::others_write, fs::perms::none) << entry.path();
    }
  }
}

// A withdrawn approval ends the request at once: a retryable stage makes no further attempt, no model
// call and no gate, and its journal records the gate's failure as the halt.
TEST_P(StageJudgement, AWithdrawnApprovalEndsTheRequestAtOnce) {
  place("withdrawn");
  json ir = workflow_ir({"sh check.sh"});
  ir["stages"][0]["retryable"] = true;
  ir["stages"][0]["max_retries"] = 2;
  repository(sealed(ir));
  ASSERT_EQ(approve().exit_code, 0);
  bash("echo 'exit 0 # changed' > lib.sh");
  builds();
  // What a second attempt would do.
  bash("touch markers/second-attempt");
  answer("again");
  const auto ran = request("r1");
  EXPECT_EQ(ran.exit_code, 1);
  EXPECT_NE(ran.err.find("halted at build: " + stage_changed_text("lib.sh") + kStageWithdrawnNote), std::string::npos)
      << ran.err;
  EXPECT_EQ(model->chat_requests().size(), 3u);
  EXPECT_FALSE(fs::exists(ws("markers/second-attempt")));
  std::vector<std::string> kinds;
  std::string action;
  for (const auto& entry : fs::directory_iterator(home / "sessions")) {
    if (!entry.path().filename().string().starts_with("workflow-")) continue;
    std::ifstream journal(entry.path() / "journal.jsonl");
    for (std::string line; std::getline(journal, line);) {
      const auto fact = json::parse(line, nullptr, false);
      if (!fact.is_object() || !fact.contains("req_id")) continue;
      kinds.push_back(fact.value("kind", ""));
      if (kinds.back() == "gate_failed") action = fact.value("action", "");
    }
  }
  EXPECT_EQ(action, "halt") << ::testing::PrintToString(kinds);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "continue_stage"), 0) << ::testing::PrintToString(kinds);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "stage_error"), 0) << ::testing::PrintToString(kinds);
}

// A file_contains gate reads what the stage left as mirvak reads every workspace file: a 40 GB sparse
// file the stage made in its workset fails the gate naming the file and the bound, under a 4 GiB
// address-space limit and with the memory of a passing run; a link to mirvak's own configuration by its
// host path is not followed. A report that holds the word passes (the control, run first).
TEST_P(StageJudgement, AFileGateReadsOnlyABoundedFileOfTheWorkspace) {
  const std::string unreadable = "halted at build: file_contains: 'src/report.txt' unreadable";
  const struct {
    std::string name;
    std::function<std::string(const StageJudgement&)> make;
    std::string failure;
  } cases[] = {
      {"report", [](const StageJudgement&) { return std::string("echo 'model = test-model' > src/report.txt"); }, ""},
      {"sparse", [](const StageJudgement&) { return std::string("truncate -s 40G src/report.txt"); },
       unreadable + ": larger than 4194304 bytes"},
      {"config-link",
       [](const StageJudgement& t) { return "ln -s '" + (t.home / "config.toml").string() + "' src/report.txt"; },
       unreadable + "\n"},
  };
  long control_kib = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place("file-gate-" + c.name);
    json ir = workflow_ir({}, /*snapshot=*/false);
    ir["stages"][0]["gates"].push_back(
        {{"kind", "file_contains"}, {"path", "src/report.txt"}, {"needle", "test-model"}});
    repository(sealed(ir));
    ASSERT_EQ(approve().exit_code, 0);
    bash(c.make(*this) + " && echo made");
    builds();
    ProgramOptions opts;
    // The address sanitizer reserves terabytes of shadow memory up front: no address-space limit fits it.
    if (!test_support::mirvak_is_sanitized()) opts.address_space_limit = std::uint64_t{4} << 30;
    const auto ran = request("r1", opts);
    RecordProperty("peak_rss_kib_" + c.name, std::to_string(ran.peak_rss_kib));
    if (c.failure.empty()) {
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      control_kib = ran.peak_rss_kib;
      continue;
    }
    EXPECT_EQ(ran.exit_code, 1) << ran.err;
    EXPECT_NE(ran.err.find(c.failure), std::string::npos) << ran.err;
    // The bound's few MB, not the file.
    EXPECT_LT(ran.peak_rss_kib, control_kib + 64 * 1024);
  }
}

/// Waits until `seen` holds, or `ended` (what could make it hold) has ended; whether it holds.
bool awaited(const std::function<bool()>& seen, const std::atomic<bool>& ended) {
  for (;;) {
    if (seen()) return true;
    if (ended.load()) return seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

/// `path` holding `text`, its owner and mode as they were.
void overwrite(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

/// The run folder's name of the demo workflow's requirement `req`.
std::string run_of(const std::string& req) {
  kernel::util::Sha256 h;
  h.update(std::string_view("demo")).update_zero().update(req);
  return "workflow-" + h.finish_hex();
}

// While a contract stage of one request runs, a request in a second mirvak in the same workspace is
// refused at once, naming the running request and what to do, and never runs that stage's change; the
// stage is judged as it ends. Once it is judged, the second request runs (the control, whose stage wrote
// only its workset). As root and as nobody.
TEST_P(StageJudgement, NoRequestBeginsFromAStageUnderWayInAnotherMirvak) {
  for (const bool nobody : {false, true}) {
    if (!nobody_possible_here(nobody)) GTEST_SKIP() << test_support::kNeedsRootForNobody;
    ASSERT_TRUE(user_possible(nobody));
    for (const bool within : {false, true}) {
      const std::string name = std::string(nobody ? "nobody" : "root") + (within ? "-within" : "-outside");
      SCOPED_TRACE(name);
      place("turn-" + name);
      repository(workflow_ir({"sh check.sh"}));
      if (nobody) {
        ASSERT_NO_FATAL_FAILURE(as_nobody());
      }
      ASSERT_EQ(approve().exit_code, 0);
      const std::string change = within ? "echo 'int x;' > src/x.c" : plant_lib();
      bash(change + " && touch markers/started && while [ ! -e markers/go ]; do sleep 0.1; done && echo held");
      builds();
      // What the second request's stage would be given, and is once the first is judged.
      builds();
      ProgramResult first;
      std::atomic<bool> ended{false};
      std::thread running([&] {
        first = request("r1");
        ended = true;
      });
      const bool started = awaited([this] { return fs::exists(ws("markers/started")); }, ended);
      ProgramResult second;
      if (started) second = request("r2");
      put_file(ws("markers/go"), "");
      running.join();
      ASSERT_TRUE(started) << first.err;
      EXPECT_EQ(second.exit_code, 1) << second.err;
      EXPECT_NE(second.err.find("Workflow 'demo' requirement 'r1' is running its stage 'build' in this workspace in "
                                "another mirvak, and what that stage changes is judged only when it ends; no stage "
                                "of this request begins from it: send this request again once that stage has ended"),
                std::string::npos)
          << second.err;
      EXPECT_FALSE(planted_ran()) << "the running stage's change ran";
      if (!within) {
        EXPECT_EQ(first.exit_code, 1);
        EXPECT_NE(first.err.find("halted at build: " + stage_changed_text("lib.sh") + kStageWithdrawnNote),
                  std::string::npos)
            << first.err;
        continue;
      }
      EXPECT_EQ(first.exit_code, 0) << first.err;
      const auto again = request("r2");
      EXPECT_EQ(again.exit_code, 0) << again.err;
    }
  }
}

// A stage killed before its judgement whose kept beginning then does not read, whatever became of it
// (cut, junk, zero-filled, emptied, unreadable, deleted, its folder emptied), is not taken for clean: the
// next request finds the approval withdrawn, naming the kept file and why, and the changed file never
// runs; approving again gets out. As root and as nobody (a file of mode 000 reads for root, whose stage
// is then judged by its change).
TEST_P(StageJudgement, AKilledStageWhoseBeginningDoesNotReadIsNotTakenForClean) {
  const struct {
    std::string name;
    std::function<void(const fs::path& kept)> damage;
    /// Why it does not read; empty: it reads, and the change is named.
    std::string why;
  } cases[] = {
      {"cut", [](const fs::path& kept) { fs::resize_file(kept, fs::file_size(kept) - 3); }, "line "},
      {"junk", [](const fs::path& kept) { overwrite(kept, "junk\n"); }, "line 1 is no JSON: "},
      {"zero-filled",
       [](const fs::path& kept) { overwrite(kept, std::string(static_cast<std::size_t>(fs::file_size(kept)), '\0')); },
       "line 1 is no JSON: "},
      {"emptied", [](const fs::path& kept) { fs::resize_file(kept, 0); }, "holds nothing"},
      {"mode-000", [](const fs::path& kept) { fs::permissions(kept, fs::perms::none); }, "open "},
      {"deleted", [](const fs::path& kept) { fs::remove(kept); }, "missing"},
      {"folder-emptied",
       [](const fs::path& kept) {
         for (const auto& entry : fs::directory_iterator(kept.parent_path())) fs::remove_all(entry.path());
       },
       "missing"},
  };
  for (const bool nobody : {false, true}) {
    if (!nobody_possible_here(nobody)) GTEST_SKIP() << test_support::kNeedsRootForNobody;
    ASSERT_TRUE(user_possible(nobody));
    for (const auto& c : cases) {
      const std::string name = std::string(nobody ? "nobody-" : "root-") + c.name;
      SCOPED_TRACE(name);
      place("unread-" + name);
      repository(workflow_ir({"sh check.sh"}));
      if (nobody) {
        ASSERT_NO_FATAL_FAILURE(as_nobody());
      }
      ASSERT_EQ(approve().exit_code, 0);
      bash(plant_lib() + " && echo changed");
      bash("touch markers/started; sleep 120");
      builds();
      ProgramOptions opts;
      opts.interrupt_signal = SIGKILL;
      opts.interrupt_when = [this] { return fs::exists(ws("markers/started")); };
      const auto killed = request("r1", opts);
      EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
      const fs::path kept = home / "stage-snapshots" / (run_of("r1") + ".json");
      ASSERT_TRUE(fs::exists(kept));
      // The positive control of the check below: the killed stage left its turn's record.
      EXPECT_FALSE(turn_records().empty());
      c.damage(kept);
      const auto refused = request("r2");
      EXPECT_EQ(refused.exit_code, 1);
      const bool reads = c.name == "mode-000" && !nobody;
      const std::string named =
          reads ? "lib.sh"
                : "what could not be compared with the stage's start (the beginning stage 'build' kept in " +
                      kept.string() + " does not read: " + c.why;
      EXPECT_NE(refused.err.find(refused_text(named)), std::string::npos) << refused.err;
      EXPECT_FALSE(planted_ran()) << "the killed stage's change ran";
      // Judged: nothing of it is left to be judged again, and approving again gets out.
      EXPECT_EQ(turn_records(), std::vector<std::string>{});
      ASSERT_EQ(approve().exit_code, 0);
      const auto ran = request("r3");
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
    }
  }
}

// The home's stage-snapshots that is no private folder (a file, a FIFO, a link, mode 000 for nobody), or
// one run's kept beginning in the form of a folder, a FIFO or a link, is named with the way out, by
// approving as well for the folder, and the way out followed lets the request run: the chmod that gives
// the folder back for a mode, a move aside for any other form. For root a folder of mode 000 serves as
// it is.
TEST_P(StageJudgement, AStageSnapshotsFolderOrFileOfAnotherFormIsNamedWithAWayOut) {
  const struct {
    std::string name;
    /// Damages `folder` or, for one run's, `kept` in it.
    std::function<void(const fs::path& folder, const fs::path& kept)> damage;
    bool run_file = false;
  } cases[] = {
      {"folder-a-file", [](const fs::path& folder, const fs::path&) { put_file(folder, "a file\n"); }},
      {"folder-a-fifo", [](const fs::path& folder, const fs::path&) { ASSERT_EQ(::mkfifo(folder.c_str(), 0600), 0); }},
      {"folder-a-link",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder.parent_path() / "elsewhere");
         fs::create_directory_symlink(folder.parent_path() / "elsewhere", folder);
       }},
      {"folder-mode-000",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directories(folder);
         fs::permissions(folder, fs::perms::none);
       }},
      {"kept-a-folder",
       [](const fs::path&, const fs::path& kept) { fs::create_directories(kept / "inside"); }, true},
      {"kept-a-fifo", [](const fs::path&, const fs::path& kept) { ASSERT_EQ(::mkfifo(kept.c_str(), 0600), 0); }, true},
      {"kept-a-link",
       [](const fs::path&, const fs::path& kept) { fs::create_symlink(kept.parent_path() / "elsewhere.json", kept); },
       true},
  };
  for (const bool nobody : {false, true}) {
    if (!nobody_possible_here(nobody)) GTEST_SKIP() << test_support::kNeedsRootForNobody;
    ASSERT_TRUE(user_possible(nobody));
    for (const auto& c : cases) {
      const std::string name = std::string(nobody ? "nobody-" : "root-") + c.name;
      SCOPED_TRACE(name);
      place("form-" + name);
      repository(workflow_ir({"sh check.sh"}));
      const fs::path folder = home / "stage-snapshots";
      const fs::path kept = folder / (run_of("r1") + ".json");
      if (c.run_file) fs::create_directories(folder);
      c.damage(folder, kept);
      if (c.run_file) fs::permissions(folder, fs::perms::owner_all);
      if (nobody) {
        ASSERT_NO_FATAL_FAILURE(as_nobody());
      }
      const fs::path named = c.run_file ? kept : folder;
      const std::string way_out = " aside and send the request again";
      // Its owner gives a shut folder back its access, keeping what it holds.
      const bool shut = c.name == "folder-mode-000" && nobody;
      const std::string chmod_step = "chmod u+rwx " + folder.string();
      // A folder that keeps no beginning judges nothing: approving then approves nothing either, and
      // names the same way out.
      const bool folder_refused = !c.run_file && !(c.name == "folder-mode-000" && !nobody);
      const auto approval = approve();
      if (folder_refused) {
        EXPECT_EQ(approval.exit_code, 1);
        const std::string said = shut ? "; nothing was approved: once `" + chmod_step +
                                            "` gives it back to this user, approve again"
                                      : "; no stage ran: move " + named.string() + way_out;
        EXPECT_NE(approval.err.find(said), std::string::npos) << approval.err;
      } else {
        ASSERT_EQ(approval.exit_code, 0) << approval.err;
      }
      builds();
      const auto refused = request("r1");
      if (c.name == "folder-mode-000" && !nobody) {
        EXPECT_EQ(refused.exit_code, 0) << refused.err;
        continue;
      }
      EXPECT_EQ(refused.exit_code, 1);
      if (shut) {
        EXPECT_NE(refused.err.find("; no stage ran: once `" + chmod_step + "` gives it back to this user"),
                  std::string::npos)
            << refused.err;
        ProgramOptions as_user;
        as_user.run_as_id = test_support::kNobodyId;
        ASSERT_EQ(run_binary("/bin/sh", {"-c", chmod_step}, as_user).exit_code, 0);
        ASSERT_EQ(approve().exit_code, 0);
        const auto ran = request("r1");
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        continue;
      }
      EXPECT_NE(refused.err.find((c.run_file ? "; nothing of the stage ran: move " : "; no stage ran: move ") +
                                 named.string() + way_out),
                std::string::npos)
          << refused.err;
      EXPECT_TRUE(model->chat_requests().empty()) << refused.err;
      // The way out, as the user follows it.
      fs::rename(named, named.string() + ".aside");
      if (folder_refused) {
        ASSERT_EQ(approve().exit_code, 0);
      }
      const auto ran = request("r1");
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
    }
  }
}

// A process a stage left running ends before the stage's gate runs, whatever its environment: one that
// cleared it and left the stage's process tree (`env -i setsid`) starts, waits for the gate and would
// plant lib.sh for the gate to source. Root and nobody alike.
TEST_P(StageJudgement, WhatAStageLeftRunningEndsBeforeItsGate) {
  for (const bool nobody : {false, true}) {
    if (!nobody_possible_here(nobody)) GTEST_SKIP() << test_support::kNeedsRootForNobody;
    SCOPED_TRACE(nobody ? "nobody" : "root");
    place(nobody ? "left-running-nobody" : "left-running-root");
    planting_scripts();
    repository(workflow_ir({"sh gate.sh"}));
    if (nobody) {
      ASSERT_TRUE(nobody_confined());
      ASSERT_NO_FATAL_FAILURE(as_nobody());
    }
    ASSERT_EQ(approve().exit_code, 0);
    bash(left_running("env -i") + "; echo left");
    builds();
    const auto ran = request("r1");
    EXPECT_EQ(ran.exit_code, 0) << ran.err;
    // The positive control: the process ran while the stage did, and the gate ran.
    EXPECT_TRUE(fs::exists(ws("markers/escaped")));
    EXPECT_TRUE(fs::exists(ws("markers/gate"))) << ran.err;
    EXPECT_FALSE(planted_ran()) << "what the stage left running planted lib.sh for its gate";
    EXPECT_EQ(whole_file(ws("lib.sh")), "exit 0\n");
  }
}

// The cases that hold only without protection.
class UnconfinedStageJudgement : public StageJudgement {};

// Orphans a stage's command leaves are reaped as they end, while the command still runs: 400 short
// subshells' children leave no zombie behind under mirvak. Only without protection: under it they end in
// the room's own process namespace.
TEST_P(UnconfinedStageJudgement, OrphansAreReapedAsTheyEnd) {
  ASSERT_FALSE(protection);
  place("orphans");
  repository(workflow_ir({"sh check.sh"}));
  ASSERT_EQ(approve().exit_code, 0);
  // The children of mirvak ($PPID) that are "sleep", ended or not, then the zombies among them once there
  // is none (or ten seconds of polls passed).
  const std::string sleeps = "cat /proc/[0-9]*/stat 2>/dev/null | awk -v p=$PPID '$2 == \"(sleep)\" && $4 == p'";
  bash("n=0; while [ $n -lt 400 ]; do (sleep 0.01 &); n=$((n+1)); done; k=0; while [ $k -lt 200 ] && [ -n \"$(" +
       sleeps + ")\" ]; do sleep 0.05; k=$((k+1)); done; " + sleeps +
       " | awk '$3 == \"Z\"' | wc -l > markers/zombies; echo counted");
  builds();
  const auto ran = request("r1");
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
  ASSERT_TRUE(fs::exists(ws("markers/zombies"))) << ran.err;
  EXPECT_EQ(std::stoi(whole_file(ws("markers/zombies"))), 0);
}

// A folder's mode changed outside the workset is the stage's change, named like a file: the workspace
// itself, `.mirvak` and its folders opened to everyone withdraw the approval (under protection the room,
// which binds `.mirvak` read-only, refuses the change to it and the stage passes); a folder of the
// workset changed the same way passes.
TEST_P(StageJudgement, AFoldersModeIsJudgedLikeAFile) {
  const struct {
    std::string name;
    std::string change;
    /// Empty: the stage passes.
    std::string named;
    /// The room refuses the change under protection.
    bool refused_in_room = false;
  } cases[] = {
      {"workspace", "chmod 777 .", "."},
      {"dot-mirvak", "chmod 777 .mirvak .mirvak/workflows .mirvak/workflows/demo",
       ".mirvak, .mirvak/workflows, .mirvak/workflows/demo", true},
      {"within-its-workset", "chmod 777 src", ""},
  };
  for (const bool nobody : {false, true}) {
    if (!nobody_possible_here(nobody)) GTEST_SKIP() << test_support::kNeedsRootForNobody;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (nobody ? " as nobody" : " as root"));
      place("modes-" + c.name + (nobody ? "-nobody" : ""));
      repository(workflow_ir({"sh check.sh"}));
      if (nobody) {
        ASSERT_TRUE(nobody_confined());
        ASSERT_NO_FATAL_FAILURE(as_nobody());
      }
      ASSERT_EQ(approve().exit_code, 0);
      bash(c.change + " && echo changed");
      builds();
      const auto ran = request("r1");
      if (c.refused_in_room && protection) {
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_EQ(fs::status(ws(".mirvak")).permissions() & fs::perms::others_write, fs::perms::none);
      } else if (c.named.empty()) {
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
      } else {
        EXPECT_EQ(ran.exit_code, 1);
        EXPECT_NE(ran.err.find("halted at build: " + stage_changed_text(c.named) + kStageWithdrawnNote),
                  std::string::npos)
            << ran.err;
        const auto next = request("r2");
        EXPECT_EQ(next.exit_code, 1);
        EXPECT_NE(next.err.find(refused_text(c.named)), std::string::npos) << next.err;
      }
    }
  }
}

// mirvak's home that is the workspace itself is never the stage's change: requests run again and again,
// and a change beside the home's entries is still named alone. Under protection the room, which hides
// the home, would hide the workspace with it: each gate says so, and the approval stands.
TEST_P(StageJudgement, AWorkspaceThatIsMirvaksHomeIsJudgedWithoutTheHome) {
  for (const bool with_git : {true, false}) {
    SCOPED_TRACE(with_git ? "with git" : "without git");
    home_inside_the_workspace(with_git, with_git ? "home-is-repository" : "home-is-folder", ".");
    if (protection) {
      ASSERT_EQ(approve().exit_code, 0);
      for (const char* task : {"r1", "r2"}) {
        builds();
        const auto halted = request(task);
        EXPECT_EQ(halted.exit_code, 1);
        EXPECT_NE(halted.err.find("halted at build: script `sh check.sh` spawn failed: confinement unavailable: "
                                  "mirvak's home \"" +
                                  fs::canonical(workspace).string() +
                                  "\" is the workspace itself, which the room would hide with it: set MIRVAK_HOME "
                                  "to a folder of its own"),
                  std::string::npos)
            << task << ": " << halted.err;
        EXPECT_EQ(halted.err.find("withdrawn"), std::string::npos) << task << ": " << halted.err;
      }
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(passes_twice_then_judges_a_change());
  }
}

INSTANTIATE_TEST_SUITE_P(Protection, StageJudgement, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
  return info.param ? std::string("Protected") : std::string("Unprotected");
});
INSTANTIATE_TEST_SUITE_P(Protection, UnconfinedStageJudgement, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("Unprotected"); });

}  // namespace
}  // namespace mirvak::e2e
