// Session construction, readers, the two message lists with their caps, and the projection gate.
#include "kernel/engine/session/session.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "kernel/engine/context/context_trim.hpp"
#include "kernel/engine/session/session_cells.hpp"
#include "kernel/ports/context_manager.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::kernel::engine {

namespace session_detail {

// A message without content hashes like one with empty content, so the two cannot be told apart by
// this digest.
std::string content_sha256(const model::Message& message) {
  return util::sha256_hex(message.content ? std::string_view(*message.content) : std::string_view());
}

bool history_has(const SessionContextState& context, std::string_view id) { return context.history_index.has_id(id); }

// Gives the history positions of the latest interaction's prompt and of the goal continuation that
// went on without its answer. With the prompt at 4 and the continuation at 9 it gives {4, 9}. If
// the latest prompt stands at 12, the continuation at 9 came before it and nothing is returned. A
// recorded final message, or either id being out of the history, gives nothing too.
std::optional<std::pair<std::size_t, std::size_t>> prompt_left_by_continuation(const SessionContextState& context) {
  if (!context.continuation_after_prompt || context.external_interactions.empty()) return std::nullopt;
  const auto& latest = context.external_interactions.back();
  if (latest.final_message_txn_id) return std::nullopt;
  const auto prompt = context.history_index.position_of(context.history, latest.user_message_txn_id);
  const auto continuation = context.history_index.position_of(context.history, *context.continuation_after_prompt);
  if (!prompt || !continuation || *continuation < *prompt) return std::nullopt;
  return std::pair{*prompt, *continuation};
}

// Overwrites a failure recorded earlier, where keep_first_failure leaves it standing. Both mark
// the history incomplete.
void replace_failure(SessionContextState& context, std::string_view failure) {
  context.history_incomplete = true;
  context.integrity_failure = std::string(failure);
}

void keep_first_failure(SessionContextState& context, std::string_view failure) {
  context.history_incomplete = true;
  if (!context.integrity_failure) context.integrity_failure = std::string(failure);
}

// Settles the blob reference that waits for the message with this id, if there is one. The pending
// entry goes whether the check passes or fails, since validate_context_projection refuses as long
// as one is left. A match joins blob_refs, while a mismatch becomes the integrity failure.
void check_blob_projection(SessionContextState& context, std::string_view id, std::string_view role,
                           std::string_view content, std::string_view content_sha256) {
  auto it = context.pending_blob_refs.find(id);
  if (it == context.pending_blob_refs.end()) return;
  // The reference is moved out before the erase, because erasing destroys the map entry and
  // event_id, role and digest are all still needed below.
  model::ContextBlobRef reference = std::move(it->second);
  context.pending_blob_refs.erase(it);
  context.pending_blob_event_ids.erase(reference.event_id);
  // An empty content_sha256 means the caller brought no digest, so it is computed from the content
  // here. The role must match as well as the digest.
  if (reference.source_role != role ||
      reference.projection_sha256 != (content_sha256.empty() ? util::sha256_hex(content) : content_sha256)) {
    replace_failure(context, "content blob projection does not match its source message");
    return;
  }
  context.blob_refs.push_back(std::move(reference));
}

}  // namespace session_detail

namespace {

using session_detail::keep_first_failure;

// A list of calls that is present but empty counts as no calls, so such a message forms a unit of
// its own.
bool carries_tool_calls(const model::Message& m) { return m.tool_calls && !m.tool_calls->empty(); }

/// `context_unit_indices` over the history entries, without copying their messages.
std::pair<std::size_t, std::size_t> history_unit(const std::deque<ContextEntry>& history, std::size_t i) {
  // The last index of the unbroken run of tool messages right after k, or k itself when none
  // follows.
  auto run_end = [&](std::size_t k) {
    std::size_t r = k;
    while (r + 1 < history.size() && history[r + 1].message.role == "tool") ++r;
    return r;
  };
  // In a history of user, assistant with calls, tool, tool, the positions 1, 2 and 3 all give {1,
  // 3}, and position 0 gives {0, 0}. Evicting by such units keeps a call and its results together.
  if (carries_tool_calls(history[i].message)) return {i, run_end(i)};
  if (history[i].message.role == "tool") {
    // Walks back to the first tool message of the run. The run belongs to a unit only if the
    // message right before it carries calls; otherwise the tool message is a unit by itself.
    std::size_t k = i;
    while (k > 0 && history[k - 1].message.role == "tool") --k;
    if (k > 0 && carries_tool_calls(history[k - 1].message)) return {k - 1, run_end(k - 1)};
  }
  return {i, i};
}

// Only the latest checkpoint protects messages: its source, its goal if it has one, its
// replacements and the user constraints it lists. What an earlier checkpoint alone named may be
// evicted.
std::set<std::string, std::less<>> protected_ids(const SessionContextState& context) {
  std::set<std::string, std::less<>> ids;
  if (context.checkpoints.empty()) return ids;
  const auto& last = context.checkpoints.back();
  ids.insert(last.source_message_id);
  if (last.goal_message_id) ids.insert(*last.goal_message_id);
  ids.insert(last.replacement_message_ids.begin(), last.replacement_message_ids.end());
  ids.insert(last.user_constraint_message_ids.begin(), last.user_constraint_message_ids.end());
  return ids;
}

/// Removes the first whole, valid, unprotected exchange until the history is below the cap.
void cap_history(SessionContextState& context, ModelViewFacts& view_facts) {
  // Stops one below the cap to leave room for the entry that push_message_with_id appends right
  // after. At exactly the cap, one unit leaves and the push brings the history back to the cap or
  // below.
  while (context.history.size() > kContextHistoryCap - 1) {
    const auto protect = protected_ids(context);
    auto& history = context.history;
    bool evicted = false;
    std::size_t p = 0;
    std::vector<const model::Message*> unit;
    while (p < history.size()) {
      const auto [first, last] = history_unit(history, p);
      unit.clear();
      bool is_protected = false;
      // One protected message protects its whole unit, since evicting the rest would separate a
      // call from its results.
      for (std::size_t q = first; q <= last; ++q) {
        unit.push_back(&history[q].message);
        if (protect.contains(history[q].id)) is_protected = true;
      }
      if (!is_protected && validate_tool_protocol(unit)) {
        // The index and the view facts are told before the erase, while first and last still name
        // the leaving entries in the history. After it the same positions would name other
        // messages.
        context.history_index.evicting(history, first, last);
        view_facts.evicting(history, first, last);
        history.erase(history.begin() + static_cast<std::ptrdiff_t>(first),
                      history.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        context.history_incomplete = true;
        evicted = true;
        break;
      }
      // Goes on after the whole unit, so that its tool messages are not tried again one by one.
      p = last + 1;
    }
    // A full pass found nothing to evict, so another round would find the same and never end. The
    // recorded failure makes validate_context_projection refuse from here on.
    if (!evicted) {
      context.integrity_failure = "context history cap cannot evict a complete unprotected exchange";
      return;
    }
  }
}

}  // namespace

// The id and workspace are fixed for good, while everything that changes lives behind the shared
// cells_. This is why the writers below can be const: they change the cells, not the Session
// object.
Session::Session(std::string session_id, std::filesystem::path workspace, TaskStore task_store, bool resumed,
                 std::size_t max_messages)
    : fixed_(std::make_shared<const Fixed>(Fixed{std::move(workspace), std::move(session_id)})),
      cells_(std::make_shared<Cells>()),
      max_messages_(max_messages),
      resumed_(resumed) {
  cells_->task_store = std::move(task_store);
}

Session Session::new_session(std::string session_id, std::filesystem::path workspace, TaskStore task_store,
                             bool resumed) {
  return new_with_max(std::move(session_id), std::move(workspace), std::move(task_store), resumed,
                      kNewSessionMaxMessages);
}

Session Session::new_with_max(std::string session_id, std::filesystem::path workspace, TaskStore task_store,
                              bool resumed, std::size_t max_messages) {
  return Session(std::move(session_id), std::move(workspace), std::move(task_store), resumed, max_messages);
}

// ---- readers ----

TaskStore Session::task_store() const {
  std::lock_guard lock(cells_->task_mu);
  return cells_->task_store;
}

// fn runs with task_mu held, so a read and a change made in one call cannot be interleaved with
// another holder of the lock. The reference it gets must not be kept after it returns, as the lock
// is gone by then.
void Session::lock_task_store_and_run(void (*fn)(TaskStore&, void*), void* arg) const {
  std::lock_guard lock(cells_->task_mu);
  fn(cells_->task_store, arg);
}

// Copies the short message list bounded by max_messages_, not the context history, which has its
// own cap and its own lock.
std::vector<model::Message> Session::snapshot_messages() const {
  std::lock_guard lock(cells_->messages_mu);
  return {cells_->messages.begin(), cells_->messages.end()};
}

// Hands the swept call ids over and leaves the list empty, so each sweep is reported once. Sweeps
// made between two calls add up in the list.
std::vector<std::string> Session::take_last_sweep() const {
  std::lock_guard lock(cells_->sweep_mu);
  return std::exchange(cells_->last_sweep, {});
}

std::uint64_t Session::dropped_messages() const { return cells_->dropped_messages.load(); }

std::uint32_t Session::request_left_out() const { return cells_->request_left_out.load(); }

std::uint32_t Session::request_left_out_of_abandoned_turns() const {
  return cells_->request_left_out_of_abandoned_turns.load();
}

// The counts of the latest request replace the earlier ones; nothing is summed over requests.
void Session::note_request_left_out(std::uint32_t messages, std::uint32_t of_abandoned_turns) const {
  cells_->request_left_out.store(messages);
  cells_->request_left_out_of_abandoned_turns.store(of_abandoned_turns);
}

SessionTotals Session::totals() const {
  std::lock_guard lock(cells_->totals_mu);
  return cells_->totals;
}

SessionTimes Session::times() const {
  std::lock_guard lock(cells_->times_mu);
  return cells_->times;
}

std::optional<std::string> Session::latest_journal_event_id() const {
  std::lock_guard lock(cells_->context_mu);
  return cells_->context.latest_journal_event_id;
}

std::optional<std::string> Session::latest_context_message_id() const {
  std::lock_guard lock(cells_->context_mu);
  // back() on an empty history is undefined, so the empty case has to be answered first.
  if (cells_->context.history.empty()) return std::nullopt;
  return cells_->context.history.back().id;
}

std::optional<std::string> Session::latest_context_checkpoint_id() const {
  std::lock_guard lock(cells_->context_mu);
  if (cells_->context.checkpoints.empty()) return std::nullopt;
  return cells_->context.checkpoints.back().checkpoint_id;
}

std::optional<std::string> Session::current_external_interaction_id() const {
  std::lock_guard lock(cells_->context_mu);
  if (cells_->context.external_interactions.empty()) return std::nullopt;
  return cells_->context.external_interactions.back().interaction_id;
}

std::optional<std::string> Session::integrity_failure() const {
  std::lock_guard lock(cells_->context_mu);
  return cells_->context.integrity_failure;
}

bool Session::history_incomplete() const {
  std::lock_guard lock(cells_->context_mu);
  return cells_->context.history_incomplete;
}

namespace {
std::vector<UnresolvedToolExecution> unresolved_of(const SessionContextState& context) {
  std::vector<UnresolvedToolExecution> out;
  for (const auto& [id, prepared] : context.prepared_executions) out.push_back({id, prepared.call_id, prepared.tool});
  return out;
}

// Without the history, for callers that copy only the part of it they keep.
ContextHistorySnapshot snapshot_of(const SessionContextState& context, bool with_history = true) {
  // Takes no lock itself: the caller holds context_mu for the whole copy, so that the history,
  // checkpoints and blob references in it belong to the same moment.
  ContextHistorySnapshot s;
  if (with_history) s.history.assign(context.history.begin(), context.history.end());
  s.external_interactions = context.external_interactions;
  s.pressure_checkpoints = context.pressure_checkpoints;
  s.checkpoints = context.checkpoints;
  s.generation_recovery_checkpoints = context.generation_recovery_checkpoints;
  s.unresolved_tool_executions = unresolved_of(context);
  // Only the references whose message is in the history: no reader looks further.
  s.blob_refs = context.blob_refs.of_entries(context.history);
  // The branches not yet merged: a merged one keeps only its ids.
  s.branches.assign(context.branches.begin(), context.branches.end());
  s.integrity_failure = context.integrity_failure;
  s.provider_context_usage = context.provider_context_usage;
  s.history_incomplete = context.history_incomplete;
  return s;
}
}  // namespace

std::vector<UnresolvedToolExecution> Session::unresolved_tool_executions() const {
  std::lock_guard lock(cells_->context_mu);
  return unresolved_of(cells_->context);
}

// The part of the unresolved executions that has a receipt: the execution is still listed as
// prepared although a receipt with its id is recorded.
std::vector<UnresolvedToolExecution> Session::receipted_unresolved_tool_executions() const {
  std::lock_guard lock(cells_->context_mu);
  std::vector<UnresolvedToolExecution> out;
  for (const auto& [id, prepared] : cells_->context.prepared_executions) {
    if (cells_->context.execution_receipts.contains(id)) out.push_back({id, prepared.call_id, prepared.tool});
  }
  return out;
}

bool Session::has_unresolved_tool_executions() const {
  std::lock_guard lock(cells_->context_mu);
  return !cells_->context.prepared_executions.empty();
}

std::vector<model::ContextBlobRef> Session::unverified_content_blob_refs() const {
  std::lock_guard lock(cells_->context_mu);
  return cells_->context.blob_refs.unverified();
}

UnverifiedBlobs Session::unverified_content_blobs() const {
  std::lock_guard lock(cells_->context_mu);
  return cells_->context.blob_refs.unverified_blobs();
}

void Session::mark_content_blobs_verified_before(std::uint32_t position) const {
  std::lock_guard lock(cells_->context_mu);
  cells_->context.blob_refs.mark_verified_before(position);
}

bool Session::stored_content_blobs_read_back() const {
  // Only a resumed session has to wait for note_stored_content_blobs_read_back; any other answers
  // true at once, without taking the lock.
  if (!resumed_) return true;
  std::lock_guard lock(cells_->context_mu);
  return cells_->context.stored_blobs_read_back;
}

void Session::note_stored_content_blobs_read_back() const {
  std::lock_guard lock(cells_->context_mu);
  cells_->context.stored_blobs_read_back = true;
}

std::vector<model::ContextBlobRef> Session::content_blobs() const {
  std::lock_guard lock(cells_->context_mu);
  return cells_->context.blob_refs.first_of_each_blob();
}

std::vector<model::ContextBlobRef> Session::content_blobs_in_history() const {
  std::lock_guard lock(cells_->context_mu);
  return cells_->context.blob_refs.first_of_each_blob_in(cells_->context.history);
}

bool Session::has_open_action_boundary() const {
  std::lock_guard lock(cells_->boundary_mu);
  return cells_->action_boundary.repeat_count != 0;
}

ActionBoundaryState Session::action_boundary() const {
  std::lock_guard lock(cells_->boundary_mu);
  return cells_->action_boundary;
}

std::optional<ActiveRecoveryToolProjection> Session::active_recovery_tool_projection() const {
  std::lock_guard lock(cells_->recovery_mu);
  return cells_->recovery_tool_projection;
}

std::vector<std::string> Session::effective_tool_inventory() const {
  std::lock_guard lock(cells_->inventory_mu);
  return cells_->effective_tool_inventory;
}

std::optional<model::ToolRegistry> Session::effective_tool_registry() const {
  std::lock_guard lock(cells_->registry_mu);
  return cells_->effective_tool_registry;
}

model::SemanticMemoryProjection Session::semantic_memory_projection() const {
  std::lock_guard lock(cells_->semantic_mu);
  return cells_->semantic_memory.projection();
}

std::vector<model::SemanticMemoryEvent> Session::semantic_memory_events() const {
  std::lock_guard lock(cells_->semantic_mu);
  std::vector<model::SemanticMemoryEvent> out;
  // The order list decides the sequence of the result, and the events are looked up by id. An id
  // without an event is passed over.
  for (const auto& id : cells_->semantic_memory.order) {
    auto it = cells_->semantic_memory.events.find(id);
    if (it != cells_->semantic_memory.events.end()) out.push_back(it->second);
  }
  return out;
}

ContextHistorySnapshot Session::snapshot_context_history() const {
  std::lock_guard lock(cells_->context_mu);
  return snapshot_of(cells_->context);
}

std::vector<IndexedRoute> Session::exchange_routes() const {
  std::lock_guard lock(cells_->context_mu);
  const auto& context = cells_->context;
  std::optional<std::size_t> opening;
  if (!context.external_interactions.empty()) {
    opening =
        context.history_index.position_of(context.history, context.external_interactions.back().user_message_txn_id);
  }
  // Used when there is no interaction or the latest prompt is no longer in the history: the last
  // user message then opens the exchange.
  if (!opening) opening = context.history_index.last_user();
  // Starts after the opening message itself: with the prompt at 7, routes are taken from position
  // 8. Without any opening the whole history is read.
  return context.history_index.routes_from(opening ? *opening + 1 : 0);
}

namespace {

/// The model view of the history, in place. Caller holds `context` and `volatile_reasoning`.
struct ModelView {
  // entries and messages run in parallel: the same index names the same history entry in both.
  // They hold pointers into the history and the volatile reasoning, so the view is usable only
  // while both locks are held. kept_interactions stays empty unless the caller asked for it.
  std::vector<const ContextEntry*> entries;
  std::vector<ModelViewMessage> messages;
  std::vector<ExternalInteractionRecord> kept_interactions;
};

// Builds the view in three steps: find the prompts of abandoned interactions, work out the span
// each of their turns covers, then walk the history once. The walk leaves out the abandoned
// prompts and the results whose call is not visible, and flags what else an abandoned turn left
// behind.
ModelView model_view_of(const SessionContextState& context,
                        const std::map<std::string, std::string, std::less<>>& volatile_reasoning,
                        bool with_interactions) {
  ModelView view;
  // The user messages of abandoned interactions, by position, and the tool calls they carry (none, in
  // any history the journal's rules let through, but a call they carry leaves the view with them).
  std::vector<std::size_t> abandoned;
  // These views point at the ids inside the history's messages, which stay in place because the
  // caller holds the context lock.
  std::vector<std::string_view> abandoned_calls;
  // A goal continuation after the latest prompt, which has no answer, went on without it.
  const auto left = session_detail::prompt_left_by_continuation(context);
  for (std::size_t i = 0; i < context.external_interactions.size(); ++i) {
    const auto& record = context.external_interactions[i];
    const bool last = i + 1 == context.external_interactions.size();
    // An interaction without a final message is abandoned once another follows it. The latest one
    // may still be running, so it counts as abandoned only when a goal continuation went on
    // without it.
    if ((!last || left) && !record.final_message_txn_id) {
      const auto at = context.history_index.position_of(context.history, record.user_message_txn_id);
      // The prompt has already left the history, so there is nothing to hide. Its record is not
      // kept either.
      if (!at) continue;
      abandoned.push_back(*at);
      if (const auto& calls = context.history[*at].message.tool_calls) {
        for (const auto& call : *calls) abandoned_calls.push_back(call.id);
      }
    } else if (with_interactions) {
      view.kept_interactions.push_back(record);
    }
  }
  // The walk below moves a single cursor through these positions and would miss some if they were
  // not ascending.
  std::sort(abandoned.begin(), abandoned.end());
  // What an abandoned turn left runs from its hidden prompt to the next interaction's prompt: the packing
  // lets it go before any answered exchange.
  std::vector<std::pair<std::size_t, std::size_t>> abandoned_turns;
  if (!abandoned.empty()) {
    std::vector<std::size_t> prompts;
    for (const auto& record : context.external_interactions) {
      if (const auto at = context.history_index.position_of(context.history, record.user_message_txn_id)) {
        prompts.push_back(*at);
      }
    }
    std::sort(prompts.begin(), prompts.end());
    for (const std::size_t at : abandoned) {
      // Finds the first prompt after the abandoned one. With prompts at 2, 6 and 11 and the one at
      // 2 abandoned, the span is {2, 6}, so the entries 3 to 5 belong to that turn. Without a
      // later prompt the span runs to the end of the history.
      const auto next = std::upper_bound(prompts.begin(), prompts.end(), at);
      std::size_t end = next == prompts.end() ? context.history.size() : *next;
      // What the continuation's own turn does is not the abandoned prompt's.
      if (left && left->first == at) end = left->second;
      // For the latest prompt, the end is the continuation's position: a prompt at 11 with a
      // continuation at 14 gives {11, 14}, which flags 12 and 13 but not 14.
      abandoned_turns.emplace_back(at, end);
    }
  }
  // A tool result stays only while a message in the view carries its call; the index knows when every
  // result's call is there, as it is in all but a damaged history.
  const bool every_call_visible = context.history_index.orphan_results() == 0 && abandoned_calls.empty();
  const auto visible_call = [&](std::string_view id) {
    if (every_call_visible) return true;
    // The same call id may be carried by several messages, so the hidden ones are counted instead
    // of merely looked for. Two calls with one hidden leave the result visible (2 > 1); one call
    // that is hidden does not (1 > 1), nor does an id with no call at all (0 > 0).
    const auto hidden = static_cast<std::uint32_t>(std::count(abandoned_calls.begin(), abandoned_calls.end(), id));
    return context.history_index.calls_of(id) > hidden;
  };

  view.entries.reserve(context.history.size());
  view.messages.reserve(context.history.size());
  // Both cursors only move forward along with i, so the walk stays linear however many turns were
  // abandoned.
  auto next_abandoned = abandoned.begin();
  auto turn = abandoned_turns.begin();
  for (std::size_t i = 0; i < context.history.size(); ++i) {
    const ContextEntry& entry = context.history[i];
    while (turn != abandoned_turns.end() && turn->second <= i) ++turn;
    // The hidden prompt is skipped here. The inner loop steps over repeated positions too, as two
    // records naming the same prompt would otherwise leave the cursor stuck behind i.
    if (next_abandoned != abandoned.end() && *next_abandoned == i) {
      while (next_abandoned != abandoned.end() && *next_abandoned == i) ++next_abandoned;
      continue;
    }
    // Compared as a view: a string's compare with a C string measures the literal for every entry.
    const std::string_view role = entry.message.role;
    if (role == "tool" && entry.message.tool_call_id && !visible_call(*entry.message.tool_call_id)) {
      continue;
    }
    ModelViewMessage message{&entry.message};
    // The loop above has already dropped the spans that end at or before i, so only the start has
    // to be checked: an entry before the next abandoned prompt belongs to no abandoned turn.
    message.abandoned_turn = turn != abandoned_turns.end() && turn->first < i;
    if (role == "assistant") {
      // Set for every assistant message, even when no volatile reasoning is found. The reasoning
      // in the stored message is thus never shown: the view has the volatile text or none.
      message.reasoning_replaced = true;
      auto it = volatile_reasoning.find(entry.id);
      if (it != volatile_reasoning.end()) message.reasoning = &it->second;
    }
    view.entries.push_back(&entry);
    view.messages.push_back(message);
  }
  return view;
}

}  // namespace

// Produces the message as the view shows it. With reasoning_replaced set and no reasoning, the
// copy's reasoning_content is cleared, not left as stored.
model::Message ModelViewMessage::copy() const {
  model::Message out = *message;
  if (reasoning_replaced) out.reasoning_content = reasoning ? std::optional<std::string>(*reasoning) : std::nullopt;
  return out;
}

// Measures the reasoning that copy() would carry, without making the copy, so the two must follow
// the same choice.
std::size_t ModelViewMessage::reasoning_bytes() const {
  if (reasoning_replaced) return reasoning ? reasoning->size() : 0;
  return message->reasoning_content ? message->reasoning_content->size() : 0;
}

ContextHistorySnapshot Session::snapshot_model_context_history() const {
  // The context lock is taken before the reasoning lock wherever both are held, and taking them
  // the other way round could deadlock. Both stay held until the copies are made, since the view
  // points into what they guard.
  std::lock_guard context_lock(cells_->context_mu);
  std::lock_guard reasoning_lock(cells_->reasoning_mu);
  auto view = model_view_of(cells_->context, cells_->volatile_reasoning, /*with_interactions=*/true);
  // The history is left out here because only the visible entries are copied below, with their
  // reasoning replaced.
  ContextHistorySnapshot s = snapshot_of(cells_->context, /*with_history=*/false);
  s.history.reserve(view.entries.size());
  for (std::size_t i = 0; i < view.entries.size(); ++i) {
    s.history.push_back(ContextEntry{view.entries[i]->id, view.messages[i].copy()});
  }
  // Replaces the full list that snapshot_of copied, so that the snapshot has no record of an
  // interaction whose prompt the view hides.
  s.external_interactions = std::move(view.kept_interactions);
  return s;
}

std::vector<model::Message> Session::snapshot_model_context_messages() const {
  std::vector<model::Message> out;
  read_model_context([&](std::span<const ModelViewMessage> view, bool) {
    out.reserve(view.size());
    for (const auto& message : view) out.push_back(message.copy());
  });
  return out;
}

// count is a number of entries of the full history, not of the view. With a count of 10 and a
// hidden prompt among those ten, at most nine messages come back. The flag beside each message
// tells whether an abandoned turn left it.
std::vector<std::pair<model::Message, bool>> Session::snapshot_model_view_of_first(std::size_t count) const {
  std::lock_guard context_lock(cells_->context_mu);
  std::lock_guard reasoning_lock(cells_->reasoning_mu);
  const auto& history = cells_->context.history;
  const auto view = model_view_of(cells_->context, cells_->volatile_reasoning, /*with_interactions=*/false);
  std::vector<std::pair<model::Message, bool>> out;
  // The view keeps the history's order: its entries are found walking the history once.
  std::size_t at = 0;
  for (std::size_t i = 0; i < view.entries.size(); ++i) {
    while (at < history.size() && &history[at] != view.entries[i]) ++at;
    // Entries are matched by address, and at is then the entry's position in the full history. As
    // the view is in order, the first one at or past count ends the search.
    if (at >= count || at >= history.size()) break;
    out.emplace_back(view.messages[i].copy(), view.messages[i].abandoned_turn);
  }
  return out;
}

void Session::read_model_context(
    const std::function<void(std::span<const ModelViewMessage>, bool history_incomplete)>& read) const {
  // Both locks are held while read runs, and the span is gone when it returns. A callback that
  // wants to keep messages must copy them.
  std::lock_guard context_lock(cells_->context_mu);
  std::lock_guard reasoning_lock(cells_->reasoning_mu);
  const auto view = model_view_of(cells_->context, cells_->volatile_reasoning, /*with_interactions=*/false);
  read(view.messages, cells_->context.history_incomplete);
}

// Serves the history directly when the view would hide nothing, which spares building the view. On
// false, read was not called, and the caller has to go through read_model_context or one of the
// snapshots.
bool Session::read_kept_model_view(const std::function<void(const KeptModelView&, bool history_incomplete)>& read) const {
  std::lock_guard context_lock(cells_->context_mu);
  std::lock_guard reasoning_lock(cells_->reasoning_mu);
  const auto& context = cells_->context;
  const auto& facts = cells_->view_facts;
  // The view is the whole history unless it hides a turn's prompt, or a result whose call is hidden or gone.
  if (context.history_index.orphan_results() != 0 || facts.odd_calls() != 0) return false;
  // The latest interaction is left out of this loop because a missing answer alone does not hide
  // its prompt; the continuation check after the loop covers it. An unanswered prompt that has
  // left the history hides nothing either.
  for (std::size_t i = 0; i + 1 < context.external_interactions.size(); ++i) {
    const auto& record = context.external_interactions[i];
    if (!record.final_message_txn_id && context.history_index.has_id(record.user_message_txn_id)) return false;
  }
  if (session_detail::prompt_left_by_continuation(context)) return false;
  read(KeptModelView(context.history, facts), context.history_incomplete);
  return true;
}

// Reports the first prepared execution, in the map's order, that has a receipt. Those without one
// are passed over here, whereas validate_context_projection refuses for any prepared execution.
std::optional<std::string> Session::receipted_unknown_outcome() const {
  std::lock_guard lock(cells_->context_mu);
  const auto& context = cells_->context;
  for (const auto& [id, prepared] : context.prepared_executions) {
    if (!context.execution_receipts.contains(id)) continue;
    return unknown_tool_outcome_text(prepared.call_id, prepared.tool);
  }
  return std::nullopt;
}

// The gate for projecting the context: no value means it may go on, and a text says why not. The
// checks run in a fixed order and the first that applies is the one reported, so an integrity
// failure hides the others until it is cleared.
std::optional<std::string> Session::validate_context_projection() const {
  std::lock_guard lock(cells_->context_mu);
  const auto& context = cells_->context;
  if (context.integrity_failure) {
    return "context history integrity failure requires recovery: " + *context.integrity_failure;
  }
  if (!context.prepared_executions.empty()) {
    const auto& [id, prepared] = *context.prepared_executions.begin();
    return unknown_tool_outcome_text(prepared.call_id, prepared.tool);
  }
  if (!context.pending_blob_refs.empty()) {
    return "content blob source " + context.pending_blob_refs.begin()->first + " was not durably projected";
  }
  if (context.checkpoint_awaiting_audit) {
    return "context checkpoint " + *context.checkpoint_awaiting_audit + " requires a durable audit projection";
  }
  for (const auto& [id, branch] : context.branches) {
    // A branch blocks as long as it stays unmerged, and the first such branch in the container's
    // order is named.
    if (!branch.merged) return "sub-agent branch " + id + " requires a committed causal merge";
  }
  return std::nullopt;
}

std::optional<std::string> validate_context_projection(const Session& session) {
  return session.validate_context_projection();
}

// ---- writers ----

void Session::push_message_with_id(model::Message message, std::string_view id) const {
  {
    std::lock_guard lock(cells_->context_mu);
    auto& context = cells_->context;
    session_detail::check_blob_projection(context, id, message.role,
                                          message.content ? std::string_view(*message.content) : std::string_view());
    // Makes room before the new entry is added, so that the entry itself can never be the one
    // evicted.
    cap_history(context, cells_->view_facts);
    // Has to be read after the eviction, which may have removed the earlier holder of the id, and
    // before the new entry is indexed.
    const bool repeated_id = context.history_index.has_id(id);
    // Remembers only the first continuation after an unanswered prompt: once the field is set,
    // later ones do not move it. An id such as "interaction:a:goal-continuation:1" qualifies, as
    // both the start and the middle part must match.
    if (!context.continuation_after_prompt && !context.external_interactions.empty() &&
        !context.external_interactions.back().final_message_txn_id && id.starts_with("interaction:") &&
        id.find(":goal-continuation:") != std::string_view::npos) {
      context.continuation_after_prompt = std::string(id);
    }
    // The message is copied here because it is moved into the short list further down.
    context.history.push_back(ContextEntry{std::string(id), message});
    context.history_index.added(context.history.back());
    const std::string* reasoning = nullptr;
    if (message.role == "assistant") {
      std::lock_guard reasoning_lock(cells_->reasoning_mu);
      // The reasoning may have been attached before its message arrived. The pointer stays good
      // after the inner lock is released, because a std::map does not move its values when others
      // are inserted, and attach_volatile_reasoning needs the context lock held here to change
      // one.
      if (auto it = cells_->volatile_reasoning.find(id); it != cells_->volatile_reasoning.end()) reasoning = &it->second;
    }
    cells_->view_facts.added(context.history, reasoning, repeated_id);
  }

  std::lock_guard lock(cells_->messages_mu);
  auto& messages = cells_->messages;
  // How many calls and how many results the short list holds for each call id. Every message that
  // enters or leaves the list must adjust them, as the search for orphans relies on them instead
  // of scanning the list.
  auto& counts = cells_->call_counts;
  auto& results = cells_->result_counts;
  auto forget_result = [&](const model::Message& m) {
    if (m.role != "tool" || !m.tool_call_id) return;
    auto it = results.find(*m.tool_call_id);
    if (it != results.end() && --it->second == 0) results.erase(it);
  };
  // With no room for any message the list stays empty, and the pushed one counts as dropped. The
  // context history above has received it all the same.
  if (max_messages_ == 0) {
    messages.clear();
    counts.clear();
    results.clear();
    cells_->dropped_messages.fetch_add(1);
    return;
  }
  // Ids whose calls just left the list (or never were in it): only their results can be orphans,
  // since after every push no result is orphaned.
  std::vector<std::string> gone;
  if (messages.size() >= max_messages_) {
    // Leaves one free place: with a maximum of 3 and 3 messages held, one is removed and the push
    // makes it 3 again.
    const std::size_t remove = messages.size() - max_messages_ + 1;
    for (std::size_t k = 0; k < remove; ++k) {
      const auto& old = messages.front();
      if (old.role == "assistant" && old.tool_calls) {
        for (const auto& call : *old.tool_calls) {
          auto it = counts.find(call.id);
          // An id is gone only when its last call leaves. If another message in the list carries
          // the same id, its results still have a call.
          if (it != counts.end() && --it->second == 0) {
            counts.erase(it);
            gone.push_back(call.id);
          }
        }
      }
      // Reads the old message, so it has to come before the pop that destroys it.
      forget_result(old);
      messages.pop_front();
    }
    cells_->dropped_messages.fetch_add(remove);
  }
  // The sweep below may erase it, but reads it no more.
  const model::Message& pushed = messages.emplace_back(std::move(message));
  if (pushed.role == "tool" && pushed.tool_call_id) ++results[*pushed.tool_call_id];
  if (pushed.role == "assistant" && pushed.tool_calls) {
    for (const auto& call : *pushed.tool_calls) {
      ++counts[call.id];
      // The pushed message brings the id back into the list, so the results that lost their
      // earlier call are not orphans after all.
      std::erase(gone, call.id);
    }
  }
  // A pushed result whose call is not in the list is an orphan at once. The search in gone keeps
  // the id from being entered twice, which would count its results twice below.
  if (pushed.role == "tool" && pushed.tool_call_id && !counts.contains(*pushed.tool_call_id) &&
      std::find(gone.begin(), gone.end(), *pushed.tool_call_id) == gone.end()) {
    gone.push_back(*pushed.tool_call_id);
  }
  // The exact number of results to remove. It lets the usual push end without touching the list
  // and tells the sweep when to stop.
  std::size_t orphans = 0;
  for (const auto& id : gone) {
    if (auto it = results.find(id); it != results.end()) orphans += it->second;
  }
  if (orphans == 0) return;

  // Orphans usually sit right after the call that just left, near the front: stop once all are found.
  std::vector<std::string> swept;
  for (auto it = messages.begin(); it != messages.end() && swept.size() < orphans;) {
    const bool orphan =
        it->role == "tool" && it->tool_call_id && std::find(gone.begin(), gone.end(), *it->tool_call_id) != gone.end();
    if (orphan) {
      // The id is saved first, since the erase below destroys the message. forget_result lowers
      // the count, but orphans was summed before and stays fixed.
      swept.push_back(*it->tool_call_id);
      forget_result(*it);
      it = messages.erase(it);
    } else {
      ++it;
    }
  }
  if (swept.empty()) return;
  // Swept results count as dropped just like those removed from the front. Their ids are added to
  // earlier ones that take_last_sweep has not fetched yet.
  cells_->dropped_messages.fetch_add(swept.size());
  std::lock_guard sweep_lock(cells_->sweep_mu);
  cells_->last_sweep.insert(cells_->last_sweep.end(), swept.begin(), swept.end());
}

void Session::attach_volatile_reasoning(std::string_view id, std::string_view reasoning) const {
  // Empty reasoning is ignored and does not clear what was attached before.
  if (reasoning.empty()) return;
  std::lock_guard context_lock(cells_->context_mu);
  std::lock_guard lock(cells_->reasoning_mu);
  // Replacing a value keeps its address, so pointers already handed to the view facts show the new
  // text. Only a new id needs the steps below.
  const auto [it, inserted] = cells_->volatile_reasoning.insert_or_assign(std::string(id), std::string(reasoning));
  if (!inserted) return;  // the entries that have it point at it already
  const auto& context = cells_->context;
  // With unique ids one lookup finds the entry. If its message has not been pushed yet, nothing is
  // told here, and push_message_with_id finds the reasoning when it comes.
  if (!cells_->view_facts.ids_repeated()) {
    if (const auto at = context.history_index.position_of(context.history, id)) {
      cells_->view_facts.reasoning_attached(*at, &it->second);
    }
    return;
  }
  // With a repeated id several entries share the same reasoning, so all of them have to be found
  // by a full scan.
  for (std::size_t i = 0; i < context.history.size(); ++i) {
    if (context.history[i].id == id) cells_->view_facts.reasoning_attached(i, &it->second);
  }
}

void Session::attach_interaction_writer(std::shared_ptr<ports::InteractionFactWriter> writer) const {
  std::lock_guard lock(cells_->writer_mu);
  cells_->interaction_writer = std::move(writer);
}

void Session::record_integrity_failure(std::string_view failure) const {
  std::lock_guard lock(cells_->context_mu);
  keep_first_failure(cells_->context, failure);
}

void Session::compact_journal_facts() const {
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  // These identities sit outside the context state but are guarded by its lock, here as in
  // admit_journal_entry.
  cells_->journal_identities.compact();
  context.execution_receipts.compact();
  context.checkpoint_bindings.compact();
  context.audits.compact();
  context.blob_refs.compact();
  context.merged_branch_ids.compact();
  context.child_session_ids.compact();
  context.merge_ids.compact();
}

void Session::forget_interactions_out_of_history() const {
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  auto& interactions = context.external_interactions;
  std::vector<ExternalInteractionRecord> kept;
  for (std::size_t i = 0; i < interactions.size(); ++i) {
    // The latest interaction stays even when its prompt has left the history, because the readers
    // take the current interaction from the end of this list.
    if (i + 1 == interactions.size() || context.history_index.has_id(interactions[i].user_message_txn_id)) {
      kept.push_back(std::move(interactions[i]));
    }
  }
  interactions = std::move(kept);
  // Dropping records shifts the others, so the positions are rebuilt: if records 0 and 1 go, the
  // former 2 is now at 0.
  context.interaction_positions.clear();
  for (std::size_t i = 0; i < interactions.size(); ++i)
    context.interaction_positions.emplace(interactions[i].interaction_id, i);
}

void Session::replace_integrity_failure(std::string_view failure) const {
  std::lock_guard lock(cells_->context_mu);
  session_detail::replace_failure(cells_->context, failure);
}

void Session::mark_history_incomplete() const {
  std::lock_guard lock(cells_->context_mu);
  cells_->context.history_incomplete = true;
}

// ---- journal frame ----

std::pair<Session::EntryIdentity, std::optional<std::string>> Session::admit_journal_entry(
    const std::string& txn_id, const std::array<std::uint8_t, 32>& digest) const {
  std::lock_guard lock(cells_->context_mu);
  auto& context = cells_->context;
  // Only the head of the digest is stored and compared, which keeps the entry for each journal
  // event small.
  const Digest8 kept = head_of(digest);
  const auto [held, inserted] = cells_->journal_identities.try_emplace(txn_id, kept);
  if (!inserted) {
    // The same id with the same digest head is a repeat and changes nothing. With another head it
    // is a conflict, recorded as a failure. In both cases latest_journal_event_id stays as it was.
    if (held == kept) return {EntryIdentity::Repeat, std::nullopt};
    keep_first_failure(context, "conflicting duplicate journal event identity");
    return {EntryIdentity::Conflict, std::nullopt};
  }
  // Only a fresh entry becomes the latest event. The id it displaces is returned, so the caller
  // learns which event came before it; the first entry of a session has none.
  auto previous = std::exchange(context.latest_journal_event_id, txn_id);
  return {EntryIdentity::Fresh, std::move(previous)};
}

void Session::add_stats_delta(const model::StatsDelta& d) const {
  std::lock_guard lock(cells_->totals_mu);
  auto& t = cells_->totals;
  // Each sum stops at the largest 32-bit value and does not wrap: 4294967290 plus 10 gives
  // 4294967295, so a long session never appears to start again from a small count.
  t.turns = kernel::util::saturating_add_u32(t.turns, d.turns);
  t.tool_calls = kernel::util::saturating_add_u32(t.tool_calls, d.tool_calls);
  t.tool_errors = kernel::util::saturating_add_u32(t.tool_errors, d.tool_errors);
  t.llm_errors = kernel::util::saturating_add_u32(t.llm_errors, d.llm_errors);
  t.total_tokens = kernel::util::saturating_add_u32(t.total_tokens, d.total_tokens);
  t.cached_tokens = kernel::util::saturating_add_u32(t.cached_tokens, d.cached_tokens);
  t.action_rejections = kernel::util::saturating_add_u32(t.action_rejections, d.action_rejections);
  t.action_boundary_episodes = kernel::util::saturating_add_u32(t.action_boundary_episodes, d.action_boundary_episodes);
}

void Session::record_meta_time(const model::JournalMetaFull& meta) const {
  // The generic lambda reads ts from whichever record the variant holds, so every record type in
  // it must have that field.
  const std::uint64_t ts = std::visit([](const auto& record) { return record.ts; }, meta);
  std::lock_guard lock(cells_->times_mu);
  auto& times = cells_->times;
  // Set for every kind of record, while the other times change only with their own kind. The
  // record that came last wins, even if its time is earlier.
  times.last_meta = ts;
  if (std::holds_alternative<model::meta::SessionStart>(meta)) times.session_start = ts;
  if (std::holds_alternative<model::meta::TurnStart>(meta)) times.last_turn_start = ts;
  if (std::holds_alternative<model::meta::TurnEnd>(meta)) times.last_turn_end = ts;
}

// Shared by the projection gate and receipted_unknown_outcome, so both report an unknown outcome
// in the same words.
std::string unknown_tool_outcome_text(std::string_view call_id, std::string_view tool) {
  return "tool outcome unknown for " + std::string(call_id) + " (" + std::string(tool) +
         ") requires explicit reconciliation";
}

}  // namespace mirvak::kernel::engine
