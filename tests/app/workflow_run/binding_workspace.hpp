// A git repository holding a workspace (at its root or in a subfolder) with a scaffold contract that
// pins a starter-knowledge lock, for the execution binding and selection tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/workflow_run/git_checkpoint.hpp"
#include "app/scaffold_contract/resolved_scaffold_contract.hpp"
#include "app/scaffold_contract/scaffold_workspace.hpp"
#include "git_output.hpp"
#include "kernel/model/workflow/execution_records.hpp"
#include "support/temp_dir.hpp"

namespace mirvak::app::workflow_run::testing {

/// Git without the machine's or the user's configuration, and without a redirecting environment.
struct IsolatedGitEnv {
  test_support::ScopedEnv nosystem{"GIT_CONFIG_NOSYSTEM", "1"};
  test_support::ScopedEnv noglobal{"GIT_CONFIG_GLOBAL", "/dev/null"};
  test_support::ScopedEnv nodir{"GIT_DIR", nullptr};
  test_support::ScopedEnv noworktree{"GIT_WORK_TREE", nullptr};
  test_support::ScopedEnv noindex{"GIT_INDEX_FILE", nullptr};
};

struct BindingWorkspace {
  IsolatedGitEnv env;
  test_support::TempDir repo;
  std::string subfolder;  // "" or "pkg/"

  explicit BindingWorkspace(std::string sub = "") : subfolder(std::move(sub)) {
    git({"init", "-q", "-b", "main"});
    git({"config", "user.name", "Repo Owner"});
    git({"config", "user.email", "owner@example.invalid"});
    write("AGENTS.md", "Build with care.\n");
    write("CMakeLists.txt", "project(x)\n");
    write("tools/keep", "");
    write("src/main.c", "int main(void) { return 0; }\n");
  }

  [[nodiscard]] std::filesystem::path root() const { return repo.path() / subfolder; }

  void write(std::string_view relative, std::string_view content) const {
    repo.write(subfolder + std::string(relative), content);
  }

  std::string git(const std::vector<std::string>& args) const { return testing::git_output(repo.path(), args); }

  void commit_all(std::string_view message) const {
    git({"add", "-A"});
    git({"commit", "-q", "--allow-empty", "-m", std::string(message)});
  }

  /// The contract pinning `lock` (written as the lock file too), with an optional second operation.
  void write_contract(std::string_view lock, bool extra_operation = false) const {
    write(".mirvak/starter-knowledge.lock.json", lock);
    std::string text = R"(schema_version = 1
contract_id = "demo/app"
instruction_paths = ["AGENTS.md"]

[[operations]]
id = "unit"
purpose = "check"
argv = ["true"]
working_directory = "tools"

[[assets]]
path = ".mirvak/starter-knowledge.lock.json"
role = "configuration"
mutability = "immutable"
sha256 = ")" + scaffold_contract::testing::sha256sum_of(lock) +
                       R"("

[[assets]]
path = "CMakeLists.txt"
role = "source"
mutability = "mutable"

[[worksets]]
id = "code"
read = ["src/**", "docs/guide.md"]
write = ["src/**", "notes/{req_id}/plan.md"]

[[worksets]]
id = "docs"
read = ["docs/**"]
write = ["docs/**"]
)";
    if (extra_operation) {
      // Appended as its own table, so that removing it gives back the text above byte for byte.
      text += R"([[operations]]
id = "lint"
purpose = "check"
argv = ["true"]
working_directory = "tools"
)";
    }
    write(".mirvak/scaffold.toml", text);
  }

  [[nodiscard]] scaffold_contract::ResolvedScaffoldContract load_contract() const {
    auto loaded = scaffold_contract::ResolvedScaffoldContract::load_optional(root());
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message());
    EXPECT_TRUE(loaded && loaded->has_value());
    return std::move(**loaded);
  }

  /// A checkpoint of HEAD kept alive by a ref, as a passed stage leaves it.
  [[nodiscard]] kernel::model::workflow::StageGitSnapshot checkpoint_head(std::string_view stage) const {
    kernel::model::workflow::StageGitSnapshot snap;
    snap.head = git({"rev-parse", "HEAD"});
    snap.checkpoint_commit = snap.head;
    snap.checkpoint_tree = git({"rev-parse", "HEAD^{tree}"});
    snap.checkpoint_ref = "refs/mirvak/workflows/test/" + std::string(stage) + "/1";
    snap.paths = {"src"};
    git({"update-ref", snap.checkpoint_ref, snap.checkpoint_commit});
    return snap;
  }
};

}  // namespace mirvak::app::workflow_run::testing
