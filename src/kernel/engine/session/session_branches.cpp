// Sub-agent branches in the journal: fork, child terminal and the two-step merge as a causal chain.
#include <algorithm>

#include "kernel/engine/session/session.hpp"
#include "kernel/engine/session/session_cells.hpp"
#include "kernel/util/sha256.hpp"

namespace mirvak::kernel::engine {

using session_detail::keep_first_failure;

// Opens a branch for a child session. A refused fork changes no branch state and only leaves an
// integrity failure, so later records naming that branch are refused as orphans unless the id is
// already known. The checks on the record alone run before the context lock is taken.
void Session::apply_sub_agent_fork_prepared(const model::meta::SubAgentForkPrepared& record,
                                            const std::optional<std::string>& previous_head) const {
  // The digest is computed again from the grant carried in the record, so a grant that differs
  // from its stated digest is refused. Later steps compare only this digest.
  auto digest = ports::SubAgentAuthorityGrant::digest(record.authority_grant);
  if (!digest) {
    record_integrity_failure(digest.error().to_string());
    return;
  }
  if (record.parent_session_id != session_id() || *digest != record.authority_grant_digest ||
      record.branch_id.empty() || record.child_session_id.empty()) {
    record_integrity_failure("sub-agent fork identity or authority mismatch");
    return;
  }
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  // The parent may be the head just before this entry or an older journaled entry. With head e7,
  // parent e7 or a registered e3 passes. No parent passes only when there is no previous head
  // either.
  if (record.parent_event_id != previous_head &&
      (!record.parent_event_id || !cells_->journal_identities.contains(*record.parent_event_id))) {
    keep_first_failure(context, "sub-agent fork parent is not an accepted journal ancestor");
    return;
  }
  // Ids stay taken after a merge: the branch id moves to `merged_branch_ids` and the child session
  // id is left in its set, so neither can be forked again.
  const bool conflict = context.branches.contains(record.branch_id) ||
                        context.merged_branch_ids.contains(record.branch_id) ||
                        context.child_session_ids.contains(record.child_session_id);
  if (conflict) {
    keep_first_failure(context, "duplicate or conflicting sub-agent fork");
    return;
  }
  context.branches.emplace(record.branch_id, SubAgentBranch{record.child_session_id, record.authority_grant_digest});
  context.child_session_ids.try_emplace(record.child_session_id, Present{});
}

// Records how the child ended, once per branch. A completed child must name its terminal event;
// other statuses may come without one.
void Session::apply_sub_agent_terminal_observed(const model::meta::SubAgentTerminalObserved& record) const {
  if (!util::is_sha256_hex(record.result_digest) || !util::is_sha256_hex(record.authority_grant_digest) ||
      (record.status == model::SubAgentTerminalStatus::Completed && !record.child_terminal_event_id)) {
    record_integrity_failure("sub-agent terminal evidence is invalid");
    return;
  }
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  auto it = context.branches.find(record.branch_id);
  if (it == context.branches.end()) {
    // A merged branch has its terminal.
    keep_first_failure(context, context.merged_branch_ids.contains(record.branch_id) ? "conflicting sub-agent terminal"
                                                                                     : "orphan sub-agent terminal");
    return;
  }
  auto& branch = it->second;
  // A set `terminal_status` means the terminal was already observed, so a second one is refused
  // even when it is identical.
  if (branch.child_session_id != record.child_session_id ||
      branch.authority_grant_digest != record.authority_grant_digest || branch.terminal_status) {
    keep_first_failure(context, "conflicting sub-agent terminal");
    return;
  }
  branch.child_terminal_event_id = record.child_terminal_event_id;
  branch.result_digest = record.result_digest;
  branch.terminal_status = record.status;
}

// First merge step: ties a merge id to a branch whose terminal is known. Unlike a fork, it must
// name the entry directly before it as parent; an older ancestor is not enough.
void Session::apply_sub_agent_merge_prepared(const model::meta::SubAgentMergePrepared& record, std::string_view txn_id,
                                             const std::optional<std::string>& previous_head) const {
  if (!previous_head || record.parent_event_id != *previous_head ||
      !util::is_sha256_hex(record.authority_grant_digest) || !util::is_sha256_hex(record.result_digest)) {
    record_integrity_failure("sub-agent merge preparation identity mismatch");
    return;
  }
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  if (context.merge_ids.contains(record.merge_id)) {
    keep_first_failure(context, "duplicate sub-agent merge identity");
    return;
  }
  auto it = context.branches.find(record.branch_id);
  if (it == context.branches.end()) {
    keep_first_failure(context, context.merged_branch_ids.contains(record.branch_id)
                                    ? "sub-agent merge preparation conflicts with the child terminal"
                                    : "orphan sub-agent merge");
    return;
  }
  auto& branch = it->second;
  // One branch takes one merge: a branch that already holds a merge id refuses a second
  // preparation, even under a new id.
  if (branch.merged || branch.merge_id || !branch.terminal_status ||
      branch.child_terminal_event_id != record.child_terminal_event_id ||
      branch.authority_grant_digest != record.authority_grant_digest || branch.result_digest != record.result_digest) {
    keep_first_failure(context, "sub-agent merge preparation conflicts with the child terminal");
    return;
  }
  branch.merge_id = record.merge_id;
  // The preparation's own journal id is kept because the commit must name it.
  context.merges.emplace(record.merge_id, SubAgentMerge{record.branch_id, std::string(txn_id), record.result_digest});
  context.merge_ids.try_emplace(record.merge_id, Present{});
}

// Second merge step, which retires the branch. It must directly follow its preparation: if that
// was journaled as p1, both the previous head and `prepared_event_id` must be p1, and an entry in
// between makes the commit fail.
void Session::apply_sub_agent_merge_committed(const model::meta::SubAgentMergeCommitted& record,
                                              const std::optional<std::string>& previous_head) const {
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  if (!previous_head || record.prepared_event_id != *previous_head) {
    keep_first_failure(context, "sub-agent merge commit is not adjacent to its preparation");
    return;
  }
  auto merge = context.merges.find(record.merge_id);
  if (merge == context.merges.end()) {
    // A committed merge keeps only its id.
    keep_first_failure(context, context.merge_ids.contains(record.merge_id)
                                    ? "conflicting sub-agent merge commit"
                                    : "sub-agent merge commit has no preparation");
    return;
  }
  // A mismatch leaves the pending merge in place, since nothing has been erased yet.
  if (merge->second.prepared_event_id != record.prepared_event_id || merge->second.branch_id != record.branch_id ||
      merge->second.result_digest != record.result_digest) {
    keep_first_failure(context, "conflicting sub-agent merge commit");
    return;
  }
  // Committed, whatever the branch checks below find.
  context.merges.erase(merge);
  auto branch = context.branches.find(record.branch_id);
  if (branch == context.branches.end()) {
    keep_first_failure(context, context.merged_branch_ids.contains(record.branch_id)
                                    ? "sub-agent branch merge state conflicts"
                                    : "sub-agent merge commit has no branch");
    return;
  }
  if (branch->second.merge_id != record.merge_id) {
    keep_first_failure(context, "sub-agent branch merge state conflicts");
    return;
  }
  // Merged: what the rules still ask of it is its ids.
  context.branches.erase(branch);
  // Keeping the id lets a late terminal or second merge be reported as a conflict rather than an
  // orphan, and blocks a new fork under it.
  context.merged_branch_ids.try_emplace(record.branch_id, Present{});
}

}  // namespace mirvak::kernel::engine
