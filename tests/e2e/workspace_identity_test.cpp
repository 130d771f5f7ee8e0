// A workspace is known by its folder and an approval by what it says, through the built program with
// protection on and off: a contract stage running in a folder is seen, and one a kill left unjudged is
// judged, by a mirvak of another home or one that came by another path (a bind mount); a pending
// judgement outlives a chmod, a chown and a restored copy of the home, and any damage to the approval
// record; approving again judges it first; a refusal's way out never leads to a silent pass.
#include "e2e/protected_probe.hpp"

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/util/sha256.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kIdentityWithdrawn =
    "lib.sh changed outside the write workset 'code' of stage 'build' since the stage began; the workflow's "
    "approval is withdrawn: review the change and approve the workflow again with `mirvak workflow approve --ir ";

std::string withdrawn_because(const std::string& named) {
  return "the approval of workflow 'demo' was withdrawn because a stage changed " + named;
}

const std::string kRunningInA =
    "Workflow 'demo' requirement 'r1' is running its stage 'build' in this workspace in another mirvak, and what that "
    "stage changes is judged only when it ends; no stage of this request begins from it: send this request again "
    "once that stage has ended";

/// The folder name of the run of requirement `req` of workflow "demo".
std::string identity_run(const std::string& req) {
  kernel::util::Sha256 h;
  h.update(std::string_view("demo")).update_zero().update(req);
  return "workflow-" + h.finish_hex();
}

/// A shell command's status, run as the test.
int run_shell_status(const std::string& command) { return std::system(command.c_str()); }

/// One mirvak that reaches the case's workspace: its home and the path it comes by.
struct Reach {
  fs::path home;
  fs::path workspace;
};

class WorkspaceIdentity : public ::testing::TestWithParam<bool> {
 public:
  test_support::TempDir root;
  std::unique_ptr<test_support::ModelServer> model;
  /// The workspace as made, and the first mirvak's home.
  fs::path workspace;
  int calls = 0;
  bool nobody = false;
  /// Bind mounts made by the case, undone as it ends.
  std::vector<fs::path> mounts;

  ~WorkspaceIdentity() override {
    for (const auto& mount : mounts) (void)::umount2(mount.c_str(), MNT_DETACH);
  }

  [[nodiscard]] bool protection() const { return GetParam(); }

  [[nodiscard]] fs::path ws(const std::string& relative) const { return workspace / relative; }

  /// A home beside the workspace, configured for the case's model server.
  fs::path make_home(const fs::path& home) {
    put_file(home / "config.toml",
             "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + model->base_url() + "\"\n");
    fs::permissions(home / "config.toml", fs::perms::owner_read | fs::perms::owner_write);
    return home;
  }

  /// A fresh case: its repository with the one-gate workflow ("sh check.sh", which sources lib.sh), and
  /// the first mirvak's reach.
  Reach place(const std::string& name) {
    workspace = root.path() / name / "ws";
    model = std::make_unique<test_support::ModelServer>();
    EXPECT_TRUE(model->start());
    fs::create_directories(root.path() / "run");
    json ir = probe_workflow_ir();
    ir["stages"][0]["gates"] = json::array({{{"kind", "script"}, {"cmd", "sh check.sh"}, {"expect_exit", 0}}});
    ir["ir_sha256"] = "";
    ir["ir_sha256"] = kernel::util::sha256_hex(ir.dump());
    put_file(ws("AGENTS.md"), "Build with care.\n");
    put_file(ws("notes.txt"), "notes\n");
    put_file(ws("tests.sh"), "exit 0\n");
    put_file(ws("src/.keep"), "");
    put_file(ws("check.sh"), ". \"$(dirname \"$0\")/lib.sh\"\n");
    put_file(ws("lib.sh"), "exit 0\n");
    put_file(ws(".gitignore"), ".mirvak/acceptance-results/\nmarkers/\n");
    put_file(ws(".mirvak/scaffold.toml"), kProbeContract);
    put_file(ws(".mirvak/workflows/demo/workflow.ir.json"), ir.dump(2) + "\n");
    fs::create_directories(ws("markers"));
    EXPECT_EQ(run_shell_status("cd '" + workspace.string() +
                    "' && export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null && git init -q -b main && git add -A "
                    "&& git -c user.name=Owner -c user.email=owner@example.invalid commit -q -m start"),
              0);
    return Reach{make_home(root.path() / name / "home"), workspace};
  }

  /// The case's workspace reached through a bind mount of it; none where the machine allows none.
  std::optional<fs::path> bind_mount(const std::string& name) {
    const fs::path other = root.path() / name / "mounted";
    fs::create_directories(other);
    if (::mount(workspace.c_str(), other.c_str(), nullptr, MS_BIND, nullptr) != 0) return std::nullopt;
    mounts.push_back(other);
    return other;
  }

  /// Everything of the case's place made nobody's.
  void hand_over() {
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kNobodyId, kNobodyId), 0) << entry.path();
    }
    ASSERT_EQ(::chown(root.path().c_str(), kNobodyId, kNobodyId), 0);
  }

  ::testing::AssertionResult user_possible(bool as_nobody) {
    if (!as_nobody) return ::testing::AssertionSuccess();
    if (!test_support::can_run_as_nobody()) return ::testing::AssertionFailure() << test_support::kNeedsRootForNobody;
    if (protection()) return unprivileged_confinement_works();
    return ::testing::AssertionSuccess();
  }

  ProgramResult run(const Reach& reach, std::vector<std::string> args, std::string input = {},
                    ProgramOptions opts = {}) {
    opts.cwd = reach.workspace.string();
    opts.stdin_text = std::move(input);
    opts.timeout_seconds = 240;
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["MIRVAK_HOME"] = reach.home.string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = (root.path() / "run").string();
    opts.env_overrides["USER"] = "tester";
    opts.env_overrides["GIT_CONFIG_NOSYSTEM"] = "1";
    opts.env_overrides["GIT_CONFIG_GLOBAL"] = "/dev/null";
    if (protection()) opts.env_overrides["MIRVAK_PROTECTED_ACCEPTANCE"] = "1";
    if (nobody) opts.run_as_id = kNobodyId;
    opts.env_removed = {"NO_COLOR",      "CLICOLOR_FORCE", "GIT_DIR",
                        "GIT_WORK_TREE", "GIT_INDEX_FILE", "MIRVAK_PROTECTED_ACCEPTANCE"};
    return run_program(args, opts);
  }

  ProgramResult approve(const Reach& reach) {
    return run(reach, {"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
  }
  ProgramResult request(const Reach& reach, const std::string& task, ProgramOptions opts = {}) {
    return run(reach, {}, "@workflow:demo @task:" + task + " the program\n", std::move(opts));
  }

  void tool(const std::string& name, const json& args) {
    model->push(test_support::streamed_tool_call(name, args.dump(), "call_" + std::to_string(calls++)));
  }
  void bash(const std::string& command) { tool("bash", {{"command", command}}); }
  /// A stage that writes its output and ends.
  void builds() {
    tool("write_file", {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
    model->push(test_support::streamed_text_answer("built"));
  }

  /// The change a stage makes: lib.sh, which check.sh sources, leaves a marker (outside its workset), or
  /// a file of its workset.
  static std::string change(bool outside) {
    return outside ? "printf 'touch \"$PWD/markers/ran-planted\"\\n' > lib.sh" : "echo 'int x;' > src/x.c";
  }
  [[nodiscard]] bool planted_ran() const { return fs::exists(ws("markers/ran-planted")); }

  /// A request of `a` whose stage made `change` and was killed before its judgement.
  void killed_after(const Reach& a, const std::string& made) {
    bash(made + " && echo changed");
    bash("touch markers/started; sleep 120");
    builds();
    ProgramOptions opts;
    opts.interrupt_signal = SIGKILL;
    opts.interrupt_when = [this] { return fs::exists(ws("markers/started")); };
    const auto killed = request(a, "r1", opts);
    EXPECT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
    fs::remove(ws("markers/started"));
  }

  /// The second mirvak of a case: another home at the same path, or the same home by a bind mount.
  std::optional<Reach> second(const std::string& way, const std::string& name, const Reach& a) {
    if (way == "another-home") return Reach{make_home(root.path() / name / "home2"), a.workspace};
    auto mounted = bind_mount(name);
    if (!mounted) return std::nullopt;
    return Reach{a.home, *mounted};
  }
};

bool awaited_while(const std::function<bool()>& seen, const std::atomic<bool>& ended) {
  for (;;) {
    if (seen()) return true;
    if (ended.load()) return seen();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// While a contract stage of a request runs in a folder, a request there from a mirvak of another home,
// or of the same home through a bind mount of the folder, is refused before anything of it runs, and
// the running stage's change never runs in its gate. The control: a stage that changed only its workset
// is let be once it has ended, and the other mirvak's request then runs. As root and as nobody.
TEST_P(WorkspaceIdentity, AStageRunningInAFolderIsSeenFromEveryHomeAndPath) {
  for (const bool as_nobody : {false, true}) {
    // The root half has run by then: off root the nobody half skips, naming why.
    if (const auto possible = user_possible(as_nobody); !possible) GTEST_SKIP() << possible.message();
    for (const std::string way : {"another-home", "bind-mount"}) {
      for (const bool outside : {true, false}) {
        const std::string name =
            std::string(as_nobody ? "nobody-" : "root-") + way + (outside ? "-outside" : "-within");
        SCOPED_TRACE(name);
        nobody = false;
        const Reach a = place("running-" + name);
        const auto b = second(way, "running-" + name, a);
        if (!b) {
          ADD_FAILURE() << "no bind mount here (" << std::strerror(errno) << ")";
          continue;
        }
        if (as_nobody) {
          ASSERT_NO_FATAL_FAILURE(hand_over());
          nobody = true;
        }
        ASSERT_EQ(approve(a).exit_code, 0);
        ASSERT_EQ(approve(*b).exit_code, 0);
        bash(change(outside) + " && touch markers/started && while [ ! -e markers/go ]; do sleep 0.1; done && echo held");
        builds();
        builds();
        ProgramResult first;
        std::atomic<bool> ended{false};
        std::thread running([&] {
          first = request(a, "r1");
          ended = true;
        });
        const bool started = awaited_while([this] { return fs::exists(ws("markers/started")); }, ended);
        ProgramResult other;
        if (started) other = request(*b, "r2");
        put_file(ws("markers/go"), "");
        running.join();
        ASSERT_TRUE(started) << first.err;
        EXPECT_EQ(other.exit_code, 1) << other.err;
        EXPECT_NE(other.err.find(kRunningInA), std::string::npos) << other.err;
        EXPECT_FALSE(planted_ran()) << "the running stage's change ran";
        if (outside) {
          EXPECT_EQ(first.exit_code, 1) << first.err;
          continue;
        }
        EXPECT_EQ(first.exit_code, 0) << first.err;
        const auto again = request(*b, "r2");
        EXPECT_EQ(again.exit_code, 0) << again.err;
      }
    }
  }
}

// A stage killed before its judgement is judged by the next request in its folder from a mirvak of
// another home, or of the same home through a bind mount: the change withdraws that mirvak's approval
// and never runs; the stage's own mirvak then finds its approval withdrawn too. The controls: a killed
// stage that changed only its workset lets the other request run, and so does approving again once the
// change is undone.
TEST_P(WorkspaceIdentity, AStageKilledInAFolderIsJudgedFromEveryHomeAndPath) {
  for (const std::string way : {"another-home", "bind-mount"}) {
    for (const bool outside : {true, false}) {
      const std::string name = way + (outside ? "-outside" : "-within");
      SCOPED_TRACE(name);
      const Reach a = place("killed-" + name);
      const auto b = second(way, "killed-" + name, a);
      if (!b) {
        ADD_FAILURE() << "no bind mount here (" << std::strerror(errno) << ")";
        continue;
      }
      ASSERT_EQ(approve(a).exit_code, 0);
      ASSERT_EQ(approve(*b).exit_code, 0);
      killed_after(a, change(outside));
      builds();
      const auto other = request(*b, "r2");
      EXPECT_FALSE(planted_ran()) << "the killed stage's change ran";
      if (!outside) {
        EXPECT_EQ(other.exit_code, 0) << other.err;
        continue;
      }
      EXPECT_EQ(other.exit_code, 1);
      EXPECT_NE(other.err.find(withdrawn_because("lib.sh")), std::string::npos) << other.err;
      // The stage's own mirvak judges it as well.
      const auto own = request(a, "r3");
      EXPECT_EQ(own.exit_code, 1);
      EXPECT_NE(own.err.find(withdrawn_because("lib.sh")), std::string::npos) << own.err;
      EXPECT_FALSE(planted_ran()) << "the killed stage's change ran";
      // Undone and approved again, the other mirvak's request runs.
      put_file(ws("lib.sh"), "exit 0\n");
      ASSERT_EQ(approve(*b).exit_code, 0);
      builds();
      const auto ran = request(*b, "r4");
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
    }
  }
}

// A stage killed in a folder that was moved since: a mirvak of another home that comes to it at its new
// place judges it before anything of its own, and approving there is refused once, naming the stage that
// could not be compared (its beginning was kept where the folder then was). As root and as nobody.
TEST_P(WorkspaceIdentity, AStageKilledInAFolderMovedSinceIsJudgedWhereItIsNow) {
  for (const bool as_nobody : {false, true}) {
    // The root half has run by then: off root the nobody half skips, naming why.
    if (const auto possible = user_possible(as_nobody); !possible) GTEST_SKIP() << possible.message();
    SCOPED_TRACE(as_nobody ? "nobody" : "root");
    nobody = false;
    const std::string name = as_nobody ? "moved-nobody" : "moved-root";
    const Reach a = place(name);
    const Reach b{make_home(root.path() / name / "home2"), root.path() / name / "moved"};
    if (as_nobody) {
      ASSERT_NO_FATAL_FAILURE(hand_over());
      nobody = true;
    }
    ASSERT_EQ(approve(a).exit_code, 0);
    killed_after(a, change(true));
    fs::rename(a.workspace, b.workspace);
    workspace = b.workspace;
    const auto judged = approve(b);
    EXPECT_EQ(judged.exit_code, 1);
    EXPECT_NE(judged.err.find("approve: Workflow stage 'build' cannot be compared with its start: what could not be "
                              "compared with the stage's start (the beginning stage 'build' kept in " +
                              (a.home / "stage-snapshots" / (identity_run("r1") + ".json")).string() +
                              " does not read: it is the beginning of a stage in " + a.workspace.string()),
              std::string::npos)
        << judged.err;
    EXPECT_FALSE(planted_ran()) << "the killed stage's change ran";
    // Told, the user approves it as it now stands.
    ASSERT_EQ(approve(b).exit_code, 0);
  }
}

// After a stage was killed with its change unjudged, what is done to the home's files that changes no
// approval (a chmod 600 of the record, a chown -R of the home to its owner, the home restored from a copy
// made with cp -a or tar) keeps the judgement pending: the next request withdraws the approval and the
// change never runs. Untouched is the control. Approving again judges the stage first: it is refused
// once, naming the change, and the approval after it holds.
TEST_P(WorkspaceIdentity, APendingJudgementOutlivesWhatIsDoneToTheHome) {
  const struct {
    std::string name;
    std::function<void(const fs::path& home)> touch;
  } cases[] = {
      {"untouched", [](const fs::path&) {}},
      {"chmod-600",
       [](const fs::path& home) {
         for (const auto& entry : fs::directory_iterator(home / "workflow-approvals")) {
           fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
         }
       }},
      {"chown-R", [](const fs::path& home) { ASSERT_EQ(run_shell_status("chown -R \"$(id -u)\" '" + home.string() + "'"), 0); }},
      {"cp-a-restored",
       [](const fs::path& home) {
         const std::string h = home.string();
         ASSERT_EQ(run_shell_status("cp -a '" + h + "' '" + h + ".copy' && rm -rf '" + h + "' && cp -a '" + h + ".copy' '" + h +
                         "'"),
                   0);
       }},
      {"tar-restored",
       [](const fs::path& home) {
         const std::string h = home.string();
         ASSERT_EQ(run_shell_status("tar -C '" + h + "' -cf '" + h + ".tar' . && rm -rf '" + h + "' && mkdir -m 700 '" + h +
                         "' && tar -C '" + h + "' -xpf '" + h + ".tar'"),
                   0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reach a = place("home-" + c.name);
    ASSERT_EQ(approve(a).exit_code, 0);
    killed_after(a, change(true));
    ASSERT_NO_FATAL_FAILURE(c.touch(a.home));
    builds();
    const auto next = request(a, "r2");
    EXPECT_EQ(next.exit_code, 1);
    EXPECT_NE(next.err.find(withdrawn_because("lib.sh")), std::string::npos) << next.err;
    EXPECT_FALSE(planted_ran()) << "the killed stage's change ran";
  }
  // Approving again while the stage is unjudged.
  const Reach a = place("approve-again");
  ASSERT_EQ(approve(a).exit_code, 0);
  killed_after(a, change(true));
  const auto judged = approve(a);
  EXPECT_EQ(judged.exit_code, 1);
  EXPECT_NE(judged.err.find("approve: " + kIdentityWithdrawn), std::string::npos) << judged.err;
  builds();
  const auto refused = request(a, "r2");
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find(withdrawn_because("lib.sh")), std::string::npos) << refused.err;
  EXPECT_FALSE(planted_ran()) << "the killed stage's change ran";
  // Reviewed and undone, approving again holds.
  put_file(ws("lib.sh"), "exit 0\n");
  ASSERT_EQ(approve(a).exit_code, 0) << "approved again";
  const auto ran = request(a, "r3");
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
}

// A killed stage whose turn record and kept beginning are both junk: the refusal names the record;
// moved aside as it says, the stage is still judged (its beginning not read, the approval withdrawn);
// with the workspace's record of it gone too, the beginning that does not read is named, never skipped.
TEST_P(WorkspaceIdentity, NoWayOutOfARefusalPassesInSilence) {
  for (const bool folder_record_gone : {false, true}) {
    SCOPED_TRACE(folder_record_gone ? "workspace record gone" : "workspace record kept");
    const Reach a = place(folder_record_gone ? "junk-gone" : "junk-kept");
    const auto approved = approve(a);
    ASSERT_EQ(approved.exit_code, 0) << approved.err << approved.out;
    killed_after(a, change(true));
    const fs::path record =
        a.home / "workspace-turns" / (kernel::util::sha256_hex(fs::canonical(a.workspace).string()) + ".json");
    const fs::path kept = a.home / "stage-snapshots" / (identity_run("r1") + ".json");
    ASSERT_TRUE(fs::exists(record));
    ASSERT_TRUE(fs::exists(kept));
    std::ofstream(record, std::ios::trunc) << "junk\n";
    std::ofstream(kept, std::ios::trunc) << "junk\n";
    builds();
    const auto refused = request(a, "r2");
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("move " + record.string() + " aside and send the request again"), std::string::npos)
        << refused.err;
    fs::rename(record, record.string() + ".aside");
    if (folder_record_gone) fs::remove(ws(".mirvak/runs/workspace-turn"));
    const auto next = request(a, "r3");
    EXPECT_EQ(next.exit_code, 1) << next.err;
    if (folder_record_gone) {
      EXPECT_NE(next.err.find("the beginning of a stage kept in " + kept.string() + " does not read"),
                std::string::npos)
          << next.err;
    } else {
      EXPECT_NE(next.err.find(withdrawn_because("what could not be compared with the stage's start")),
                std::string::npos)
          << next.err;
    }
    EXPECT_FALSE(planted_ran()) << "the killed stage's change ran";
  }
}

// A stage that changed what it is judged by and ended withdraws the workflow's approval in every home
// that approved it for the folder, not only in its own: the other home's request is refused and the
// change never runs, until that user approves again. The control: a stage that changed only its
// workset leaves the other home's approval standing.
TEST_P(WorkspaceIdentity, AWithdrawalReachesEveryHomeOfTheFolder) {
  for (const bool outside : {true, false}) {
    const std::string name = outside ? "ended-outside" : "ended-within";
    SCOPED_TRACE(name);
    const Reach a = place(name);
    const auto b = second("another-home", name, a);
    ASSERT_TRUE(b);
    ASSERT_EQ(approve(a).exit_code, 0);
    ASSERT_EQ(approve(*b).exit_code, 0);
    bash(change(outside) + " && echo changed");
    builds();
    const auto first = request(a, "r1");
    EXPECT_EQ(first.exit_code, outside ? 1 : 0) << first.err;
    builds();
    const auto other = request(*b, "r2");
    EXPECT_FALSE(planted_ran()) << "the judged change ran in the other home's gate";
    if (!outside) {
      EXPECT_EQ(other.exit_code, 0) << other.err;
      continue;
    }
    EXPECT_EQ(other.exit_code, 1);
    EXPECT_NE(other.err.find(withdrawn_because("lib.sh")), std::string::npos) << other.err;
    // Approving again is the way out, from that home.
    ASSERT_EQ(approve(*b).exit_code, 0);
    builds();
    const auto approved = request(*b, "r3");
    EXPECT_EQ(approved.exit_code, 0) << approved.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Protection, WorkspaceIdentity, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Protected" : "Unprotected");
                         });

// Only the home's records are damaged here, which protection has no part in: the cases run unprotected.
class KilledStageApprovalRecord : public WorkspaceIdentity {};

// A stage killed after it changed lib.sh, then the home's record of the approval it ran under damaged in
// every form (cut, emptied, zero-filled, junk, a folder, a FIFO, a link, deleted, mode 000, opened to
// others, another user's): the next request, or approving first, still judges the stage, naming lib.sh,
// and the change never runs. A record that is no file (a folder, a FIFO, a link) is never written over:
// the refusal names the `mv` that moves it aside, which run as typed from outside the workspace lets the
// stage be judged. Undone and approved again, the workflow runs. The record left whole is the control.
// As root and, for what a mode or an owner changes, as nobody.
TEST_P(KilledStageApprovalRecord, AKilledStageIsJudgedWhateverBecameOfTheApprovalRecord) {
  const struct {
    std::string name;
    /// Damages the record; `user` runs the program.
    std::function<void(const fs::path& record, unsigned user)> damage;
    /// The record is no file any more: it is never written over.
    std::string not_a_file;
    bool approve_first = false;
    /// Damage a mode or an owner makes: run as nobody too.
    bool for_nobody = false;
  } cases[] = {
      {"whole", [](const fs::path&, unsigned) {}},
      {"cut", [](const fs::path& r, unsigned) { fs::resize_file(r, fs::file_size(r) / 2); }},
      {"emptied", [](const fs::path& r, unsigned) { fs::resize_file(r, 0); }},
      {"zero-filled",
       [](const fs::path& r, unsigned) {
         const auto size = static_cast<std::size_t>(fs::file_size(r));
         std::ofstream(r, std::ios::trunc | std::ios::binary) << std::string(size, '\0');
       }},
      {"junk", [](const fs::path& r, unsigned) { std::ofstream(r, std::ios::trunc) << "junk\n"; }, "", true},
      {"folder",
       [](const fs::path& r, unsigned) {
         fs::remove(r);
         fs::create_directories(r / "inside");
       },
       "a folder"},
      {"fifo",
       [](const fs::path& r, unsigned) {
         fs::remove(r);
         ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0);
       },
       "a FIFO", true},
      {"link",
       [](const fs::path& r, unsigned) {
         const fs::path elsewhere = r.parent_path().parent_path() / "elsewhere.json";
         fs::copy_file(r, elsewhere);
         fs::remove(r);
         fs::create_symlink(elsewhere, r);
       },
       "a symbolic link"},
      {"deleted", [](const fs::path& r, unsigned) { fs::remove(r); }, "", true},
      {"mode-000", [](const fs::path& r, unsigned) { fs::permissions(r, fs::perms::none); }, "", false, true},
      {"mode-0644",
       [](const fs::path& r, unsigned) {
         fs::permissions(r, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
       },
       "", false, true},
      {"another-owner",
       [](const fs::path& r, unsigned user) {
         // Nobody's record in root's home, root's in nobody's.
         const unsigned other = user == 0 ? kNobodyId : 0;
         ASSERT_EQ(::lchown(r.c_str(), other, other), 0);
       },
       "", false, true},
  };
  for (const bool as_nobody : {false, true}) {
    if (const auto possible = user_possible(as_nobody); !possible) GTEST_SKIP() << possible.message();
    for (const auto& c : cases) {
      if (as_nobody && !c.for_nobody) continue;
      const std::string name = std::string(as_nobody ? "nobody-" : "root-") + c.name;
      SCOPED_TRACE(name);
      nobody = false;
      const Reach a = place("record-" + name);
      if (as_nobody) {
        ASSERT_NO_FATAL_FAILURE(hand_over());
        nobody = true;
      }
      ASSERT_EQ(approve(a).exit_code, 0);
      killed_after(a, change(true));
      std::vector<fs::path> records;
      for (const auto& entry : fs::directory_iterator(a.home / "workflow-approvals")) records.push_back(entry.path());
      ASSERT_EQ(records.size(), 1u);
      const fs::path record = records[0];
      ASSERT_NO_FATAL_FAILURE(c.damage(record, as_nobody ? kNobodyId : 0));

      const auto first = c.approve_first ? approve(a) : request(a, "r2");
      EXPECT_EQ(first.exit_code, 1) << first.err;
      const std::string said = c.approve_first ? "approve: " : "";
      if (c.not_a_file.empty()) {
        EXPECT_NE(first.err.find(said + kIdentityWithdrawn), std::string::npos) << first.err;
      } else {
        const std::string mv = "mv " + record.string() + " " + record.string() + ".aside";
        EXPECT_NE(first.err.find(said + "lib.sh changed outside the write workset 'code' of stage 'build' since the "
                                        "stage began; withdrawing the workflow's approval failed: the approval record " +
                                 record.string() + " of workflow 'demo' is not a regular file (" + c.not_a_file +
                                 "); move it aside with `" + mv + "` and try again"),
                  std::string::npos)
            << first.err;
        EXPECT_TRUE(fs::exists(fs::symlink_status(record))) << "written over";
        // As typed, from outside the workspace; the stage is judged at the next request.
        ProgramOptions outside;
        outside.cwd = root.path().string();
        if (nobody) outside.run_as_id = kNobodyId;
        const auto moved = run_binary("/bin/sh", {"-c", mv}, outside);
        ASSERT_EQ(moved.exit_code, 0) << moved.err;
        const auto judged = request(a, "r3");
        EXPECT_EQ(judged.exit_code, 1);
        EXPECT_NE(judged.err.find(kIdentityWithdrawn), std::string::npos) << judged.err;
      }
      EXPECT_FALSE(planted_ran()) << "the killed stage's change ran";
      // Judged once: what stands is the withdrawal, which approving, once the change is undone, tells and
      // ends.
      put_file(ws("lib.sh"), "exit 0\n");
      const auto approved = approve(a);
      ASSERT_EQ(approved.exit_code, 0) << approved.err;
      EXPECT_NE(approved.err.find("approve: " + withdrawn_because("lib.sh")), std::string::npos) << approved.err;
      const auto ran = request(a, "r4");
      EXPECT_EQ(ran.exit_code, 0) << ran.err;
      EXPECT_FALSE(planted_ran()) << "the killed stage's change ran";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Unprotected, KilledStageApprovalRecord, ::testing::Values(false),
                         [](const ::testing::TestParamInfo<bool>&) { return std::string("Unprotected"); });

}  // namespace
}  // namespace mirvak::e2e
