// Binding a workflow execution to exactly what runs: the program, the approved workflow, the user's
// task and the scaffold contract. The journal keeps a chain of bindings; a change is accepted only as
// a verified upgrade (a new program or workflow digest, appended scaffold operations, or a starter
// knowledge lock rotation traced back to a stage checkpoint).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/error/error.hpp"
#include "app/scaffold_contract/resolved_scaffold_contract.hpp"
#include "kernel/model/workflow/execution_records.hpp"

namespace mirvak::app::workflow_run {

using kernel::model::workflow::ExecutionBinding;
using kernel::model::workflow::UpgradeProof;

/// The digest of the running program's file.
/// Failure: "resolve current executable for Workflow binding: {cause}", or the digest's read failure.
[[nodiscard]] std::expected<std::string, Error> running_executable_sha256();

struct BindingIdentity {
  std::string workflow_id;
  std::string req_id;
  std::string executable_sha256;
  std::string workflow_sha256;
  std::string user_task_sha256;
};

/// The binding of this run; the scaffold fields are filled only with a contract.
[[nodiscard]] ExecutionBinding current_execution_binding(const BindingIdentity& identity,
                                                         const scaffold_contract::ResolvedScaffoldContract* contract);

/// The journal's binding chain.
struct BindingChain {
  /// Whether an "execution_binding" line exists.
  bool bound = false;
  /// The binding in force: the last replacement, else the initial binding.
  ExecutionBinding in_force;
  /// Hex SHA-256 of the binding in force's compact JSON text as the journal holds it.
  std::string in_force_sha256;
};

/// Reads every "execution_binding" and "execution_rebound" line and checks that they form one chain.
/// A missing journal is an empty chain.
[[nodiscard]] std::expected<BindingChain, Error> read_binding_chain(const std::filesystem::path& journal);

/// Whether `value` is a lock rotation proof: exactly the four members, `previous_sha256` 64 hex digits.
[[nodiscard]] bool is_valid_upgrade_proof(const nlohmann::json& value);

/// The accepted-upgrade test from the binding in force `previous` to `current`, optionally with a lock
/// rotation proof and the lock digest it names.
[[nodiscard]] bool is_accepted_binding_upgrade(const ExecutionBinding& previous, const ExecutionBinding& current,
                                               const scaffold_contract::ResolvedScaffoldContract* contract,
                                               const std::optional<UpgradeProof>& proof,
                                               std::optional<std::string_view> lock_sha256);

/// The lock digests the checkpoints of the run recorded by `journal` (for the ids of `previous`) can
/// vouch for: each intact checkpoint's ".mirvak/starter-knowledge.lock.json", and the lock text its
/// "knowledge/index.toml" pins. Paths are taken relative to `workspace`, so a workspace inside a larger
/// repository finds its own files. Sorted, without duplicates; a git failure only drops a candidate.
[[nodiscard]] std::expected<std::vector<std::string>, Error> candidate_lock_digests(
    const std::filesystem::path& workspace, const std::filesystem::path& journal, const ExecutionBinding& previous);

/// The accepted upgrade: first without a proof, then with each candidate lock digest. Nothing when no
/// attempt is accepted; otherwise the proof used (none when the test passed without one).
[[nodiscard]] std::expected<std::optional<std::optional<UpgradeProof>>, Error> find_accepted_upgrade(
    const std::filesystem::path& workspace, const std::filesystem::path& journal, const ExecutionBinding& previous,
    const ExecutionBinding& current, const scaffold_contract::ResolvedScaffoldContract* contract);

enum class BindingOutcome { Bound, Unchanged, Rebound };

/// Appends the first binding, accepts an unchanged one, or appends a verified rebound. Failures: the
/// chain's texts, "Workflow execution binding in '{journal}' drifted from the exact execution", append
/// failures.
[[nodiscard]] std::expected<BindingOutcome, Error> ensure_execution_binding(
    const std::filesystem::path& workspace, const std::filesystem::path& journal, const ExecutionBinding& current,
    const scaffold_contract::ResolvedScaffoldContract* contract);

}  // namespace mirvak::app::workflow_run
