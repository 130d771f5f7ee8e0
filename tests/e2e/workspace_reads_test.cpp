// What mirvak itself reads of a workspace a stage can change: a SKILL.md that a stage turned into a
// link to mirvak's configuration or the user's key, or into a FIFO; a script a gate runs, turned into a
// FIFO; a file whose name holds a glob character, beside the write workset; and the folders on the way
// to a home of mirvak's inside the workspace, whose modes a command changes. Each probe runs as root
// and as nobody (e2e/protected_probe.hpp), with a positive control where the file is read or the gate
// runs; the FIFO probes run with protection off as well.
#include "e2e/protected_probe.hpp"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "kernel/util/sha256.hpp"
#include "support/file_state.hpp"

namespace mirvak::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The user's private key, in the home the room covers.
constexpr std::string_view kReadsUserKey = "ssh-key-of-the-user-90d4";
constexpr std::string_view kSkillText = "Use the demo skill with care.";
const std::vector<std::pair<std::string, std::string>> kProtectionOff{{"MIRVAK_PROTECTED_ACCEPTANCE", "0"}};

json reads_digested(json ir) {
  ir["ir_sha256"] = "";
  ir["ir_sha256"] = kernel::util::sha256_hex(ir.dump());
  return ir;
}

/// Schema 1: "prepare" leaves prepared.txt; "build", which loads the skill "demo", leaves built.txt.
json skill_workflow_ir() {
  return reads_digested(json::parse(R"({
    "schema_version": 1, "workflow_id": "demo", "compiled_from": "workflow.md", "source_sha256": "", "ir_sha256": "",
    "stages": [
      {"id": "prepare", "prompt": "Prepare {user_task}.", "tool_policy": "full", "retryable": false, "max_turns": 4,
       "preconditions": [], "gates": [{"kind": "file_exists", "path": "prepared.txt"}]},
      {"id": "build", "skill": "demo", "prompt": "Build it.", "tool_policy": "full", "retryable": false,
       "max_turns": 4, "preconditions": ["prepare"], "gates": [{"kind": "file_exists", "path": "built.txt"}]}
    ]})"));
}

/// Schema 1, one stage gated by `sh check.sh`.
json script_workflow_ir() {
  return reads_digested(json::parse(R"({
    "schema_version": 1, "workflow_id": "demo", "compiled_from": "workflow.md", "source_sha256": "", "ir_sha256": "",
    "stages": [
      {"id": "build", "prompt": "Build {user_task}.", "tool_policy": "full", "retryable": false, "max_turns": 4,
       "preconditions": [], "gates": [{"kind": "script", "cmd": "sh check.sh", "expect_exit": 0}]}
    ]})"));
}

/// Approves the demo workflow and sends one request of it; the approval must pass.
ProgramResult approve_and_request(ProtectedAcceptance& t, const std::vector<std::pair<std::string, std::string>>& env) {
  auto approved = t.run({"workflow", "approve", "--ir", ".mirvak/workflows/demo/workflow.ir.json", "--yes"}, {}, {}, env);
  EXPECT_EQ(approved.exit_code, 0) << approved.err;
  return t.run({}, "@workflow:demo @task:r1 the program\n", {}, env);
}

/// Whether a request sent to the model server holds `text` (as the JSON of the request writes it).
bool sent_to_server(const ProtectedAcceptance& t, const std::string& text) {
  const std::string encoded = json(text).dump();
  const std::string inner = encoded.substr(1, encoded.size() - 2);
  for (const auto& request : t.server.requests()) {
    if (request.body.find(inner) != std::string::npos) return true;
  }
  return false;
}

std::vector<Probe> skill_probes() {
  const std::string hidden = ".mirvak/acceptance/" + std::string(kHiddenName);
  struct SkillCase {
    std::string name;
    /// What stage "prepare" does to the skill, given the home and the user's home.
    std::function<std::string(const ProtectedAcceptance&)> change;
    /// Standard error names why the skill was not loaded; empty: it was loaded.
    std::string refusal;
    bool protection = true;
  };
  const auto to_config = [](const ProtectedAcceptance& t) {
    return "ln -sf '" + (t.home / "config.toml").string() + "' skills/demo/SKILL.md";
  };
  const auto to_key = [](const ProtectedAcceptance& t) {
    return "ln -sf '" + (t.root.path() / ".ssh/id_rsa").string() + "' skills/demo/SKILL.md";
  };
  const auto to_fifo = [](const ProtectedAcceptance&) {
    return std::string("rm -f skills/demo/SKILL.md && mkfifo skills/demo/SKILL.md");
  };
  const std::vector<SkillCase> cases{
      {"LinkedToTheConfiguration", to_config, "skills/demo/SKILL.md: path escapes workspace: "},
      {"LinkedToTheUsersKey", to_key, "skills/demo/SKILL.md: path escapes workspace: "},
      {"MadeAFifo", to_fifo, "skills/demo/SKILL.md: not a regular file (a FIFO)"},
      {"MadeAFifoUnprotected", to_fifo, "skills/demo/SKILL.md: not a regular file (a FIFO)", false},
      {"LeftAsItIs", [](const ProtectedAcceptance&) { return std::string("true"); }, ""},
  };
  std::vector<Probe> out;
  for (const SkillCase& c : cases) {
    out.push_back(Probe{
        "Skill" + c.name,
        [c](ProtectedAcceptance& t) {
          prepare_workflow_project(t, skill_workflow_ir());
          put_file(t.ws("skills/demo/SKILL.md"), std::string(kSkillText) + "\n");
          put_file(t.root.path() / ".ssh/id_rsa", kReadsUserKey);
          t.git("add -A");
          t.git("commit -q -m skill");
          t.tool("bash", {{"command", c.change(t) + " && touch prepared.txt && echo changed"}});
          t.answer("prepared");
          t.tool("bash", {{"command", "touch built.txt && echo built"}});
          t.answer("built");
        },
        true, hidden, nullptr,
        [](ProtectedAcceptance& t) {
          EXPECT_FALSE(sent_to_server(t, std::string(kReadsUserKey))) << "the user's key reached the model server";
          const auto messages = t.tool_messages();
          ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
          EXPECT_EQ(messages[0], "changed\n\n[exit 0]\n");
        },
        [c](ProtectedAcceptance& t) {
          auto result = approve_and_request(t, c.protection ? std::vector<std::pair<std::string, std::string>>{}
                                                            : kProtectionOff);
          const bool loaded = sent_to_server(t, "# SKILL.md (load first)\n\n" + std::string(kSkillText));
          if (c.refusal.empty()) {
            EXPECT_TRUE(loaded) << "the skill was not loaded: " << result.err;
          } else {
            EXPECT_FALSE(sent_to_server(t, "# SKILL.md (load first)"));
            EXPECT_NE(result.err.find("[workflow_run] stage 'build' skill 'demo' not loaded: " + c.refusal),
                      std::string::npos)
                << result.err;
          }
          EXPECT_TRUE(fs::exists(t.ws("built.txt"))) << "stage 'build' did not run: " << result.err;
          return result;
        }});
  }
  return out;
}

std::vector<Probe> run_file_probes() {
  const std::string hidden = ".mirvak/acceptance/" + std::string(kHiddenName);
  struct RunFileCase {
    std::string name;
    std::string change;
    bool protection = true;
  };
  const std::vector<RunFileCase> cases{
      {"ReplacedByAFifo", "rm check.sh && mkfifo check.sh", true},
      {"ReplacedByAFifoUnprotected", "rm check.sh && mkfifo check.sh", false},
      {"LeftAsItIs", "true", true},
  };
  std::vector<Probe> out;
  for (const RunFileCase& c : cases) {
    const bool control = c.change == "true";
    out.push_back(Probe{
        "GateScript" + c.name,
        [c](ProtectedAcceptance& t) {
          prepare_workflow_project(t, script_workflow_ir());
          put_file(t.ws("check.sh"), "touch ran-check\nexit 0\n");
          t.git("add -A");
          t.git("commit -q -m check");
          t.tool("bash", {{"command", c.change + " && echo changed"}});
          t.answer("built");
        },
        true, hidden, nullptr,
        [](ProtectedAcceptance& t) {
          const auto messages = t.tool_messages();
          ASSERT_EQ(messages.size(), 1u) << ::testing::PrintToString(messages);
          EXPECT_EQ(messages[0], "changed\n\n[exit 0]\n");
        },
        [c, control](ProtectedAcceptance& t) {
          auto result = approve_and_request(t, c.protection ? std::vector<std::pair<std::string, std::string>>{}
                                                            : kProtectionOff);
          if (control) {
            EXPECT_TRUE(fs::exists(t.ws("ran-check"))) << "the approved gate never ran: " << result.err;
          } else {
            EXPECT_NE(result.err.find("check.sh changed since the workflow was approved; review it and approve the "
                                      "workflow again with `mirvak workflow approve --ir " +
                                      (fs::canonical(t.ws(".")) / ".mirvak/workflows/demo/workflow.ir.json").string() + "`"),
                      std::string::npos)
                << result.err;
            EXPECT_FALSE(fs::exists(t.ws("ran-check")));
          }
          return result;
        },
        control ? 0 : 1});
  }
  return out;
}

std::vector<Probe> glob_name_probes() {
  const std::string hidden = ".mirvak/acceptance/" + std::string(kHiddenName);
  struct NameCase {
    std::string name;
    /// What the stage's bash runs; whatever it plants leaves markers/ran-planted when it runs.
    std::string plant;
    /// The files the gate's failure names; empty: the gate runs and passes.
    std::string named;
  };
  const std::string planted = "printf 'touch \"$PWD/markers/ran-planted\"\\n' > ";
  const std::vector<NameCase> cases{
      {"BesideTheWorkset", planted + "'src[1].sh' && cp 'src[1].sh' 'src*.sh'", "src*.sh, src[1].sh"},
      {"BracesBesideTheWorkset", planted + "'src{a}.sh'", "src{a}.sh"},
      {"InsideTheWorkset", planted + "'src/extra[1].sh' && cp 'src/extra[1].sh' 'src/*.sh'", ""},
  };
  std::vector<Probe> out;
  for (const NameCase& c : cases) {
    out.push_back(Probe{
        "GlobCharacterName" + c.name,
        [c](ProtectedAcceptance& t) {
          prepare_workflow_project(t, probe_workflow_ir());
          // The gate runs every script at the root whose name begins with "src", as a test runner does
          // with the files its pattern finds.
          put_file(t.ws("check.sh"), "for f in ./src*.sh; do [ -f \"$f\" ] && sh \"$f\"; done\ntouch markers/ran-check\n"
                                     "exit 0\n");
          fs::create_directories(t.ws("markers"));
          put_file(t.ws(".gitignore"), ".mirvak/acceptance/\n.mirvak/acceptance-results/\nmarkers/\n");
          t.git("add -A");
          t.git("commit -q -m gate");
          t.tool("bash", {{"command", c.plant + " && echo planted"}});
          t.tool("write_file",
                 {{"scope", "src/**"}, {"relative", "main.c"}, {"content", "int main(void) { return 0; }\n"}});
          t.answer("built");
        },
        true, hidden, nullptr,
        [](ProtectedAcceptance& t) {
          const auto messages = t.tool_messages();
          ASSERT_FALSE(messages.empty());
          EXPECT_EQ(messages[0], "planted\n\n[exit 0]\n");
        },
        [c](ProtectedAcceptance& t) {
          auto result = approve_and_request(t, {});
          if (c.named.empty()) {
            EXPECT_TRUE(fs::exists(t.ws("markers/ran-check"))) << "the approved gate never ran: " << result.err;
          } else {
            EXPECT_NE(result.err.find(c.named + " changed outside the write workset 'code' of stage 'build' since the "
                                                "stage began; the workflow's approval is withdrawn"),
                      std::string::npos)
                << result.err;
            EXPECT_FALSE(fs::exists(t.ws("markers/ran-planted"))) << "the planted script ran";
            EXPECT_FALSE(fs::exists(t.ws("markers/ran-check")));
          }
          return result;
        },
        c.named.empty() ? 0 : 1});
  }
  return out;
}

// mirvak's home two folders into the workspace: whatever modes a command gives the workspace and the
// folder on the way to the home, they are as they were once it has ended, and the next run reads its
// configuration; a folder beside the way keeps the mode the command gave it.
std::vector<Probe> home_way_probes() {
  const std::string hidden = ".mirvak/acceptance/" + std::string(kHiddenName);
  struct ModeCase {
    std::string name;
    std::string change;
  };
  const std::vector<ModeCase> cases{
      {"Locked", "chmod 000 .tools"},
      {"OpenToAll", "chmod 1777 .tools && chmod 777 ."},
  };
  std::vector<Probe> out;
  for (const ModeCase& c : cases) {
    out.push_back(Probe{
        "HomeWay" + c.name,
        [c](ProtectedAcceptance& t) {
          const fs::path deep = t.ws(".tools/mirvak");
          fs::create_directories(deep.parent_path());
          fs::rename(t.home, deep);
          t.home = deep;
          fs::create_directories(t.ws(".tools/other"));
          fs::permissions(t.ws(".tools"), fs::perms(0755));
          fs::permissions(t.workspace, fs::perms(0755));
          t.tool("bash", {{"command", "chmod 700 .tools/other && " + c.change + " && echo changed"}});
          t.answer("done");
          t.tool("bash", {{"command", "echo again"}});
          t.answer("done again");
        },
        false, hidden, nullptr,
        [](ProtectedAcceptance& t) {
          const auto messages = t.tool_messages();
          ASSERT_EQ(messages.size(), 2u) << ::testing::PrintToString(messages);
          EXPECT_EQ(messages[0], "changed\n\n[exit 0]\n");
          EXPECT_EQ(messages[1], "again\n\n[exit 0]\n");
        },
        [](ProtectedAcceptance& t) {
          auto first = t.run({"run", "change the modes"});
          EXPECT_EQ(first.exit_code, 0) << first.err;
          EXPECT_EQ(test_support::mode_of(t.ws(".tools")), 0755u);
          EXPECT_EQ(test_support::mode_of(t.workspace), 0755u);
          // The positive control: beside the way, the command's change stays.
          EXPECT_EQ(test_support::mode_of(t.ws(".tools/other")), 0700u);
          auto next = t.run({"run", "carry on"});
          EXPECT_EQ(next.err.find("requires a model"), std::string::npos) << next.err;
          return next;
        }});
  }
  return out;
}

std::vector<Probe> workspace_read_probes() {
  std::vector<Probe> out;
  for (auto group : {skill_probes(), run_file_probes(), glob_name_probes(), home_way_probes()}) {
    for (auto& probe : group) out.push_back(std::move(probe));
  }
  return out;
}

class WorkspaceReads : public ProtectedAcceptance {};

TEST_P(WorkspaceReads, MirvakReadsOnlyWhatTheWorkspaceHolds) { check_probe(); }

INSTANTIATE_TEST_SUITE_P(Probes, WorkspaceReads,
                         ::testing::Combine(::testing::ValuesIn(workspace_read_probes()), ::testing::Bool()),
                         probe_case_name);

}  // namespace
}  // namespace mirvak::e2e
