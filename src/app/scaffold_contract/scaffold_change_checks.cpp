// The two contract changes a bound workflow execution may accept: a rotated starter-knowledge lock
// digest and added operations. Each is proven by recomputing the previous digests from the current
// contract text; anything that cannot be proven answers false.
#include "app/scaffold_contract/resolved_scaffold_contract.hpp"

#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/sha256.hpp"

#include <algorithm>

namespace mirvak::app::scaffold_contract {

namespace {

// Reads the file again because the object keeps the parsed contract and its digest but not the
// text. A failed read or bad UTF-8 gives no text, which both checks answer with false.
std::optional<std::string> reread_text(const std::filesystem::path& workspace_root,
                                       const std::filesystem::path& path) {
  auto bytes = bounded_read(workspace_root, path, kContractByteLimit, "contract");
  if (!bytes || !kernel::text::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // Counts without overlap, so `aa` occurs twice in `aaaa`. The needle must not be empty, as the
  // search would then never move on; replace_single rules that out.
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

// Replaces the single occurrence of `from`; false when it does not occur exactly once.
bool replace_single(std::string& text, std::string_view from, std::string_view to) {
  // With two occurrences it would be unclear which one to put back, so the text is left untouched.
  if (from.empty() || count_occurrences(text, from) != 1) return false;
  text.replace(text.find(from), from.size(), to);
  return true;
}

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

bool ResolvedScaffoldContract::is_starter_knowledge_lock_rotation_from(
    std::string_view previous_contract_sha256, std::string_view previous_resolved_sha256,
    const std::vector<std::string>& previous_operation_ids, std::string_view previous_lock_sha256) const {
  if (!kernel::util::is_sha256_hex(previous_lock_sha256)) return false;
  // Compares ids and their order; any added, removed or moved operation rules out a pure rotation.
  if (operation_ids() != previous_operation_ids) return false;

  auto lock = std::find_if(contract_.assets.begin(), contract_.assets.end(),
                           [](const auto& a) { return a.path == kStarterKnowledgeLockPath; });
  if (lock == contract_.assets.end() ||
      lock->mutability != kernel::model::scaffold::ScaffoldAssetMutability::Immutable || !lock->sha256 ||
      *lock->sha256 == previous_lock_sha256) {
    return false;
  }

  auto text = reread_text(workspace_root_, contract_path_);
  if (!text || !replace_single(*text, *lock->sha256, previous_lock_sha256)) return false;
  // Once the old digest is put back, the text must hash to the recorded contract digest, which
  // shows that nothing else in the file has changed.
  if (kernel::util::sha256_hex(*text) != previous_contract_sha256) return false;

  auto previous = kernel::model::scaffold::ScaffoldContract::from_toml(*text);
  if (!previous) return false;
  // Shows that the replaced text was the lock's own digest field: had it stood elsewhere, such as
  // in a comment, the parsed contract would differ from this expected one.
  auto expected = contract_;
  auto index = static_cast<std::size_t>(lock - contract_.assets.begin());
  expected.assets[index].sha256 = std::string(previous_lock_sha256);
  if (!(*previous == expected)) return false;

  // The index found in contract_.assets fits assets_ as well, because load fills both in the same
  // order. Current instructions and operations are reused, so a change in them makes the resolved
  // digest differ.
  auto assets = assets_;
  assets[index].sha256 = std::string(previous_lock_sha256);
  return resolved_scaffold_digest(previous_contract_sha256, instructions_, assets, operations_) ==
         previous_resolved_sha256;
}

bool ResolvedScaffoldContract::is_additive_operation_upgrade_from_with_starter_lock(
    std::string_view previous_contract_sha256, std::string_view previous_resolved_sha256,
    const std::vector<std::string>& previous_operation_ids,
    std::optional<std::string_view> previous_lock_sha256) const {
  std::vector<std::string> kept;
  for (const auto& id : operation_ids()) {
    if (contains(previous_operation_ids, id)) kept.push_back(id);
  }
  // Old operations must all remain in their old order, with at least one new. From `build`, `test`
  // to `build`, `lint`, `test` passes this step with 3 against 2; `test`, `build`, `lint` does
  // not.
  if (kept != previous_operation_ids || contract_.operations.size() <= kept.size()) return false;

  auto text = reread_text(workspace_root_, contract_path_);
  if (!text) return false;

  auto assets = assets_;
  if (previous_lock_sha256) {
    auto lock = std::find_if(contract_.assets.begin(), contract_.assets.end(),
                             [](const auto& a) { return a.path == kStarterKnowledgeLockPath; });
    if (lock == contract_.assets.end() ||
        lock->mutability != kernel::model::scaffold::ScaffoldAssetMutability::Immutable || !lock->sha256 ||
        *lock->sha256 == *previous_lock_sha256) {
      return false;
    }
    // The digest is put back before the headers are searched, so the offsets found below belong to
    // the text that is cut.
    if (!replace_single(*text, *lock->sha256, *previous_lock_sha256)) return false;
    assets[static_cast<std::size_t>(lock - contract_.assets.begin())].sha256 = std::string(*previous_lock_sha256);
  }

  // Every double-bracket header line starts a table; the n-th "[[operations]]" belongs to the n-th
  // operation. A new operation's table runs to the next such header (or the end of the text).
  struct Header {
    std::size_t start;
    bool operations;
  };
  std::vector<Header> headers;
  for (std::size_t start = 0; start < text->size();) {
    std::size_t end = text->find('\n', start);
    std::size_t next = end == std::string::npos ? text->size() : end + 1;
    std::string_view line = kernel::text::trim(std::string_view(*text).substr(start, next - start));
    if (line.starts_with("[[") && line.ends_with("]]")) headers.push_back({start, line == "[[operations]]"});
    start = next;
  }
  std::vector<std::size_t> operation_headers;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].operations) operation_headers.push_back(i);
  }
  // Unequal counts mean that headers and operations cannot be paired by position, for instance
  // when a comment follows a header on its line, so the answer is false.
  if (operation_headers.size() != contract_.operations.size()) return false;

  std::string remaining;
  std::size_t copied_to = 0;
  std::vector<OperationEntry> previous_operations;
  for (std::size_t n = 0; n < contract_.operations.size(); ++n) {
    if (contains(previous_operation_ids, contract_.operations[n].id)) {
      previous_operations.push_back(operations_[n]);
      continue;
    }
    // With tables starting at 0, 40 and 90 in 130 bytes and the second one new, this appends bytes
    // 0 to 39 and moves copied_to to 90; the append after the loop adds the last 40, giving 80
    // bytes. Blank lines and comments before the next header go with the removed table.
    std::size_t header = operation_headers[n];
    std::size_t from = headers[header].start;
    std::size_t to = header + 1 < headers.size() ? headers[header + 1].start : text->size();
    remaining.append(*text, copied_to, from - copied_to);
    copied_to = to;
  }
  remaining.append(*text, copied_to, std::string::npos);
  // This comparison carries the proof: if the cut removed too much or too little, or another part
  // was edited, the hash does not match and the upgrade is refused.
  if (kernel::util::sha256_hex(remaining) != previous_contract_sha256) return false;

  // Instructions come from the current state, assets carry the restored lock digest if one was
  // given, and operations are the kept ones in contract order.
  return resolved_scaffold_digest(previous_contract_sha256, instructions_, assets, previous_operations) ==
         previous_resolved_sha256;
}

}  // namespace mirvak::app::scaffold_contract
