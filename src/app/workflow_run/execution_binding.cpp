// The execution binding chain, the accepted-upgrade test and the search for a lock rotation proof.
#include "app/workflow_run/execution_binding.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/workflow_run/executable_digest.hpp"
#include "app/workflow_run/execution_journal.hpp"
#include "app/workflow_run/git_checkpoint.hpp"
#include "app/workflow_run/journal_lines.hpp"
#include "app/workflow_run/starter_knowledge_index.hpp"
#include "kernel/json/value_tree.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::app::workflow_run {

namespace fs = std::filesystem;
namespace wf = kernel::model::workflow;
using scaffold_contract::ResolvedScaffoldContract;

// Decides whether a run may go on under the program, workflow, task and scaffold it now has. The
// journal is replayed into the binding in force, which is compared with the current one: a first
// binding is appended, an equal one passes, and a differing one must be proved an upgrade before a
// rebound is appended. The proof is tried first from the two bindings and the contract alone, then
// with lock digests gathered from the run's git checkpoints. Each rebound names the digest of the
// binding it replaces, so the journal can be checked link by link.
std::expected<std::string, Error> running_executable_sha256() {
  // The bytes read are those of the running image (/proc/self/exe opens its inode, so an upgrade that
  // replaced the file at its path is not mistaken for it), and they cannot change while it runs: the
  // kernel refuses writes to a running executable. One reading (hundreds of megabytes with debug
  // information) therefore serves every workflow the process runs, and, kept for the file as it stands,
  // every later process of the same file.
  static std::mutex mutex;
  // Set only on success, so a failed reading is tried again by the next call. The lock is held
  // through the reading: threads that ask meanwhile wait and then take the finished digest instead
  // of hashing the file again.
  static std::optional<std::string> known;
  std::lock_guard lock(mutex);
  if (known) return *known;
  // Read only to learn whether the link can be resolved; its target is dropped, because a path
  // could by now name another file.
  std::error_code ec;
  (void)fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail_with(ErrorCode::Failed, "resolve current executable for Workflow binding: " + ec.message());
  auto digest = file_sha256_kept("/proc/self/exe", executable_digest_records());
  if (digest) known = *digest;
  return digest;
}

ExecutionBinding current_execution_binding(const BindingIdentity& identity, const ResolvedScaffoldContract* contract) {
  ExecutionBinding binding;
  binding.workflow_id = identity.workflow_id;
  binding.req_id = identity.req_id;
  binding.executable_sha256 = identity.executable_sha256;
  binding.workflow_sha256 = identity.workflow_sha256;
  binding.user_task_sha256 = identity.user_task_sha256;
  // Without a contract the scaffold fields keep their initial state, and the upgrade test then
  // reads an absent digest as empty text and absent ids as an empty list.
  if (contract != nullptr) {
    binding.contract_path = std::string(scaffold_contract::kContractRelativePath);
    binding.contract_sha256 = contract->contract_sha256();
    binding.scaffold_sha256 = contract->resolved_sha256();
    binding.asset_paths = contract->asset_paths();
    binding.operation_ids = contract->operation_ids();
  }
  return binding;
}

namespace {

// Hashes the JSON value as parsed, not the ExecutionBinding made from it, so a link does not
// depend on how that struct would be written back.
std::expected<std::string, Error> binding_value_sha256(const nlohmann::json& value) {
  auto text = kernel::json::value_text(value);
  if (!text) return fail_with(ErrorCode::Failed, "serialize Workflow evidence: " + text.error().message);
  return kernel::util::sha256_hex(*text);
}

}  // namespace

// Replays the journal in order, keeping one binding and its digest. Say the initial binding hashes
// to A: a rebound must name A and brings a replacement hashing to B, so the next rebound must name
// B, and one naming A again breaks the chain. A single bad link fails the whole reading; no
// earlier binding is fallen back on.
std::expected<BindingChain, Error> read_binding_chain(const fs::path& journal) {
  const std::string path = journal.string();
  auto lines = read_numbered_journal_lines(journal);
  if (!lines)
    return fail_with(lines.error().code(),
                     fill_text("read Workflow execution binding journal '{}': {}", path, lines.error().message()));

  BindingChain chain;
  auto parse_failed = [&](const NumberedLine& line, const std::string& cause) {
    return fail_with(ErrorCode::InvalidRecord, fill_text("parse Workflow execution binding journal '{}' line {}: {}",
                                                         path, std::to_string(line.index + 1), cause));
  };
  for (const auto& line : *lines) {
    auto value = kernel::json::parse_value(line.text);
    if (!value) return parse_failed(line, value.error().message);
    // Records of other kinds share the journal, so a line that is valid JSON but no binding record
    // is passed over. A line that is not JSON fails the reading, whatever it was meant to be.
    if (!value->is_object()) continue;
    auto kind = value->find("kind");
    if (kind == value->end() || !kind->is_string()) continue;
    const std::string& k = kind->get_ref<const std::string&>();
    if (k == wf::kExecutionBindingKind) {
      // A second initial binding is refused even when it equals the first; a change may only come
      // as a rebound.
      if (chain.bound) {
        return fail_with(ErrorCode::InvalidRecord,
                         fill_text("Workflow execution journal '{}' has duplicate execution bindings", path));
      }
      auto binding = kernel::json::from_value<ExecutionBinding>(*value);
      if (!binding) return parse_failed(line, binding.error().message);
      auto digest = binding_value_sha256(*value);
      if (!digest) return std::unexpected(digest.error());
      chain.bound = true;
      chain.in_force = std::move(*binding);
      chain.in_force_sha256 = std::move(*digest);
    } else if (k == wf::kExecutionReboundKind) {
      if (!chain.bound) {
        return fail_with(ErrorCode::InvalidRecord,
                         fill_text("Workflow execution journal '{}' rebinds before its initial binding", path));
      }
      auto replacement = value->find("replacement_binding");
      if (replacement == value->end() || replacement->is_null()) {
        return fail_with(ErrorCode::InvalidRecord,
                         fill_text("Workflow execution rebind in '{}' has no replacement binding", path));
      }
      // Compared with the digest as it stands after the lines before this one, so a removed,
      // reordered or edited link shows up here.
      auto previous = value->find("previous_binding_sha256");
      if (previous == value->end() || !previous->is_string() ||
          previous->get_ref<const std::string&>() != chain.in_force_sha256) {
        return fail_with(ErrorCode::InvalidRecord,
                         fill_text("Workflow execution rebind in '{}' does not form a verified binding chain", path));
      }
      auto binding = kernel::json::from_value<ExecutionBinding>(*replacement);
      if (!binding) return parse_failed(line, binding.error().message);
      // Only the replacement binding is hashed, not the rebound line around it; the next rebound
      // must name this digest.
      auto digest = binding_value_sha256(*replacement);
      if (!digest) return std::unexpected(digest.error());
      chain.in_force = std::move(*binding);
      chain.in_force_sha256 = std::move(*digest);
    }
  }
  return chain;
}

// Four members in all, with each of the four names found below, leaves no room for an extra one.
// The type is tested before each typed read, so a wrong type gives false instead of an exception;
// a schema version written as 1.0 is refused because it is not an integer.
bool is_valid_upgrade_proof(const nlohmann::json& value) {
  if (!value.is_object() || value.size() != 4) return false;
  auto member = [&](const char* key) -> const nlohmann::json* {
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  };
  const auto* schema = member("schema_version");
  const auto* kind = member("kind");
  const auto* path = member("path");
  const auto* previous = member("previous_sha256");
  return schema != nullptr && schema->is_number_integer() && schema->get<std::int64_t>() == 1 && kind != nullptr &&
         *kind == "starter_knowledge_lock_rotation" && path != nullptr &&
         *path == scaffold_contract::kStarterKnowledgeLockPath && previous != nullptr && previous->is_string() &&
         kernel::util::is_sha256_hex_any_case(previous->get_ref<const std::string&>());
}

namespace {

// The view borrows from `value`, which must outlive it.
std::string_view binding_text_or_empty(const std::optional<std::string>& value) {
  return value ? std::string_view(*value) : std::string_view();
}

// The empty list is static so that the returned reference stays valid when there are no ids.
const std::vector<std::string>& binding_ids_or_empty(const std::optional<std::vector<std::string>>& ids) {
  static const std::vector<std::string> kNone;
  return ids ? *ids : kNone;
}

bool binding_matches_loaded(const ExecutionBinding& b, const ResolvedScaffoldContract& contract) {
  return b.contract_sha256 == contract.contract_sha256() && b.scaffold_sha256 == contract.resolved_sha256() &&
         b.operation_ids == contract.operation_ids();
}

// A proof that cannot be serialized becomes JSON null, which is_valid_upgrade_proof refuses as no
// object, so the failure counts as having no proof.
nlohmann::json binding_proof_value(const UpgradeProof& proof) {
  auto value = kernel::json::to_value(proof);
  return value ? std::move(*value) : nlohmann::json();
}

}  // namespace

// Three tests in turn: the identity must be equal, the scaffold must be unchanged or explained by
// the loaded contract, and something must really differ. Without a contract, a scaffold difference
// cannot be explained and is refused.
bool is_accepted_binding_upgrade(const ExecutionBinding& p, const ExecutionBinding& c,
                                 const ResolvedScaffoldContract* contract, const std::optional<UpgradeProof>& proof,
                                 std::optional<std::string_view> lock_sha256) {
  // The run's identity, task and declared files never change under an upgrade.
  const bool same_identity =
      p.schema_version == c.schema_version && p.kind == c.kind && p.workflow_id == c.workflow_id &&
      p.req_id == c.req_id && p.user_task_sha256 == c.user_task_sha256 && p.contract_path == c.contract_path &&
      p.asset_paths == c.asset_paths && p.kind == wf::kExecutionBindingKind && !p.executable_sha256.empty() &&
      !c.executable_sha256.empty() && !p.workflow_sha256.empty() && !c.workflow_sha256.empty();
  if (!same_identity) return false;

  const bool unchanged = p.contract_sha256 == c.contract_sha256 && p.scaffold_sha256 == c.scaffold_sha256 &&
                         p.operation_ids == c.operation_ids;
  bool scaffold_ok = unchanged;
  if (!scaffold_ok && contract != nullptr) {
    const auto p_contract = binding_text_or_empty(p.contract_sha256);
    const auto p_scaffold = binding_text_or_empty(p.scaffold_sha256);
    const auto& p_ids = binding_ids_or_empty(p.operation_ids);
    const bool c_is_loaded = binding_matches_loaded(c, *contract);
    // The current binding may also differ from the loaded contract by a lock rotation alone, which
    // can be tested only when a lock digest is given.
    const bool c_rotated = lock_sha256.has_value() &&
                           contract->is_starter_knowledge_lock_rotation_from(
                               binding_text_or_empty(c.contract_sha256), binding_text_or_empty(c.scaffold_sha256),
                               binding_ids_or_empty(c.operation_ids), *lock_sha256);
    if (c_is_loaded || c_rotated) {
      // The lock digest is passed on only if the current binding matched through it; otherwise the
      // additive test runs without one.
      scaffold_ok = contract->is_additive_operation_upgrade_from_with_starter_lock(
          p_contract, p_scaffold, p_ids, c_rotated ? lock_sha256 : std::nullopt);
    }
    // The second way covers a previous binding that differs by the lock alone. It needs a
    // well-formed proof, and the current binding must be exactly the loaded contract.
    if (!scaffold_ok && proof && is_valid_upgrade_proof(binding_proof_value(*proof)) && c_is_loaded) {
      scaffold_ok =
          contract->is_starter_knowledge_lock_rotation_from(p_contract, p_scaffold, p_ids, proof->previous_sha256);
    }
  }
  if (!scaffold_ok) return false;
  // Equal bindings are no upgrade: with both digests the same and the scaffold unchanged this is
  // false, while a new program digest alone makes it true.
  return p.executable_sha256 != c.executable_sha256 || p.workflow_sha256 != c.workflow_sha256 || !unchanged;
}

namespace {

// The blob R:./relative as stored (cat-file applies no textconv), from the workspace: "./" keeps the path
// relative to the workspace even when the repository root lies above it.
std::optional<std::string> show_at_checkpoint(const fs::path& workspace, const std::string& commit,
                                              std::string_view relative) {
  // A git failure and a non-zero exit, as for a path the commit does not hold, both read as no
  // blob.
  auto shown = run_git(workspace, nullptr, {"cat-file", "blob", commit + ":./" + std::string(relative)});
  if (!shown || shown->exit_code != 0) return std::nullopt;
  return std::move(shown->stdout_bytes);
}

}  // namespace

std::expected<std::vector<std::string>, Error> candidate_lock_digests(const fs::path& workspace,
                                                                      const fs::path& journal,
                                                                      const ExecutionBinding& previous) {
  auto results = read_stage_results(journal, previous.workflow_id, previous.req_id);
  if (!results) return std::unexpected(results.error());
  std::vector<std::string> candidates;
  for (const auto& [stage, result] : results->active) {
    // A stage without a git record, or whose checkpoint commit does not verify, can vouch for
    // nothing and is passed over.
    if (!result.git || !verify_checkpoint_commit(workspace, *result.git)) continue;
    const std::string& commit = result.git->checkpoint_commit;
    if (auto lock = show_at_checkpoint(workspace, commit, scaffold_contract::kStarterKnowledgeLockPath)) {
      candidates.push_back(kernel::util::sha256_hex(*lock));
    }
    // One checkpoint can give two candidates: the lock it stores and the one recomputed from its
    // index. An unreadable index drops only the second, as the first is already in the list.
    if (auto index_text = show_at_checkpoint(workspace, commit, kStarterKnowledgeIndexPath)) {
      if (!kernel::text::is_valid_utf8(*index_text)) continue;
      auto index = read_starter_knowledge_index(*index_text);
      if (!index) continue;
      if (auto lock_text = recomputed_starter_lock_text(*index)) {
        candidates.push_back(kernel::util::sha256_hex(*lock_text));
      }
    }
  }
  // Sorting comes first because unique drops only neighbouring repeats: b, a, b becomes a, b, b
  // and then a, b. It also fixes the order in which candidates are tried.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  return candidates;
}

std::expected<std::optional<std::optional<UpgradeProof>>, Error> find_accepted_upgrade(
    const fs::path& workspace, const fs::path& journal, const ExecutionBinding& previous,
    const ExecutionBinding& current, const ResolvedScaffoldContract* contract) {
  using Found = std::optional<std::optional<UpgradeProof>>;
  // Tried first because it needs neither the stage results nor git; a change of program or
  // workflow alone is settled here.
  if (is_accepted_binding_upgrade(previous, current, contract, std::nullopt, std::nullopt)) {
    return Found(std::optional<UpgradeProof>());
  }
  auto candidates = candidate_lock_digests(workspace, journal, previous);
  if (!candidates) return std::unexpected(candidates.error());
  for (const auto& candidate : *candidates) {
    // The candidate serves both as the digest the proof names and as the lock digest of the test.
    // The first one accepted ends the search, and its proof is what gets journaled.
    UpgradeProof proof;
    proof.previous_sha256 = candidate;
    if (is_accepted_binding_upgrade(previous, current, contract, proof, candidate)) {
      return Found(std::optional<UpgradeProof>(std::move(proof)));
    }
  }
  return Found();
}

std::expected<BindingOutcome, Error> ensure_execution_binding(const fs::path& workspace, const fs::path& journal,
                                                              const ExecutionBinding& current,
                                                              const ResolvedScaffoldContract* contract) {
  auto chain = read_binding_chain(journal);
  if (!chain) return std::unexpected(chain.error());
  if (!chain->bound) {
    if (auto appended = append_execution_binding(journal, current); !appended) {
      return std::unexpected(appended.error());
    }
    return BindingOutcome::Bound;
  }
  // Must come before the search: the upgrade test refuses equal bindings, so an unchanged run
  // would otherwise be reported as drifted.
  if (chain->in_force == current) return BindingOutcome::Unchanged;

  auto found = find_accepted_upgrade(workspace, journal, chain->in_force, current, contract);
  if (!found) return std::unexpected(found.error());
  // Only the outer optional decides. One that holds an empty proof is an upgrade accepted without
  // any.
  if (!*found) {
    return fail_with(ErrorCode::Failed, fill_text("Workflow execution binding in '{}' drifted from the exact execution",
                                                  journal.string()));
  }
  ExecutionRebound rebound;
  rebound.workflow_id = current.workflow_id;
  rebound.req_id = current.req_id;
  // Taken from the chain as read, since the next reading compares this text with the digest it
  // computes from the same journal lines.
  rebound.previous_binding_sha256 = chain->in_force_sha256;
  rebound.replacement_binding = current;
  rebound.upgrade_proof = std::move(**found);
  if (auto appended = append_execution_rebound(journal, rebound); !appended) {
    return std::unexpected(appended.error());
  }
  return BindingOutcome::Rebound;
}

}  // namespace mirvak::app::workflow_run
