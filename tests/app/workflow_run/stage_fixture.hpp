// A git workspace with a scaffold contract (a "code" workset and check operations), a private home
// and an approved two-stage v2 workflow, for the stage executor and workflow request tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapters/openai_compat/openai_compat_provider.hpp"
#include "app/workflow_run/execution_journal.hpp"
#include "app/workflow_run/stage_executor.hpp"
#include "binding_workspace.hpp"
#include "kernel/json/json.hpp"
#include "kernel/tools/workspace_tools.hpp"
#include "kernel/util/sha256.hpp"
#include "support/demo_workflow_ir.hpp"
#include "support/model_server.hpp"
#include "support/temp_dir.hpp"
#include "workflow_compiler/approval_lock.hpp"
#include "workflow_compiler/canonical.hpp"
#include "workflow_compiler/user_approval.hpp"

namespace mirvak::app::workflow_run::testing {

namespace wf = kernel::model::workflow;

// Sets up a real git repository, a separate home directory and a local model server, so that stage
// execution can be tested against actual files and recorded requests. The StageWorkspace
// constructor commits the contract text below, and the approval and executor helpers load it back
// from disk. A test passes an IR to approve, then to inputs and executor, and reads the outcome
// through journal or kinds. These steps have to agree on home, root and request id, so they share
// the same accessors and the default "r1".
inline constexpr std::string_view kStageContractText = R"(schema_version = 1
contract_id = "demo/app"
instruction_paths = ["AGENTS.md"]

[[operations]]
id = "unit"
purpose = "check"
argv = ["sh", "-c", "test -s src/main.c"]
working_directory = "."

[[operations]]
id = "exits4"
purpose = "check"
argv = ["sh", "-c", "exit 4"]
working_directory = "."

[[operations]]
id = "hangs"
purpose = "check"
argv = ["sleep", "600"]
working_directory = "."

[[assets]]
path = "docs/guide.md"
role = "configuration"
mutability = "mutable"

[[worksets]]
id = "code"
read = ["src/**", "docs/**"]
write = ["src/**"]

[[worksets]]
id = "docs"
read = ["docs/**"]
write = ["docs/**"]
)";

/// The two-stage workflow "demo": "plan" writes src/plan.md, "build" reads it and writes src/main.c.
inline wf::WorkflowIR two_stage_ir() {
  // The shared demo IR is JSON, so it is dumped to text and parsed into the typed IR.
  auto ir = *kernel::json::from_json<wf::WorkflowIR>(test_support::contract_demo_ir().dump());
  ir.source_sha256 = workflow_compiler::sha256_hex("source");
  // The digest is taken last, when the source hash is already set. A field changed after this call
  // is not reflected in it, so a test that edits the IR has to compute it again.
  ir.ir_sha256 = workflow_compiler::ir_sha256(ir);
  return ir;
}

// Members are constructed in declaration order, so the git environment exists before the
// directories and the server and is destroyed after them. The constructor body, which runs git,
// starts when all four are ready.
struct StageWorkspace {
  IsolatedGitEnv env;
  test_support::TempDir repo;
  test_support::TempDir home_dir;
  test_support::ModelServer server;

  StageWorkspace() {
    git({"init", "-q", "-b", "main"});
    // The identity goes into the repository's own config because git commit needs an author, and
    // the result should not depend on the machine's settings.
    git({"config", "user.name", "Repo Owner"});
    git({"config", "user.email", "owner@example.invalid"});
    repo.write("AGENTS.md", "Build with care.\n");
    // Git does not track empty directories, so a placeholder file is what brings src into the
    // commit.
    repo.write("src/.keep", "");
    repo.write("docs/guide.md", "guide\n");
    // Written before the add below, so the contract is part of the first commit.
    repo.write(".mirvak/scaffold.toml", std::string(kStageContractText));
    git({"add", "-A"});
    git({"commit", "-q", "-m", "start"});
    // EXPECT rather than ASSERT, because ASSERT returns from the function with a value expression
    // that a constructor cannot use.
    EXPECT_TRUE(server.start().has_value());
    kernel::tools::register_workspace_tools();
  }

  // Resolves symbolic links, which matters where the temporary directory is itself behind one. The
  // approval record and the executor inputs both take this form, so they name the workspace
  // identically. The directory has to exist, or canonical throws.
  [[nodiscard]] std::filesystem::path root() const { return std::filesystem::canonical(repo.path()); }
  [[nodiscard]] std::filesystem::path home() const { return home_dir.path(); }

  std::string git(const std::vector<std::string>& args) const { return git_output(repo.path(), args); }

  /// Writes and approves `ir` (lock next to it, the record in the home).
  /// `approved_at` tells a later approval from an earlier one.
  void approve(const wf::WorkflowIR& ir, std::uint64_t approved_at = 1) const {
    // For the workflow id "demo" this is .mirvak/workflows/demo/workflow.ir.json under the
    // repository.
    const auto path =
        repo.write(".mirvak/workflows/" + ir.workflow_id + "/workflow.ir.json", *workflow_compiler::pretty_ir(ir));
    std::istringstream in;
    std::ostringstream out;
    // The input stream is empty, so the approval has to come from the yes flag and not from a
    // typed answer.
    auto approved = workflow_compiler::approve(path, /*yes=*/true, in, out);
    // A failed ASSERT leaves only this helper. The calling test goes on unless it checks for a
    // fatal failure itself.
    ASSERT_TRUE(approved.has_value()) << approved.error().to_string();
    // The result has two layers: an error if loading fails, and an empty optional if there is no
    // contract.
    auto contract = scaffold_contract::ResolvedScaffoldContract::load_optional(root());
    ASSERT_TRUE(contract.has_value()) << contract.error().message();
    // The record ties the approval to this root, IR digest and contract digest, with nullopt when
    // no contract exists. A contract edited afterwards no longer matches the digest stored here,
    // so call approve again if the test needs a current approval.
    ASSERT_TRUE(workflow_compiler::record_user_approval(
        home(), {root(), approved->workflow_id, approved->ir_sha256, "--yes", approved_at,
                 *contract ? std::optional<std::string>((*contract)->resolved_sha256()) : std::nullopt}));
  }

  [[nodiscard]] StageRunSettings run_settings() const {
    StageRunSettings settings;
    settings.model = "test-model";
    // The base URL comes from the server started in the constructor, so the provider talks to the
    // local one.
    auto client =
        adapters::openai_compat::OpenAiCompatProvider::create(server.base_url(), "", std::chrono::milliseconds(0));
    EXPECT_TRUE(client.has_value());
    // On failure the provider keeps its default and the expectation above has already marked the
    // test as failed.
    if (client) settings.provider = *client;
    return settings;
  }

  // The workflow id is fixed to "demo" here, while inputs copies the id from the IR. An IR with
  // another id would therefore get a folder that does not match its workflow_id.
  [[nodiscard]] std::filesystem::path session_folder(std::string_view req = "r1") const {
    return workflow_session_folder(home(), "demo", req);
  }

  [[nodiscard]] StageExecutorInputs inputs(const wf::WorkflowIR& ir, std::string task = "the parser") const {
    StageExecutorInputs in;
    in.workspace = root();
    in.session_folder = session_folder();
    in.home = home();
    in.ir = ir;
    in.workflow_id = ir.workflow_id;
    in.req_id = "r1";
    in.user_task = task;
    // The hash is computed from the same text as user_task. A test that replaces the task in the
    // returned inputs has to replace this too.
    in.user_task_sha256 = kernel::util::sha256_hex(task);
    in.parent_session_id = "parent-1";
    auto contract = scaffold_contract::ResolvedScaffoldContract::load_optional(root());
    EXPECT_TRUE(contract.has_value()) << (contract ? "" : contract.error().message());
    // Moves the contract out of both layers, the expected and the optional. Without a contract
    // file the field stays as it was default constructed.
    if (contract && *contract) in.contract = std::move(**contract);
    in.run = run_settings();
    return in;
  }

  // Creates the session folder first, then builds the executor from the moved inputs. The folder
  // is read from the inputs, so a test may redirect it before calling. Returns null after a
  // recorded failure, so callers check the pointer before using it.
  [[nodiscard]] std::unique_ptr<HeadlessStageExecutor> executor(StageExecutorInputs in) const {
    EXPECT_TRUE(ensure_workflow_session_folder(in.session_folder).has_value());
    auto made = HeadlessStageExecutor::create(std::move(in));
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    return made ? std::move(*made) : nullptr;
  }

  /// The workflow journal's lines, parsed.
  [[nodiscard]] std::vector<nlohmann::json> journal(std::string_view req = "r1") const {
    std::vector<nlohmann::json> lines;
    // A journal that does not exist yet gives an empty list, since the first getline fails at
    // once. A malformed line throws from parse and is not skipped.
    std::ifstream in(session_folder(req) / "journal.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
  }

  [[nodiscard]] std::vector<std::string> kinds(std::string_view req = "r1") const {
    std::vector<std::string> out;
    // A line without a kind still adds an empty string, so positions here match those in journal.
    for (const auto& line : journal(req)) out.push_back(line.value("kind", ""));
    return out;
  }
};

/// The text of the last user message of a recorded chat request.
inline std::string last_user_text(const test_support::RecordedRequest& request) {
  std::string text;
  if (!request.json) return text;
  for (const auto& message : (*request.json)["messages"]) {
    // Each match overwrites the one before, so the last wins. Messages whose content is not a
    // string are passed over, and an earlier text may then be returned.
    if (message["role"] == "user" && message["content"].is_string()) text = message["content"];
  }
  return text;
}

/// The system message of a recorded chat request.
inline std::string system_text(const test_support::RecordedRequest& request) {
  if (!request.json) return {};
  for (const auto& message : (*request.json)["messages"]) {
    // Returns at the first match, unlike last_user_text, which keeps going to the end.
    if (message["role"] == "system" && message["content"].is_string()) return message["content"];
  }
  return {};
}

}  // namespace mirvak::app::workflow_run::testing
