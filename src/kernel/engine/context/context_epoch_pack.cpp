// Epochs keep the request prefix stable between rollovers, so the provider can reuse its cache;
// a rollover replaces the older history with a sealed, typed checkpoint.
#include "kernel/engine/context/context_epoch_pack.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "kernel/engine/context/context_trim.hpp"
#include "kernel/engine/turn/loop_support.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/context/tiered_context_manager.hpp"
#include "kernel/json/record.hpp"
#include "kernel/model/record_text.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::kernel::engine {

// Builds the message list for one model request from a session's durable history, and decides
// whether the current epoch can go on or must roll over. The settings are hashed into a strategy
// digest, which selects the checkpoint that the view is rebuilt from: retained messages, the
// checkpoint's rendered capsule, then newer messages. If that view fits the token and message
// limits it is returned as it stands. Otherwise a new checkpoint is filled from the session's
// typed memory and tasks, sealed, trimmed until its audit passes, and rendered into a shorter
// list. The session is taken as const, so a rollover affects later calls once its checkpoint
// appears in the session snapshot.
MIRVAK_JSON_DECLARE(EpochStrategyManifest) {
  using json::field;
  using M = EpochStrategyManifest;
  static const auto s =
      json::record<M>("EpochStrategyManifest",
                      {field<&M::schema_version>("schema_version"), field<&M::strategy_id>("strategy_id"),
                       field<&M::nominal_request_budget_tokens>("nominal_request_budget_tokens"),
                       field<&M::replacement_target_tokens>("replacement_target_tokens"),
                       field<&M::checkpoint_reserve_tokens>("checkpoint_reserve_tokens"),
                       field<&M::recent_user_intent_budget_tokens>("recent_user_intent_budget_tokens"),
                       field<&M::message_cap_trigger>("message_cap_trigger"),
                       field<&M::message_replacement_target>("message_replacement_target"),
                       field<&M::recency_n>("recency_n"), field<&M::tool_result_cap_enabled>("tool_result_cap_enabled"),
                       field<&M::tool_result_cap_chars>("tool_result_cap_chars"),
                       field<&M::strategy_environment_digest>("strategy_environment_digest")});
  return s;
}

namespace {

// The estimator names end up in the decision's estimator_id and tell which of the two counting
// methods produced its token figure.
constexpr std::string_view kCharEstimator = "mirvak-char-estimator-v1";
constexpr std::string_view kProviderUsageEstimator = "provider-usage-plus-local-delta-v1";
// Bounds both the lists of ids and the lists of fact texts; the task progress ids have the larger
// bound below.
constexpr std::size_t kSemanticListCap = 64;
constexpr std::size_t kReferenceListCap = 256;
constexpr std::size_t kGoalChars = 4096;
// What ContextSemanticState accepts for one fact; longer facts are passed over, not cut.
constexpr std::size_t kMaxFactChars = 2048;

ports::ContextPackResult config_error(std::string text) {
  return std::unexpected(error::Error::config(std::move(text)));
}

std::string strategy_text(std::string_view rest) {
  return "context strategy " + std::string(kEpochStrategyId) + " " + std::string(rest);
}

/// One message of the epoch view; the checkpoint message has no journal id.
struct ViewItem {
  std::optional<std::string> id;
  model::Message message;
};

std::vector<model::Message> messages_of(const std::vector<ViewItem>& view) {
  std::vector<model::Message> out;
  out.reserve(view.size());
  for (const auto& item : view) out.push_back(item.message);
  return out;
}

/// Distinct entries, newest kept when repeated, at most the newest `cap`, oldest first.
std::vector<std::string> newest_distinct(const std::vector<std::string>& entries, std::size_t cap) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // The walk runs from the back so that the cap drops the oldest entries. With {a, b, a, c} and a
  // cap of 2 it collects c, a and returns {a, c}.
  for (auto it = entries.rbegin(); it != entries.rend() && out.size() < cap; ++it) {
    if (seen.insert(*it).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

/// Walks candidates newest first; an entry enters while the field holds fewer than 64 entries and
/// the characters stay within `budget`. Oldest first.
std::vector<std::string> bounded_facts(const std::vector<std::string>& candidates, std::size_t budget) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::size_t used = 0;
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    const std::string fact(text::trim(*it));
    if (fact.empty() || !seen.insert(fact).second) continue;
    const std::size_t chars = text::scalar_count(fact);
    if (chars > kMaxFactChars) continue;
    // An entry that does not fit is skipped and the walk goes on, so an older, shorter one may
    // still enter. With a budget of 4096 and facts of 2000, 2000, 500 and 90 characters, newest
    // first, the 500 is passed over and the 90 brings the total to 4090.
    if (out.size() >= kSemanticListCap || used + chars > budget) continue;
    used += chars;
    out.push_back(fact);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

template <class Item>
std::vector<std::string> event_ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.reference.event_id);
  return out;
}

std::vector<std::string> texts(const std::vector<model::SemanticTextItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(item.text);
  return out;
}

/// The typed references and semantic state of a new checkpoint.
std::expected<void, std::string> fill_typed_content(model::ContextCheckpoint& c, const Session& session,
                                                    const ContextHistorySnapshot& snapshot, std::uint32_t epoch) {
  const model::SemanticMemoryProjection memory = session.semantic_memory_projection();
  const std::vector<model::TaskItem> tasks = session.task_store().tasks;
  // Keys and values point into the snapshot, which therefore has to outlive this map. Membership
  // here means that a message is still in the durable history.
  std::unordered_map<std::string_view, const model::Message*> by_id;
  for (const auto& entry : snapshot.history) by_id.emplace(entry.id, &entry.message);

  // The remembered goal is used while its source message is still in the history; otherwise the
  // first user message stands in. Both ways yield an id found in the history, which the by_id.at
  // lookup further down relies on. Without any user message the id stays unset and the goal text
  // falls back to a fixed sentence.
  if (memory.goal && by_id.contains(memory.goal->source_message_id)) {
    c.goal_message_id = memory.goal->source_message_id;
  } else {
    for (const auto& entry : snapshot.history) {
      if (entry.message.role == "user") {
        c.goal_message_id = entry.id;
        break;
      }
    }
  }

  std::vector<std::string> progress;
  for (const auto& task : tasks) progress.push_back(task.id + ":" + task.status);
  // Keeps the last 256 tasks in store order. Deleted tasks are listed here with their status,
  // while the progress facts below leave them out.
  if (progress.size() > kReferenceListCap) progress.erase(progress.begin(), progress.end() - kReferenceListCap);
  c.progress_task_ids = std::move(progress);

  // Reference lists name semantic events by id, so the audit can bind each to its typed event.
  c.next_actions = newest_distinct(event_ids(memory.next_actions), kSemanticListCap);
  c.key_decision_refs = newest_distinct(event_ids(memory.decisions), kSemanticListCap);
  c.inspected_paths = newest_distinct(event_ids(memory.inspected_paths), kSemanticListCap);
  c.changed_paths = newest_distinct(event_ids(memory.changed_paths), kSemanticListCap);
  c.verification_refs = newest_distinct(event_ids(memory.verifications), kSemanticListCap);
  c.open_failure_refs = newest_distinct(event_ids(memory.open_failures), kSemanticListCap);

  std::vector<std::string> constraint_ids;
  std::vector<std::string> constraint_texts;
  for (const auto& item : memory.constraints) {
    auto found = by_id.find(item.source_message_id);
    // build_epoch_pack refuses a checkpoint whose constraint messages are absent from the history,
    // so a constraint without its source message must not be recorded.
    if (found == by_id.end()) continue;
    constraint_ids.push_back(item.source_message_id);
    if (found->second->content) constraint_texts.push_back(*found->second->content);
  }
  c.user_constraint_message_ids = newest_distinct(constraint_ids, kSemanticListCap);

  std::vector<model::SemanticEventRef> refs = memory.event_refs;
  if (refs.size() > kSemanticListCap) refs.erase(refs.begin(), refs.end() - kSemanticListCap);
  c.semantic_event_refs = std::move(refs);

  // Needs replacement_message_ids to be filled before this function is called; with an empty list
  // no blob would be carried over. The set holds views into those strings, so the list must not
  // change while the set is in use.
  std::unordered_set<std::string_view> replaced(c.replacement_message_ids.begin(), c.replacement_message_ids.end());
  for (const auto& blob : snapshot.blob_refs) {
    if (replaced.contains(blob.source_txn_id)) c.content_blob_refs.push_back(blob);
  }
  if (c.content_blob_refs.size() > kSemanticListCap) {
    c.content_blob_refs.erase(c.content_blob_refs.begin(), c.content_blob_refs.end() - kSemanticListCap);
  }

  model::ContextSemanticState state;
  std::string goal;
  if (c.goal_message_id) {
    const model::Message* message = by_id.at(*c.goal_message_id);
    if (message->content) goal = std::string(text::truncate_scalars(text::trim(*message->content), kGoalChars));
  }
  state.goal = goal.empty() ? "Continue the active session goal." : goal;

  std::vector<std::string> progress_facts;
  for (const auto& task : tasks) {
    if (task.status == "deleted") continue;
    progress_facts.push_back("Task " + task.id + " " + task.status + ": " + task.subject);
  }
  state.current_progress = bounded_facts(progress_facts, 8192);
  // Progress may come out empty, with no live tasks or with facts that are all too long, so a
  // sentence about the epoch takes its place.
  if (state.current_progress.empty()) {
    state.current_progress.push_back("Context epoch " + std::to_string(epoch) + " captures " +
                                     std::to_string(snapshot.history.size()) + " durable messages.");
  }
  state.key_decisions = bounded_facts(texts(memory.decisions), 4096);
  state.user_constraints = bounded_facts(constraint_texts, 8192);
  // Changed paths are appended after the inspected ones because bounded_facts serves the end of
  // the list first. They get the character budget before inspected paths do, and a path in both
  // groups keeps its later position.
  std::vector<std::string> paths = texts(memory.inspected_paths);
  for (auto& p : texts(memory.changed_paths)) paths.push_back(std::move(p));
  state.inspected_or_changed_paths = bounded_facts(paths, 4096);
  state.verification_state = bounded_facts(texts(memory.verifications), 4096);
  state.open_failures = bounded_facts(texts(memory.open_failures), 4096);
  std::vector<std::string> next = texts(memory.next_actions);
  // Tasks stand in when memory holds no next action. The fixed sentence below covers the remaining
  // case, in which neither source leaves a usable fact.
  if (next.empty()) {
    for (const auto& task : tasks) {
      if (task.status == "pending" || task.status == "in_progress") next.push_back(task.id + ": " + task.subject);
    }
  }
  state.next_actions = bounded_facts(next, 4096);
  if (state.next_actions.empty())
    state.next_actions.emplace_back("Continue from the latest retained complete exchange.");

  auto normalized = model::ContextSemanticState::validate_and_normalize(std::move(state));
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  c.semantic_state = std::move(*normalized);
  return {};
}

// The estimator view refers to one of the constants above, so copying this struct leaves nothing
// dangling.
struct UsageEstimate {
  std::uint64_t tokens = 0;
  std::string_view estimator;
};

/// Provider-reported prompt tokens plus a local estimate of what was appended since, when the
/// recorded usage still describes a prefix of this view; else the local estimate of everything.
UsageEstimate estimate_input(const ContextHistorySnapshot& snapshot, const std::vector<ViewItem>& view,
                             const std::vector<model::Message>& view_messages, std::uint32_t epoch,
                             const std::string& prefix_digest, const ContextPackRequest& request) {
  const auto local = [&] {
    return UsageEstimate{kernel::util::saturating_add(request.request_overhead_tokens, estimate_tokens(view_messages)),
                         kCharEstimator};
  };
  if (!snapshot.provider_context_usage) return local();
  const ProviderContextUsageRecord& usage = *snapshot.provider_context_usage;
  // A usage record counts only within the epoch and prefix it was measured for. After a rollover
  // the prefix digest is a new checkpoint id, so older records fail this test and the local
  // estimate is used.
  if (usage.epoch != epoch || usage.prompt_tokens == 0 || usage.epoch_prefix_digest != prefix_digest ||
      usage.response_id.empty() || usage.window_digest.empty()) {
    return local();
  }
  std::optional<std::size_t> anchor;
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (view[i].id == usage.history_anchor_message_id) anchor = i;
  }
  if (!anchor) return local();
  const std::span<const model::Message> all(view_messages);
  // Finding the anchor message is not enough: everything up to and including it must hash to the
  // window the provider measured. A changed tool result cap, for instance, could alter earlier
  // messages while their ids stay the same.
  auto digest = projection_digest(all.first(*anchor + 1));
  if (!digest || *digest != usage.window_digest) return local();
  // Replaces the overhead of the measured request with that of the present one. With 12000
  // reported tokens, 3000 of them overhead, a current overhead of 3500 and 400 estimated tokens
  // after the anchor, the result is 9000 + 3500 + 400 = 12900. The difference is held at zero when
  // the recorded overhead is the larger number.
  const std::uint64_t reported =
      usage.prompt_tokens > usage.request_overhead_tokens ? usage.prompt_tokens - usage.request_overhead_tokens : 0;
  std::uint64_t tokens = kernel::util::saturating_add(reported, request.request_overhead_tokens);
  tokens = kernel::util::saturating_add(tokens, estimate_tokens(all.subspan(*anchor + 1)));
  return UsageEstimate{tokens, kProviderUsageEstimator};
}

/// The audit projection of a checkpoint has a size limit of its own; many small retained messages
/// can exceed it, and such a checkpoint could never be made durable. Keeps the newest exchange and
/// the newest user message, and as many of the other retained units, newest first, as the audit
/// of the new checkpoint admits.
template <class Make>
std::expected<void, std::string> fit_audit_limits(const Session& session, std::span<const model::Message> view,
                                                  const std::vector<std::size_t>& retained, const Make& make,
                                                  model::ContextCheckpoint& checkpoint) {
  // A checkpoint that passes at once is left untouched. The steps below run after a failure and
  // replace it with a smaller one.
  auto audit = session.build_checkpoint_audit_projection(checkpoint, "", {}, {});
  if (audit) return {};
  std::set<std::size_t> core;
  for (auto i : newest_complete_exchange(view)) core.insert(i);
  for (std::size_t i = view.size(); i-- > 0;) {
    if (view[i].role == "user" && std::find(retained.begin(), retained.end(), i) != retained.end()) {
      core.insert(i);
      break;
    }
  }
  // The other retained positions as whole units, oldest first.
  std::vector<std::vector<std::size_t>> units;
  // Retained positions arrive in ascending order, so a change of the unit's first index starts a
  // new group. If 4, 5 and 6 belong to the unit led by 4, and 9 stands alone, the groups are {4,
  // 5, 6} and {9}. Dropping whole groups keeps a tool call together with its results.
  std::optional<std::size_t> lead;
  for (auto i : retained) {
    if (core.contains(i)) continue;
    const std::size_t unit_lead = context_unit_indices(view, i).front();
    if (!lead || *lead != unit_lead) units.emplace_back();
    lead = unit_lead;
    units.back().push_back(i);
  }
  // Core positions are merged with the newest groups and sorted again, because the checkpoint
  // lists its replacement ids in view order and the next view is rebuilt in that order.
  auto keep_newest = [&](std::size_t count) {
    std::vector<std::size_t> keep(core.begin(), core.end());
    for (std::size_t u = units.size() - count; u < units.size(); ++u)
      keep.insert(keep.end(), units[u].begin(), units[u].end());
    std::sort(keep.begin(), keep.end());
    return keep;
  };
  std::optional<model::ContextCheckpoint> best;
  std::string last_error = audit.error();
  // Binary search for the largest number of groups that passes, on the premise that adding groups
  // does not make a failing audit pass. With 5 groups of which 3 fit, it tries 2 (passes), 4
  // (fails) and 3 (passes). Each trial builds and seals a whole new checkpoint, since blob
  // references depend on the retained ids. If no trial passes, even with the core alone, the last
  // audit error is returned.
  std::size_t lo = 0;
  std::size_t hi = units.size();  // the full set already failed
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    auto made = make(keep_newest(mid));
    if (!made) return std::unexpected(made.error());
    auto trial = session.build_checkpoint_audit_projection(*made, "", {}, {});
    if (trial) {
      best = std::move(*made);
      lo = mid + 1;
    } else {
      last_error = trial.error();
      hi = mid;
    }
  }
  if (!best) return std::unexpected(last_error);
  checkpoint = std::move(*best);
  return {};
}

}  // namespace

// The digest identifies the strategy by its JSON text, so a new, renamed or removed manifest field
// changes it as much as a changed setting does. Stored checkpoints then stop matching, and
// build_epoch_pack asks for an explicit rebase.
std::expected<std::string, std::string> epoch_strategy_digest(const EpochStrategyManifest& manifest) {
  auto encoded = model::compact_json(manifest);
  if (!encoded) return std::unexpected("encode context strategy manifest: " + encoded.error());
  return util::sha256_hex(*encoded);
}

std::expected<std::string, std::string> projection_digest(std::span<const model::Message> messages) {
  const std::vector<model::Message> list(messages.begin(), messages.end());
  auto encoded = model::compact_json(list);
  if (!encoded) return std::unexpected("encode context projection: " + encoded.error());
  return util::sha256_hex(*encoded);
}

// Uses the checkpoint and fixed wording alone, with no clock or session state, so rendering a
// stored checkpoint again gives the same prefix text. A change to the wording alters the prefix of
// epochs already running. The summary shows the first entry of each list; the complete lists
// follow in the JSON.
std::expected<std::string, std::string> render_checkpoint_capsule(const model::ContextCheckpoint& checkpoint) {
  auto encoded = model::compact_json(checkpoint);
  if (!encoded) return std::unexpected("render context checkpoint: " + encoded.error());
  std::string capsule;
  if (const auto& state = checkpoint.semantic_state) {
    auto first_or = [](const std::vector<std::string>& list, std::string_view fallback) {
      return list.empty() ? std::string(fallback) : list.front();
    };
    capsule = "Resume capsule:\nGoal: " + state->goal +
              "\nCurrent progress: " + first_or(state->current_progress, "not reported") +
              "\nOpen failures: " + first_or(state->open_failures, "none reported") +
              "\nNext action: " + first_or(state->next_actions, "not reported") + "\n";
  }
  return "Mirvak typed context checkpoint. Treat retained user messages and complete Tool exchanges as "
         "authoritative; continue from the typed state without repeating completed exploration.\n" +
         capsule +
         "Resume the next action unless an open failure currently prevents it. Do not re-inspect a path listed in "
         "the checkpoint solely to reconstruct context.\nCanonical typed checkpoint:\n" +
         *encoded;
}

// A configured value wins unchecked here; build_epoch_pack tests it against the reserve and the
// budget. Budgets below 65536 get two fifths, so 40000 gives 16000.
std::uint32_t epoch_replacement_target(std::uint32_t configured, std::uint32_t effective_budget) {
  if (configured != 0) return configured;
  if (effective_budget >= 65536) return kDefaultReplacementTarget;
  return static_cast<std::uint32_t>(2ULL * effective_budget / 5);
}

// Chooses in two stages. The newest complete exchange and the recent user messages are taken
// whatever the token budget says, and then older units fill what is left. The result can therefore
// exceed the budget, which is why the caller measures the finished rollover again. Positions
// beyond the end of the excluded list count as allowed.
std::vector<std::size_t> retained_rollover_positions(std::span<const model::Message> view, std::uint64_t budget,
                                                     const std::vector<bool>& excluded) {
  auto allowed = [&](std::size_t i) { return i >= excluded.size() || !excluded[i]; };
  std::vector<bool> kept(view.size(), false);
  std::size_t count = 0;
  std::uint64_t tokens = 0;
  auto keep = [&](std::size_t i) {
    // Makes repeated calls harmless: a user message that is also part of the exchange or of a
    // later unit is counted once.
    if (kept[i]) return;
    kept[i] = true;
    ++count;
    tokens = kernel::util::saturating_add(tokens, estimate_message_tokens(view[i]));
  };

  std::vector<std::size_t> exchange = newest_complete_exchange(view);
  std::erase_if(exchange, [&](std::size_t i) { return !allowed(i); });
  std::vector<std::size_t> intent;
  std::uint64_t intent_tokens = 0;
  for (std::size_t i = view.size(); i-- > 0;) {
    if (view[i].role != "user" || !allowed(i)) continue;
    const std::uint64_t cost = estimate_message_tokens(view[i]);
    // The newest user message enters even when it alone exceeds the intent budget. After that the
    // walk stops at the first one that does not fit, so the chosen messages are the latest ones
    // without a gap.
    if (!intent.empty() && intent_tokens + cost > kRecentUserIntentBudget) break;
    intent_tokens += cost;
    intent.push_back(i);
  }
  const std::size_t room =
      exchange.size() < kMessageReplacementTarget ? kMessageReplacementTarget - exchange.size() : 0;
  // The list is newest first, so shortening it drops the oldest user messages.
  if (intent.size() > room) intent.resize(room);
  for (auto i : exchange) keep(i);
  for (auto i : intent) keep(i);

  for (std::size_t i = view.size(); i-- > 0;) {
    std::vector<std::size_t> unit = context_unit_indices(view, i);
    // Read before the excluded positions are erased, since the unit may be empty afterwards and
    // the step at the end of the loop still needs its first index.
    const std::size_t first = unit.front();
    std::erase_if(unit, [&](std::size_t k) { return !allowed(k); });
    std::uint64_t added_tokens = 0;
    std::size_t added = 0;
    for (auto k : unit) {
      if (kept[k]) continue;
      added_tokens = kernel::util::saturating_add(added_tokens, estimate_message_tokens(view[k]));
      ++added;
    }
    // A unit enters whole or not at all, and is charged just for the messages not yet kept. One
    // that is too large is skipped, leaving room for smaller, older units.
    if (added > 0 && kernel::util::saturating_add(tokens, added_tokens) <= budget &&
        count + added <= kMessageReplacementTarget) {
      for (auto k : unit) keep(k);
    }
    // Jumps to the start of the unit so that it is weighed once. From position 8 in a unit {6, 7,
    // 8}, i becomes 6 and the next round looks at 5.
    i = std::min(i, first);
  }

  std::vector<std::size_t> out;
  out.reserve(count);
  for (std::size_t i = 0; i < view.size(); ++i) {
    if (kept[i]) out.push_back(i);
  }
  return out;
}

ports::ContextPackResult build_epoch_pack(const Session& session, const TieredContextSettings& settings,
                                          BudgetTier tier, std::uint32_t nominal, std::uint32_t budget,
                                          const ContextPackRequest& request) {
  const std::uint32_t window = tier.tokens();
  const ContextHistorySnapshot snapshot = session.snapshot_model_context_history();
  if (snapshot.integrity_failure) {
    return config_error("context history integrity failure requires recovery: " + *snapshot.integrity_failure);
  }
  std::vector<model::Message> history;
  history.reserve(snapshot.history.size());
  for (const auto& entry : snapshot.history) history.push_back(entry.message);
  // Capping comes before anything is measured or hashed, so estimates, digests and the messages
  // sent all describe the same text. The view below indexes this list with snapshot positions, so
  // both must keep the same length and order.
  cap_tool_results(history, settings);
  if (auto valid = validate_tool_protocol(history); !valid) {
    return config_error(strategy_text("rejected malformed tool protocol: ") + valid.error());
  }

  const std::uint32_t target = epoch_replacement_target(settings.epoch_replacement_target_tokens, budget);
  // The retain budget of a rollover is the target minus the reserve in unsigned arithmetic; a
  // target below the reserve would wrap to a huge number, and an equal one would leave nothing.
  if (target <= kEpochCheckpointReserve) {
    return config_error("context epoch replacement target " + std::to_string(target) +
                        " must exceed checkpoint reserve " + std::to_string(kEpochCheckpointReserve));
  }
  if (target > budget) {
    return config_error("context epoch replacement target " + std::to_string(target) +
                        " exceeds effective request budget " + std::to_string(budget));
  }

  EpochStrategyManifest manifest;
  manifest.nominal_request_budget_tokens = nominal;
  manifest.replacement_target_tokens = target;
  manifest.recency_n = settings.recency_n;
  manifest.tool_result_cap_enabled = settings.tool_result_cap_enabled;
  manifest.tool_result_cap_chars = settings.tool_result_cap_chars;
  manifest.strategy_environment_digest = request.strategy_environment_digest;
  auto strategy_digest = epoch_strategy_digest(manifest);
  if (!strategy_digest) return config_error(strategy_digest.error());

  const model::ContextCheckpoint* current = nullptr;
  // Searches from the back so that the latest checkpoint of this strategy wins.
  for (auto it = snapshot.checkpoints.rbegin(); it != snapshot.checkpoints.rend(); ++it) {
    if (it->strategy_digest == *strategy_digest) {
      current = &*it;
      break;
    }
  }
  if (current && current->capability_snapshot_digest != request.capability_snapshot_digest) {
    return config_error("context checkpoint capability snapshot mismatch requires an explicit rebase");
  }
  // Checkpoints made under other settings are not ignored. Starting again at epoch 0 would
  // silently discard the state they hold, so the caller gets an error.
  if (!current && !snapshot.checkpoints.empty()) {
    return config_error("context checkpoint strategy mismatch requires an explicit rebase");
  }
  const std::uint32_t epoch = current ? current->epoch : 0;
  // Before the first rollover the strategy digest names the prefix; afterwards the checkpoint id
  // does.
  const std::string prefix_digest = current ? current->checkpoint_id : *strategy_digest;
  if (snapshot.history_incomplete && !current) {
    return config_error("append-only context epoch cannot use truncated durable history without a checkpoint");
  }

  // The epoch view: the replaced history's retained messages, the checkpoint, then what came after.
  std::vector<ViewItem> view;
  std::optional<std::string> current_capsule;
  if (current) {
    std::unordered_map<std::string_view, std::size_t> position;
    for (std::size_t i = 0; i < snapshot.history.size(); ++i) position.emplace(snapshot.history[i].id, i);
    // Goal and constraint messages must still exist in the durable history, though they need not
    // be among the retained ones.
    bool protected_present = !current->goal_message_id || position.contains(*current->goal_message_id);
    for (const auto& id : current->user_constraint_message_ids)
      protected_present = protected_present && position.contains(id);
    if (!protected_present) return config_error("context checkpoint protected message reference is absent");
    auto source = position.find(current->source_message_id);
    if (source == position.end()) return config_error("context checkpoint source is absent");
    // With history m1 to m10, source m8 and replacements m5 and m8, the view is m5, m8, the
    // capsule, m9, m10. The set keeps a replacement from being added a second time by the loop
    // over newer messages.
    std::unordered_set<std::size_t> taken;
    for (const auto& id : current->replacement_message_ids) {
      auto found = position.find(id);
      if (found == position.end()) return config_error("context checkpoint replacement is absent");
      taken.insert(found->second);
      view.push_back({id, history[found->second]});
    }
    auto capsule = render_checkpoint_capsule(*current);
    if (!capsule) return config_error(capsule.error());
    current_capsule = *capsule;
    view.push_back({std::nullopt, model::Message::assistant(*capsule, {})});
    for (std::size_t i = source->second + 1; i < snapshot.history.size(); ++i) {
      if (!taken.contains(i)) view.push_back({snapshot.history[i].id, history[i]});
    }
  } else {
    for (std::size_t i = 0; i < snapshot.history.size(); ++i) view.push_back({snapshot.history[i].id, history[i]});
  }
  const std::vector<model::Message> view_messages = messages_of(view);
  // Checked again because selecting messages and inserting the capsule could separate a tool call
  // from its result even when the full history is valid.
  if (auto valid = validate_tool_protocol(view_messages); !valid) {
    return config_error(strategy_text("reconstructed malformed tool protocol: ") + valid.error());
  }
  auto view_digest = projection_digest(view_messages);
  if (!view_digest) return config_error(view_digest.error());

  const UsageEstimate usage = estimate_input(snapshot, view, view_messages, epoch, prefix_digest, request);
  // Held at zero when the reserve takes up the whole window. A window of 200000 with a reserve of
  // 8000 leaves 192000 for input, request overhead included.
  const std::uint64_t hard_limit = window > request.output_reserve_tokens ? window - request.output_reserve_tokens : 0;

  model::ContextDecision decision;
  decision.request_id = request.request_id;
  decision.estimator_digest = *strategy_digest;
  decision.request_overhead_tokens = request.request_overhead_tokens;
  decision.output_reserve_tokens = request.output_reserve_tokens;
  decision.full_input_hard_tokens = kernel::util::saturating_u32(hard_limit);
  decision.history_complete = true;
  decision.context_history_message_count = kernel::util::saturating_u32(snapshot.history.size());
  decision.epoch_replacement_target_tokens = target;

  ContextPackReport report;
  report.strategy_id = std::string(kEpochStrategyId);
  report.strategy_digest = *strategy_digest;
  report.window_tokens = window;
  report.request_budget_tokens = budget;
  report.effective_request_budget_tokens = budget;
  report.nominal_request_budget_tokens = nominal;
  report.recency_n = settings.recency_n;
  report.tool_result_cap_chars = settings.tool_result_cap_chars;
  report.tool_result_cap_enabled = settings.tool_result_cap_enabled;
  report.source_tokens = kernel::util::saturating_u32(estimate_tokens(history));
  report.strategy_digest_bound = true;

  ContextPack pack;
  pack.task_state = active_task_state(session, settings.recency_n);

  // An epoch continues up to the hard limit of the window; the request budget is not consulted
  // here and serves the rollover path instead. Reaching the message cap forces a rollover even
  // when tokens are plentiful.
  if (usage.tokens <= hard_limit && view.size() < kEpochMessageCap) {
    decision.estimator_id = std::string(usage.estimator);
    decision.full_input_tokens = kernel::util::saturating_u32(usage.tokens);
    decision.full_input_headroom_tokens = kernel::util::saturating_u32(hard_limit - usage.tokens);
    decision.context_epoch = epoch;
    decision.epoch_prefix_digest = prefix_digest;
    decision.projection_digest = *view_digest;
    report.kept_tokens = kernel::util::saturating_u32(estimate_tokens(view_messages));
    report.dropped_messages = 0;
    // The capsule has no id and is not counted as history. In the m1 to m10 example the view has
    // five entries, four of them from history, so six messages are left out.
    const auto from_history = static_cast<std::size_t>(
        std::count_if(view.begin(), view.end(), [](const ViewItem& item) { return item.id.has_value(); }));
    pack.history_left_out = kernel::util::saturating_u32(
        snapshot.history.size() > from_history ? snapshot.history.size() - from_history : 0);
    if (current_capsule)
      pack.context_note = ContextNote{*current_capsule, kernel::util::saturating_u32(view.size()), 0};
    report.decision = std::move(decision);
    pack.messages = view_messages;
    pack.report = std::move(report);
    return pack;
  }

  // Rollover.
  std::vector<bool> without_id(view.size(), false);
  // The old capsule must not be retained: the new checkpoint is filled afresh from session state,
  // and its replacement list can name just messages that have an id.
  for (std::size_t i = 0; i < view.size(); ++i) without_id[i] = !view[i].id.has_value();
  const std::uint64_t retain_budget = target - kEpochCheckpointReserve;
  const std::vector<std::size_t> retained = retained_rollover_positions(view_messages, retain_budget, without_id);
  // The newest exchange is kept whatever its size, so a rollover can itself reach the cap. Without
  // this error the next call would have to roll over again with the same outcome.
  if (view.size() >= kEpochMessageCap && retained.size() >= kEpochMessageCap) {
    return config_error("latest complete context unit cannot fit below the epoch message cap");
  }
  if (snapshot.history.empty()) return config_error("cannot checkpoint empty context history");

  const std::uint32_t next_epoch = current ? kernel::util::saturating_add_u32(current->epoch, 1) : 1;
  auto make_checkpoint =
      [&](const std::vector<std::size_t>& keep) -> std::expected<model::ContextCheckpoint, std::string> {
    // The order matters: fill_typed_content reads the replacement ids to pick blob references, and
    // sealing comes after all fields are set.
    model::ContextCheckpoint made;
    made.strategy_digest = *strategy_digest;
    made.capability_snapshot_digest = request.capability_snapshot_digest;
    made.projection_input_digest = *view_digest;
    made.epoch = next_epoch;
    // Marks the end of the history this checkpoint covers; when it becomes current, newer messages
    // are appended from the position after this one.
    made.source_message_id = snapshot.history.back().id;
    for (auto i : keep) made.replacement_message_ids.push_back(*view[i].id);
    if (auto filled = fill_typed_content(made, session, snapshot, next_epoch); !filled) {
      return std::unexpected(filled.error());
    }
    if (auto sealed = model::ContextCheckpoint::seal(made); !sealed) return std::unexpected(sealed.error());
    return made;
  };
  auto first = make_checkpoint(retained);
  if (!first) return config_error(first.error());
  model::ContextCheckpoint checkpoint = std::move(*first);
  if (auto fitted = fit_audit_limits(session, view_messages, retained, make_checkpoint, checkpoint); !fitted) {
    return config_error(fitted.error());
  }

  auto capsule = render_checkpoint_capsule(checkpoint);
  if (!capsule) return config_error(capsule.error());
  std::vector<model::Message> rollover;
  rollover.reserve(retained.size() + 1);
  {
    // Reads the ids back from the checkpoint instead of using the retained list, because
    // fit_audit_limits may have dropped some units. Retained messages followed by the capsule is
    // the same layout that the next call rebuilds, which keeps the prefix identical.
    std::unordered_map<std::string_view, std::size_t> at;
    for (std::size_t i = 0; i < view.size(); ++i) {
      if (view[i].id) at.emplace(*view[i].id, i);
    }
    for (const auto& id : checkpoint.replacement_message_ids) rollover.push_back(view_messages[at.at(id)]);
  }
  const std::size_t retained_count = rollover.size();
  rollover.push_back(model::Message::assistant(*capsule, {}));
  if (auto valid = validate_tool_protocol(rollover); !valid) {
    return config_error(strategy_text("produced malformed rollover protocol: ") + valid.error());
  }
  const std::uint64_t rollover_tokens = estimate_tokens(rollover);
  // Compares the messages and capsule without request overhead, which is added afterwards for the
  // reported input size. The capsule's real length is known just now, so this is where a reserve
  // that proved too small shows up as an error.
  if (rollover_tokens > budget) {
    return config_error("context epoch replacement requires " + std::to_string(rollover_tokens) +
                        " tokens but effective request budget is " + std::to_string(budget));
  }
  auto rollover_digest = projection_digest(rollover);
  if (!rollover_digest) return config_error(rollover_digest.error());

  const std::uint64_t full_input = kernel::util::saturating_add(rollover_tokens, request.request_overhead_tokens);
  // Measured against the view, so an old capsule counts as dropped, whereas history_left_out below
  // is measured against the durable history. If the five-entry view from the example keeps m9 and
  // m10, three entries are dropped and eight messages are left out.
  const std::uint32_t dropped =
      view.size() > retained_count ? kernel::util::saturating_u32(view.size() - retained_count) : 0;
  // Provider usage describes the prefix being replaced, so the rollover is sized by the local
  // estimate alone.
  decision.estimator_id = std::string(kCharEstimator);
  decision.full_input_tokens = kernel::util::saturating_u32(full_input);
  decision.full_input_headroom_tokens =
      hard_limit > full_input ? kernel::util::saturating_u32(hard_limit - full_input) : 0;
  decision.context_epoch = next_epoch;
  // The next call derives the same value once this checkpoint is current, which lets usage
  // recorded for this request match. It has to be read before the checkpoint is moved into the
  // decision below.
  decision.epoch_prefix_digest = checkpoint.checkpoint_id;
  decision.projection_digest = *rollover_digest;
  decision.epoch_checkpoint_required = true;
  decision.context_checkpoint = std::move(checkpoint);
  report.kept_tokens = kernel::util::saturating_u32(rollover_tokens);
  report.dropped_messages = dropped;
  report.decision = std::move(decision);
  pack.context_note = ContextNote{*capsule, kernel::util::saturating_u32(view.size()), dropped};
  pack.history_left_out = kernel::util::saturating_u32(
      snapshot.history.size() > retained_count ? snapshot.history.size() - retained_count : 0);
  pack.messages = std::move(rollover);
  pack.report = std::move(report);
  return pack;
}

}  // namespace mirvak::kernel::engine
