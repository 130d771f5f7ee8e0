// What the end-to-end cases of one contract stage start from: a place of their own (a workspace and
// mirvak's home beside it or inside it), the model server that scripts the stage, the one-stage probe
// workflow ("build", workset "code") gated by the given scripts, and requests through the REPL, with
// protection on or off, as the caller or as nobody.
#pragma once

#include "e2e/protected_probe.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kernel/util/sha256.hpp"
#include "support/nobody.hpp"

namespace mirvak::e2e {

/// How a stage's change outside its workset is named when it halts the stage.
inline std::string stage_changed_text(const std::string& files) {
  return files + " changed outside the write workset 'code' of stage 'build' since the stage began";
}

/// What the halt adds once the approval is withdrawn; the approve command goes on with its IR.
inline const std::string kStageWithdrawnNote =
    "; the workflow's approval is withdrawn: review the change and approve the workflow again with `mirvak workflow "
    "approve --ir ";

class StageRequestFixture : public ::testing::Test {
 public:
  test_support::TempDir root;
  /// The model server of the case under way: what one case scripted and did not use never reaches
  /// another.
  std::unique_ptr<test_support::ModelServer> model;
  /// The workspace and mirvak's home of the case under way.
  std::filesystem::path workspace;
  std::filesystem::path home;
  int calls = 0;
  /// The program runs under protection.
  bool protection = false;
  /// The program runs as nobody (`as_nobody`).
  bool unprivileged = false;

  /// `ir` with its digest made again.
  static nlohmann::json sealed(nlohmann::json ir) {
    ir["ir_sha256"] = "";
    ir["ir_sha256"] = kernel::util::sha256_hex(ir.dump());
    return ir;
  }

  /// The one-stage probe workflow (`src/main.c` its output) with `gates` as its script gates and a
  /// checkpoint or none, sealed.
  static nlohmann::json workflow_ir(const std::vector<std::string>& gates, bool snapshot = true) {
    nlohmann::json ir = probe_workflow_ir();
    ir["stages"][0]["gates"] = nlohmann::json::array();
    for (const auto& cmd : gates) {
      ir["stages"][0]["gates"].push_back({{"kind", "script"}, {"cmd", cmd}, {"expect_exit", 0}});
    }
    ir["stages"][0]["contract"]["git_snapshot"] = snapshot;
    return sealed(ir);
  }

  /// A fresh place for one case below `name`: its workspace, mirvak's home beside it or at `home_inside`
  /// of it, and a model server; the program runs as the caller again.
  void place(const std::string& name, const std::string& home_inside = "") {
    workspace = root.path() / name / "ws";
    home = home_inside.empty() ? root.path() / name / "home" : workspace / home_inside;
    unprivileged = false;
    std::filesystem::create_directories(workspace);
    model = std::make_unique<test_support::ModelServer>();
    ASSERT_TRUE(model->start());
    put_file(home / "config.toml",
             "[providers.local]\nmodel = \"test-model\"\nbase_url = \"" + model->base_url() + "\"\n");
    std::filesystem::permissions(home / "config.toml",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::create_directories(root.path() / "run");
  }

  [[nodiscard]] std::filesystem::path ws(const std::string& relative) const { return workspace / relative; }

  /// The workflow project in `dir` gated by `ir`'s gates: the scaffold contract, a check script that
  /// sources its neighbour lib.sh, a tests runner, and a markers folder git ignores.
  static void project(const std::filesystem::path& dir, const nlohmann::json& ir) {
    put_file(dir / "AGENTS.md", "Build with care.\n");
    put_file(dir / "notes.txt", "notes\n");
    put_file(dir / "src/.keep", "");
    put_file(dir / "check.sh", ". \"$(dirname \"$0\")/lib.sh\"\n");
    put_file(dir / "lib.sh", "exit 0\n");
    put_file(dir / "tests.sh", "for t in src/*.test.sh; do [ -f \"$t\" ] && sh \"$t\"; done; exit 0\n");
    put_file(dir / ".gitignore", ".mirvak/acceptance-results/\nmarkers/\n");
    put_file(dir / ".mirvak/scaffold.toml", kProbeContract);
    put_file(dir / ".mirvak/workflows/demo/workflow.ir.json", ir.dump(2) + "\n");
    std::filesystem::create_directories(dir / "markers");
  }

  /// The project committed in a repository of its own at the workspace.
  void repository(const nlohmann::json& ir) {
    project(workspace, ir);
    git("init -q -b main");
    git("add -A");
    git("commit -q -m start");
  }

  /// Whether nobody can be confined here: under protection only on a machine that confines an
  /// unprivileged user.
  [[nodiscard]] ::testing::AssertionResult nobody_confined() const {
    if (protection) return unprivileged_confinement_works();
    return ::testing::AssertionSuccess();
  }

  /// Whether a case as nobody can run here: it needs root to drop to nobody, and nobody confined.
  [[nodiscard]] ::testing::AssertionResult nobody_possible() const {
    if (!test_support::can_run_as_nobody()) return ::testing::AssertionFailure() << test_support::kNeedsRootForNobody;
    return nobody_confined();
  }

  /// From here on the program runs as nobody, everything of the cases' places given to that user; git
  /// in the test itself then refuses them.
  void as_nobody() {
    ASSERT_EQ(test_support::hand_to_nobody(root.path()), "");
    unprivileged = true;
  }

  ProgramResult run(std::vector<std::string> args, std::string input = {}, ProgramOptions opts = {}) {
    opts.cwd = workspace.string();
    opts.stdin_text = std::move(input);
    opts.timeout_seconds = 240;
    opts.env_overrides["HOME"] = root.path().string();
    opts.env_overrides["MIRVAK_HOME"] = home.string();
    opts.env_overrides["XDG_RUNTIME_DIR"] = (root.path() / "run").string();
    opts.env_overrides["USER"] = "tester";
    opts.env_overrides["GIT_CONFIG_NOSYSTEM"] = "1";
    opts.env_overrides["GIT_CONFIG_GLOBAL"] = "/dev/null";
    if (protection) opts.env_overrides["MIRVAK_PROTECTED_ACCEPTANCE"] = "1";
    if (unprivileged) opts.run_as_id = kNobodyId;
    opts.env_removed = {"NO_COLOR",      "CLICOLOR_FORCE", "GIT_DIR",           "GIT_WORK_TREE",
                        "GIT_INDEX_FILE", "MIRVAK_HOME",   "MIRVAK_SESSION_ID", "MIRVAK_PROTECTED_ACCEPTANCE"};
    return run_program(args, opts);
  }

  ProgramResult approve() {
    return run({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"});
  }
  /// The workflow approved, which must succeed.
  void approved() {
    const auto approval = approve();
    ASSERT_EQ(approval.exit_code, 0) << approval.err;
  }
  ProgramResult request(const std::string& task, ProgramOptions opts = {}) {
    return run({}, "@workflow:demo @task:" + task + " the program\n", std::move(opts));
  }

  /// git in `dir` without the machine's or the user's configuration; its output.
  std::string git(const std::filesystem::path& dir, const std::string& args) {
    const std::string command =
        "GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null git -C '" + dir.string() +
        "' -c user.name=Owner -c user.email=owner@example.invalid -c protocol.file.allow=always " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return {};
    std::string out;
    char block[4096];
    for (std::size_t n; (n = std::fread(block, 1, sizeof block, pipe)) > 0;) out.append(block, n);
    EXPECT_EQ(::pclose(pipe), 0) << command << ": " << out;
    return out;
  }
  /// git in the workspace.
  std::string git(const std::string& args) { return git(workspace, args); }

  /// A process left running that would plant lib.sh for a gate to source: plant.sh holds a lock for
  /// as long as it runs, says it runs (markers/escaped), waits for the gate (markers/gate), then plants
  /// lib.sh; gate.sh, the gate that gives it time to act, waits (8 s at most) for the lock, so for the
  /// planter to have planted or to be gone, then sources lib.sh.
  void planting_scripts() {
    put_file(ws("gate.sh"), "touch markers/gate\nflock -w 8 markers/planter.lock true\n. ./lib.sh\n");
    put_file(ws("plant.sh"),
             "exec 9>markers/planter.lock\nflock 9\ntouch markers/escaped\nwhile [ ! -e markers/gate ]; do sleep 0.05; done\n"
             "printf 'touch \"%s/markers/ran-planted\"\\n' \"$PWD\" > lib.sh\n");
  }
  /// Leaves plant.sh running in the background of `how` and out of its process tree; returns once it
  /// runs.
  static std::string left_running(const std::string& how) {
    return how + " setsid sh plant.sh </dev/null >/dev/null 2>&1 & while [ ! -e markers/escaped ]; do sleep 0.05; done";
  }
  /// Whether a planted lib.sh ran.
  [[nodiscard]] bool planted_ran() const { return std::filesystem::exists(ws("markers/ran-planted")); }

  void tool(const std::string& name, const nlohmann::json& args) {
    model->push(test_support::streamed_tool_call(name, args.dump(), "call_" + std::to_string(calls++)));
  }
  void answer(const std::string& text) { model->push(test_support::streamed_text_answer(text)); }
  void bash(const std::string& command) { tool("bash", {{"command", command}}); }
  /// The stage writes its output and ends.
  void builds() {
    tool("write_file", {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
    answer("built");
  }
};

}  // namespace mirvak::e2e
