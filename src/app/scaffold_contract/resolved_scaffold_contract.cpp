/*
 * Turns the contract file of a workspace into a snapshot in memory and answers later questions
 * from it. Loading resolves the declared paths, reads and hashes the files behind them, folds the
 * results into one digest and renders the context text last. Revalidation reads the disk again and
 * compares it with the stored paths and digests. The stage policies build on each other: immutable
 * paths first, then a workset with its placeholders replaced, then read subtrees narrowed to files
 * that the task text names.
 */
#include "app/scaffold_contract/resolved_scaffold_contract.hpp"

#include "app/scaffold_contract/scaffold_files.hpp"
#include "app/scaffold_contract/workset_patterns.hpp"
#include "kernel/json/writer.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/sha256.hpp"
#include "workflow_compiler/approve_command.hpp"
#include "workflow_compiler/link_out.hpp"

#include <algorithm>
#include <cerrno>
#include <set>

#include <sys/stat.h>

namespace mirvak::app::scaffold_contract {

namespace fs = std::filesystem;
using kernel::model::scaffold::ScaffoldAssetMutability;
using kernel::model::scaffold::ScaffoldContract;
using kernel::model::scaffold::ScaffoldWorkset;

namespace {

// The first limit holds for one instruction file, the second for all of them together. Two files
// of 65536 bytes add up to exactly 131072, which the total check still lets through.
constexpr std::size_t kInstructionLimit = 65536;
constexpr std::size_t kInstructionTotalLimit = 131072;
// Assets are read whole into memory to be hashed, mutable ones included, so this also bounds the
// memory that one asset takes.
constexpr std::size_t kAssetLimit = 16 * 1024 * 1024;

std::string quoted_in_single(std::string_view text) { return "'" + std::string(text) + "'"; }

std::expected<fs::path, Error> canonical_workspace(const fs::path& workspace) {
  std::error_code ec;
  fs::path root = fs::canonical(workspace, ec);
  if (ec)
    return fail_with(ErrorCode::Failed,
                     "resolve scaffold workspace " + quoted_in_single(workspace.string()) + ": " + ec.message());
  return root;
}

// A compact JSON array of texts, or nothing when some text cannot be written as JSON.
std::optional<std::string> json_array(const std::vector<std::string>& values) {
  kernel::json::Writer w;
  w.begin_array();
  for (const auto& v : values) w.string(v);
  w.end_array();
  // The writer notes bad UTF-8 while it writes, so one look after the last text covers the whole
  // array.
  if (w.saw_invalid_utf8()) return std::nullopt;
  return w.take();
}

// Needs the contract, all entries and both digests in place, as the header of the text prints
// them. The rendered text itself is not part of the resolved digest.
std::expected<std::string, Error> render_context(const ResolvedScaffoldContract& c) {
  std::string out = "# Validated project scaffold contract\n\nContract ID: " + c.contract().contract_id +
                    "\nContract path: " + std::string(kContractRelativePath) +
                    "\nContract SHA-256: " + c.contract_sha256() +
                    "\nResolved scaffold SHA-256: " + c.resolved_sha256() + "\n\n";

  out += "## Project instructions\n\n";
  if (c.instructions().empty()) out += "(none declared)\n\n";
  // The digest shown is that of the file's full bytes, while the text below it has lost its
  // trailing white space; hashing the printed text can therefore give another value.
  for (const auto& entry : c.instructions()) {
    out += "### " + entry.relative_path + " (sha256=" + entry.sha256 + ")\n\n" + entry.text + "\n\n";
  }

  out += "## Declared operations\n\n";
  if (c.operations().empty()) out += "(none declared)\n\n";
  for (const auto& entry : c.operations()) {
    const auto& op = entry.operation;
    // JSON keeps the argument borders visible and the entry on one line: the two arguments `a b`
    // and `c` come out as ["a b","c"], where joining them with spaces would read as three.
    auto argv = json_array(op.argv);
    if (!argv) return fail_with(ErrorCode::Failed, "serialize scaffold operation argv: invalid UTF-8");
    out += "- id=" + op.id + " purpose=" + std::string(scaffold_operation_purpose_name(op.purpose)) +
           " cwd=" + op.working_directory + " argv=" + *argv + "\n";
  }

  out += "\n## Declared worksets\n\n";
  if (c.contract().worksets.empty()) out += "(none declared)\n";
  for (const auto& workset : c.contract().worksets) {
    auto reads = json_array(workset.read);
    if (!reads) return fail_with(ErrorCode::Failed, "serialize scaffold workset reads: invalid UTF-8");
    auto writes = json_array(workset.write);
    if (!writes) return fail_with(ErrorCode::Failed, "serialize scaffold workset writes: invalid UTF-8");
    out += "- id=" + workset.id + " read=" + *reads + " write=" + *writes + "\n";
  }

  out += "\n## Declared assets\n\n";
  if (c.contract().assets.empty()) out += "(none declared)\n";
  for (const auto& asset : c.contract().assets) {
    out += "- path=" + asset.path + " role=" + std::string(scaffold_asset_role_name(asset.role)) +
           " mutability=" + std::string(scaffold_asset_mutability_name(asset.mutability)) + "\n";
  }

  out +=
      "\nImmutable contract inputs must remain unchanged. A declared check proves only its own result; it does not "
      "replace user-required acceptance or whole-task judgment.";
  return out;
}

// Meant for bytes that have already failed is_valid_utf8, since it reports the position of the
// first bad sequence.
std::string utf8_cause(std::string_view bytes) {
  return "invalid UTF-8 sequence at byte " + std::to_string(kernel::text::first_invalid_utf8(bytes));
}


// The step that lets the contract at `at` of `root` be read again: a folder on its way that is a link
// (`.mirvak` itself, say) is replaced by what it leads to, as no contract is read through one; one that
// does not read to its owner gets its read permission back; anything else standing there (a folder, a
// FIFO, a link) is moved aside for the contract file itself.
std::string unreadable_contract_way_out(const fs::path& root, const fs::path& at) {
  // A link at the contract path itself is left to the steps below, which have it moved aside; this
  // branch handles links on the folders leading there.
  if (auto link = workflow_compiler::link_on_way(root, at, /*only_out=*/false); link && link->link != at) {
    return "no contract is read through a link: put what it leads to in its place with `" +
           workflow_compiler::replace_link_step(*link) + "`";
  }
  struct stat st {};
  const std::string path = workflow_compiler::shell_word(at.string());
  // lstat does not follow links, so a link to a regular file is not taken for one that merely
  // lacks its read permission.
  if (::lstat(at.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    return "make it readable again with `chmod u+r " + path + "`, or restore it";
  }
  // errno means something only right after a failed call, so lstat is asked again here: the first
  // call may have succeeded on something that is not a regular file.
  if (::lstat(at.c_str(), &st) != 0 && errno == ENOENT) return "restore it as a regular file";
  return "move " + at.string() + " aside (`mv " + path + " " + workflow_compiler::shell_word(at.string() + ".aside") +
         "`) and restore the contract there as a regular file";
}
}  // namespace

// Hashes a version tag, the contract digest, then instructions, assets and operations in the order
// given. A zero byte stands before each later field, so `ab`, `c` and `a`, `bc` hash differently.
// The change checks compare this result with digests recorded earlier, so a new field, order or
// separator makes those stop matching.
std::string resolved_scaffold_digest(std::string_view contract_sha256,
                                     const std::vector<InstructionEntry>& instructions,
                                     const std::vector<AssetEntry>& assets,
                                     const std::vector<OperationEntry>& operations) {
  kernel::util::Sha256 h;
  h.update("mirvak-resolved-scaffold-v1").update_zero().update(contract_sha256);
  for (const auto& entry : instructions) h.update_zero().update(entry.relative_path).update_zero().update(entry.sha256);
  for (const auto& entry : assets) {
    h.update_zero().update(entry.relative_path).update_zero();
    // A mutable asset adds its path and the fixed word `mutable`, so editing its content leaves
    // the digest as it was, while renaming it or changing its mutability does not.
    h.update(entry.immutable && entry.sha256 ? std::string_view(*entry.sha256) : std::string_view("mutable"));
  }
  for (const auto& entry : operations) {
    const auto& op = entry.operation;
    h.update_zero().update(op.id).update_zero().update(scaffold_operation_purpose_name(op.purpose));
    for (const auto& arg : op.argv) h.update_zero().update(arg);
    h.update_zero().update(op.working_directory);
  }
  return h.finish_hex();
}

// Keeps three outcomes apart: an error for a contract that fails to load, an empty optional for
// none, and the loaded contract. Callers must check both layers before using the value.
std::expected<std::optional<ResolvedScaffoldContract>, Error> ResolvedScaffoldContract::load_optional(
    const fs::path& workspace) {
  fs::path contract_path = workspace / kContractRelativePath;
  std::error_code ec;
  if (!fs::exists(contract_path, ec)) return std::optional<ResolvedScaffoldContract>{};
  auto loaded = load(workspace, contract_path);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::optional<ResolvedScaffoldContract>(std::move(*loaded));
}

// Builds the whole object or returns the first error; no partly filled contract leaves this
// method. The steps depend on their order, as the digest needs all entries and the context text
// needs the digest.
std::expected<ResolvedScaffoldContract, Error> ResolvedScaffoldContract::load(const fs::path& workspace,
                                                                              const fs::path& contract_path) {
  auto root = canonical_workspace(workspace);
  if (!root) return std::unexpected(root.error());
  // A contract that is there but cannot be read as one (a folder, a FIFO, a link, no permission) is
  // named with the step that lets it be read again.
  const auto unreadable = [&top = *root, at = *root / kContractRelativePath](const Error& error) {
    return fail_with(error.code(), error.message() + "; " + unreadable_contract_way_out(top, at));
  };
  auto expected_contract = resolve_scaffold_path(kContractRelativePath, *root, ScaffoldPathKind::File);
  if (!expected_contract) return unreadable(expected_contract.error());
  std::error_code ec;
  // Canonical form lets other spellings of the same place pass, such as a path with `.` or `..` in
  // it, before the comparison with the one allowed location.
  fs::path given = fs::canonical(contract_path, ec);
  if (ec)
    return unreadable(Error(ErrorCode::Failed, "resolve scaffold contract " +
                                                   quoted_in_single(contract_path.string()) + ": " + ec.message()));
  if (given != *expected_contract) {
    return fail_with(ErrorCode::Failed, "scaffold contract must be located at " + std::string(kContractRelativePath));
  }

  // The UTF-8 check, the parser and the digest all work on this one read, so the stored digest
  // belongs to exactly the text that was parsed, even if the file changes meanwhile.
  auto bytes = bounded_read(*root, given, kContractByteLimit, "contract");
  if (!bytes) return unreadable(bytes.error());
  // A contract cut or changed by hand is named, with the step that gets out, after the reader's own words.
  const std::string mend = " in " + given.string() + "; correct it or restore it";
  if (!kernel::text::is_valid_utf8(*bytes))
    return fail_with(ErrorCode::Failed, "scaffold contract must be UTF-8: " + utf8_cause(*bytes) + mend);
  auto contract = ScaffoldContract::from_toml(*bytes);
  if (!contract) return fail_with(ErrorCode::Failed, contract.error().to_string() + mend);

  ResolvedScaffoldContract out;
  out.contract_ = std::move(*contract);
  out.workspace_root_ = *root;
  out.contract_path_ = given;
  out.contract_sha256_ = kernel::util::sha256_hex(*bytes);

  std::size_t instruction_total = 0;
  for (const auto& declared : out.contract_.instruction_paths) {
    auto path = resolve_scaffold_path(declared, *root, ScaffoldPathKind::File);
    if (!path) return std::unexpected(path.error());
    auto text = bounded_read(*root, *path, kInstructionLimit, "instruction");
    if (!text) return std::unexpected(text.error());
    // Raw sizes are summed, before trimming: files of 60000, 60000 and 20000 bytes each pass their
    // own limit, but the third brings the sum to 140000 and fails the load.
    instruction_total += text->size();
    if (instruction_total > kInstructionTotalLimit) {
      return fail_with(ErrorCode::Failed,
                       "scaffold instructions exceed " + std::to_string(kInstructionTotalLimit) + " total bytes");
    }
    if (!kernel::text::is_valid_utf8(*text)) {
      return fail_with(ErrorCode::Failed,
                       "scaffold instruction " + quoted_in_single(declared) + " must be UTF-8: " + utf8_cause(*text));
    }
    // The digest is taken over the untrimmed bytes, because revalidate hashes the file as it
    // stands on the disk.
    out.instructions_.push_back(
        InstructionEntry{declared, *path, kernel::util::sha256_hex(*text), std::string(kernel::text::trim_end(*text))});
  }

  // One entry is added per declared operation, in contract order. The upgrade check relies on
  // operations_[n] and contract_.operations[n] being the same operation.
  for (const auto& op : out.contract_.operations) {
    auto folder = resolve_scaffold_path(op.working_directory, *root, ScaffoldPathKind::Folder);
    if (!folder) return std::unexpected(folder.error());
    out.operations_.push_back(OperationEntry{op, *folder});
  }

  for (const auto& asset : out.contract_.assets) {
    auto path = resolve_scaffold_path(asset.path, *root, ScaffoldPathKind::File);
    if (!path) return std::unexpected(path.error());
    auto content = bounded_read(*root, *path, kAssetLimit, "scaffold asset");
    if (!content) return std::unexpected(content.error());
    std::string actual = kernel::util::sha256_hex(*content);
    // A declared digest is enforced for mutable assets as well at load time; an asset without one
    // is accepted with whatever content it has.
    if (asset.sha256 && *asset.sha256 != actual) {
      return fail_with(ErrorCode::Failed, "scaffold asset " + quoted_in_single(asset.path) +
                                              " sha256 mismatch: expected " + *asset.sha256 + ", got " + actual);
    }
    bool immutable = asset.mutability == ScaffoldAssetMutability::Immutable;
    // An immutable asset keeps the digest just computed, even if the contract declares none, so
    // revalidate can hold it to the loaded content. Entries stay in contract order, since the
    // change checks use one index for assets_ and contract_.assets.
    out.assets_.push_back(AssetEntry{asset.path, *path, immutable ? std::optional(actual) : std::nullopt, immutable});
  }

  // Must come before render_context, which prints this digest in its header.
  out.resolved_sha256_ =
      resolved_scaffold_digest(out.contract_sha256_, out.instructions_, out.assets_, out.operations_);
  auto rendered = render_context(out);
  if (!rendered) return std::unexpected(rendered.error());
  out.rendered_context_ = std::move(*rendered);
  return out;
}

// Stops at the first difference and changes nothing in the object. The contract is not parsed
// again, as an equal digest already means equal text.
std::expected<void, Error> ResolvedScaffoldContract::revalidate(const fs::path& workspace) const {
  auto root = canonical_workspace(workspace);
  if (!root) return std::unexpected(root.error());
  auto bytes = bounded_read(*root, contract_path_, kContractByteLimit, "contract");
  if (!bytes) return std::unexpected(bytes.error());
  if (kernel::util::sha256_hex(*bytes) != contract_sha256_) {
    return fail_with(ErrorCode::Failed, "scaffold contract changed during Workflow execution");
  }
  // Checks the location before the content: the path must resolve to the stored one, so the same
  // bytes under another root are refused. Without a digest, as for mutable assets, the check ends
  // there.
  auto check = [&](const std::string& relative, const fs::path& stored,
                   const std::optional<std::string>& digest) -> std::expected<void, Error> {
    auto path = resolve_scaffold_path(relative, *root, ScaffoldPathKind::File);
    if (!path) return std::unexpected(path.error());
    if (*path != stored)
      return fail_with(ErrorCode::Failed,
                       "scaffold path " + quoted_in_single(relative) + " changed identity during Workflow execution");
    if (!digest) return {};
    // The larger asset limit serves instructions here too. One that has grown past its own limit
    // since loading still fails, because its digest no longer matches.
    auto content = bounded_read(*root, *path, kAssetLimit, "immutable scaffold asset");
    if (!content) return std::unexpected(content.error());
    if (kernel::util::sha256_hex(*content) != *digest) {
      return fail_with(ErrorCode::Failed,
                       "immutable scaffold path " + quoted_in_single(relative) + " changed during Workflow execution");
    }
    return {};
  };
  for (const auto& entry : instructions_) {
    if (auto r = check(entry.relative_path, entry.canonical_path, entry.sha256); !r) return r;
  }
  for (const auto& entry : assets_) {
    if (auto r = check(entry.relative_path, entry.canonical_path, entry.immutable ? entry.sha256 : std::nullopt); !r) {
      return r;
    }
  }
  return {};
}

std::vector<std::string> ResolvedScaffoldContract::asset_paths() const {
  std::vector<std::string> out;
  for (const auto& asset : contract_.assets) out.push_back(asset.path);
  return out;
}

std::vector<std::string> ResolvedScaffoldContract::operation_ids() const {
  std::vector<std::string> out;
  for (const auto& op : contract_.operations) out.push_back(op.id);
  return out;
}

// Returns the first workset with this id, or null when none is declared. The pointer leads into
// contract_, so it must not be used after this object is gone.
const ScaffoldWorkset* ResolvedScaffoldContract::workset(std::string_view id) const {
  for (const auto& w : contract_.worksets) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

// Same rules as for workset: null for an unknown id, and the entry belongs to this object.
const OperationEntry* ResolvedScaffoldContract::operation(std::string_view id) const {
  for (const auto& entry : operations_) {
    if (entry.operation.id == id) return &entry;
  }
  return nullptr;
}

std::vector<std::string> ResolvedScaffoldContract::declared_write_roots(std::string_view req_id,
                                                                        std::string_view workflow_id) const {
  std::set<std::string> roots;
  for (const auto& w : contract_.worksets) {
    for (const auto& pattern : w.write) {
      std::string root = replace_placeholders(pattern, req_id, workflow_id);
      if (root.ends_with("/**")) root.resize(root.size() - 3);
      roots.insert(std::move(root));
    }
  }
  return {roots.begin(), roots.end()};
}

std::vector<std::string> ResolvedScaffoldContract::immutable_relative_paths() const {
  // The contract does not have to list itself: its own path is put in first, so it is protected
  // even when nothing else is declared.
  std::set<std::string> paths{std::string(kContractRelativePath)};
  paths.insert(contract_.instruction_paths.begin(), contract_.instruction_paths.end());
  for (const auto& asset : contract_.assets) {
    if (asset.mutability == ScaffoldAssetMutability::Immutable) paths.insert(asset.path);
  }
  return {paths.begin(), paths.end()};
}

std::expected<ScaffoldMutationPolicy, Error> ResolvedScaffoldContract::mutation_policy(
    const fs::path& workspace) const {
  auto root = canonical_workspace(workspace);
  if (!root) return std::unexpected(root.error());
  std::set<fs::path> immutable;
  // The paths are joined to the canonical root without being resolved again, so building the
  // policy does not read the protected files.
  for (const auto& relative : immutable_relative_paths()) immutable.insert(*root / relative);
  return ScaffoldMutationPolicy(*root, std::move(immutable), std::nullopt);
}

std::expected<StagePolicy, Error> ResolvedScaffoldContract::stage_policy_with_resolved_workset(
    const fs::path& workspace, std::string_view workset_id, std::string_view req_id,
    std::string_view workflow_id) const {
  // An unknown workset is an error rather than a policy without one, which would drop the limits
  // that the stage asked for.
  const ScaffoldWorkset* declared = workset(workset_id);
  if (!declared)
    return fail_with(ErrorCode::Failed, "scaffold workset " + quoted_in_single(workset_id) + " is not declared");
  ScaffoldWorkset resolved{declared->id, {}, {}};
  for (const auto& p : declared->read) resolved.read.push_back(replace_placeholders(p, req_id, workflow_id));
  for (const auto& p : declared->write) resolved.write.push_back(replace_placeholders(p, req_id, workflow_id));
  auto base = mutation_policy(workspace);
  if (!base) return std::unexpected(base.error());
  // The same resolved workset goes into the policy and beside it, so what is enforced and what the
  // caller sees agree. The immutable paths are taken over from the base policy.
  return StagePolicy{ScaffoldMutationPolicy(base->workspace(), base->immutable_paths(), resolved), resolved};
}

std::expected<StagePolicy, Error> ResolvedScaffoldContract::stage_policy_with_source_named_file_workset(
    const fs::path& workspace, std::string_view workset_id, std::string_view req_id, std::string_view workflow_id,
    std::string_view source_text) const {
  auto stage = stage_policy_with_resolved_workset(workspace, workset_id, req_id, workflow_id);
  if (!stage) return stage;
  ScaffoldWorkset narrowed = stage->workset;
  std::vector<std::string> reads;
  bool had_subtree = false;
  bool named_any = false;
  for (const auto& pattern : stage->workset.read) {
    // An exact pattern is kept as it is, whether or not the task text mentions it; just the
    // subtree patterns are narrowed.
    if (!pattern.ends_with("/**")) {
      reads.push_back(pattern);
      continue;
    }
    had_subtree = true;
    auto named = source_named_files(source_text, pattern);
    std::sort(named.begin(), named.end());
    named.erase(std::unique(named.begin(), named.end()), named.end());
    named_any = named_any || !named.empty();
    reads.insert(reads.end(), named.begin(), named.end());
  }
  if (had_subtree && !named_any) {
    return fail_with(ErrorCode::Failed,
                     "scaffold workset " + quoted_in_single(workset_id) +
                         " requires at least one exact project-relative file path from its declared read subtrees "
                         "to appear in the source task");
  }
  narrowed.read.clear();
  std::set<std::string_view> seen;
  for (const auto& r : reads) {
    if (seen.insert(r).second) narrowed.read.push_back(r);
  }
  // Write patterns are carried over unchanged; the task text narrows reading alone.
  return StagePolicy{ScaffoldMutationPolicy(stage->policy.workspace(), stage->policy.immutable_paths(), narrowed),
                     narrowed};
}

}  // namespace mirvak::app::scaffold_contract
