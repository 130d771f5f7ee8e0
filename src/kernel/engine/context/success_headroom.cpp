// The headroom strategies work on typed units whose ids stay stable across requests, so a pressure
// step taken once can be replayed by id on every later request of the same interaction.
#include "kernel/engine/context/success_headroom.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/engine/turn/loop_support.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/json/document.hpp"
#include "kernel/json/json.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::kernel::engine {

namespace {

using model::Message;

// typed_units produces the first two kinds; completed_bundle comes from the fold in
// build_headroom_pack, which swaps a whole interaction for its user message and final answer.
enum class UnitKind : std::uint8_t { message, tool_exchange, completed_bundle };

// The piece of history that is kept or dropped as a whole. A dropped unit stays in its vector with
// the flag set, so positions held in the anchor, kept-back and candidate collections remain valid.
struct HeadroomUnit {
  std::string id;
  UnitKind kind = UnitKind::message;
  std::vector<Message> messages;
  // Inclusive history positions. A bundle runs from its user message to its final answer although
  // it carries just those two messages.
  std::size_t first = 0;
  std::size_t last = 0;
  std::uint64_t tokens = 0;
  bool dropped = false;
};

/// An external interaction resolved against the history.
struct Interaction {
  // Points into the snapshot's records, so an Interaction must not outlive the snapshot it was
  // resolved from.
  const ExternalInteractionRecord* record = nullptr;
  std::size_t user = 0;
  // Inclusive: the position before the next interaction's user message, or the end of the history
  // for the last one.
  std::size_t span_end = 0;
  std::optional<std::size_t> final_answer;
};

class Failure {
 public:
  explicit Failure(const HeadroomProfile& profile) : prefix_("context strategy " + std::string(profile.strategy_id)) {}
  // The returned std::unexpected converts to whichever std::expected the caller returns, so one
  // object serves functions with different result types.
  [[nodiscard]] std::unexpected<error::Error> operator()(std::string_view what) const {
    return std::unexpected(error::Error::config(prefix_ + " " + std::string(what)));
  }

 private:
  std::string prefix_;
};

/// A digest over a domain word and the parts, each after one zero byte.
std::string joined_digest(std::string_view domain, const std::vector<std::string>& parts) {
  // The zero byte marks where a part begins, so the parts "ab", "c" and "a", "bc" give different
  // digests.
  util::Sha256 hasher;
  hasher.update(domain);
  for (const auto& part : parts) hasher.update_zero().update(part);
  return std::string(domain) + ":" + hasher.finish_hex();
}

HeadroomUnit make_unit(std::string id, UnitKind kind, std::vector<Message> messages, std::size_t first,
                       std::size_t last) {
  HeadroomUnit unit{std::move(id), kind, std::move(messages), first, last, 0, false};
  // Estimated from the messages the unit will send, so a bundle is charged for its shortened
  // answer and not for the work it replaces.
  unit.tokens = estimate_tokens(unit.messages);
  return unit;
}

/// Message and tool-exchange units of the whole history, refusing anything a request could not
/// carry as a complete exchange.
std::expected<std::vector<HeadroomUnit>, error::Error> typed_units(const std::vector<ContextEntry>& history,
                                                                   const Failure& fail) {
  std::vector<HeadroomUnit> units;
  for (std::size_t i = 0; i < history.size();) {
    const ContextEntry& lead = history[i];
    // Results that follow their call are consumed by the inner loop below, so one met here has no
    // call directly in front of it.
    if (lead.message.role == "tool") return fail("found orphan tool result " + lead.id);
    if (!has_tool_calls(lead.message)) {
      units.push_back(make_unit("message:" + lead.id, UnitKind::message, {lead.message}, i, i));
      ++i;
      continue;
    }
    std::set<std::string> calls;
    for (const auto& call : *lead.message.tool_calls) {
      // Results are matched to calls by id alone, which needs each id to be present and unique
      // within the message.
      if (call.id.empty() || !calls.insert(call.id).second) return fail("found duplicate or empty tool call id");
    }
    std::set<std::string> answered;
    std::size_t next = i + 1;
    // Results may come in any order but must directly follow the call; the first message of
    // another role ends the exchange.
    for (; next < history.size() && history[next].message.role == "tool"; ++next) {
      const auto& call_id = history[next].message.tool_call_id;
      if (!call_id) return fail("found tool result without call id");
      if (!calls.contains(*call_id) || !answered.insert(*call_id).second) {
        return fail("found unknown or duplicate tool result " + history[next].id);
      }
    }
    // Every answered id is a distinct member of calls, so equal sizes mean equal sets. Two calls
    // with one result give 1 against 2 and are refused.
    if (answered.size() != calls.size()) return fail("found incomplete tool exchange " + lead.id);
    std::vector<std::string> member_ids;
    std::vector<Message> messages;
    for (std::size_t j = i; j < next; ++j) {
      // The unit id covers the call and all its results in order, so the same exchange gets the
      // same id on a later request and a checkpoint can name it.
      member_ids.push_back(history[j].id);
      messages.push_back(history[j].message);
    }
    units.push_back(make_unit(joined_digest("tool-exchange", member_ids), UnitKind::tool_exchange, std::move(messages),
                              i, next - 1));
    i = next;
  }
  return units;
}

// Works in two passes because the end of a span depends on where the next interaction starts. The
// first pass finds the user messages and checks that they ascend, the second sets the spans and
// validates the final answers.
std::expected<std::vector<Interaction>, error::Error> resolve_interactions(const ContextHistorySnapshot& snapshot,
                                                                           const Failure& fail) {
  const auto& history = snapshot.history;
  std::unordered_map<std::string_view, std::size_t> position;
  // emplace leaves an existing key alone, so a repeated id resolves to its first position. The
  // keys are views into the snapshot's entries.
  for (std::size_t i = 0; i < history.size(); ++i) position.emplace(history[i].id, i);

  std::vector<Interaction> resolved;
  for (const auto& record : snapshot.external_interactions) {
    auto found = position.find(record.user_message_txn_id);
    if (found == position.end()) return fail("cannot resolve external user " + record.user_message_txn_id);
    const std::size_t user = found->second;
    if (history[user].message.role != "user" || (!resolved.empty() && user <= resolved.back().user)) {
      return fail("found invalid external interaction order");
    }
    resolved.push_back({&record, user, 0, std::nullopt});
  }
  for (std::size_t k = 0; k < resolved.size(); ++k) {
    auto& interaction = resolved[k];
    // With users at 0 and 5 in a history of 9 messages the spans are 0 to 4 and 5 to 8. A resolved
    // interaction implies a non-empty history, so the subtraction cannot wrap.
    interaction.span_end = k + 1 < resolved.size() ? resolved[k + 1].user - 1 : history.size() - 1;
    const auto& final_id = interaction.record->final_message_txn_id;
    // Without a final message the interaction keeps an empty final_answer, and the fold leaves its
    // units as they are.
    if (!final_id) continue;
    auto found = position.find(*final_id);
    if (found == position.end()) return fail("cannot resolve final assistant " + *final_id);
    const std::size_t answer = found->second;
    const Message& message = history[answer].message;
    // The answer must lie after its user message, inside its own span, and be a plain assistant
    // message. The fold relies on this: such an answer is a message unit of its own, whose first
    // equals final_answer.
    if (answer <= interaction.user || answer > interaction.span_end || message.role != "assistant" ||
        has_tool_calls(message)) {
      return fail("found invalid completed interaction " + interaction.record->interaction_id);
    }
    interaction.final_answer = answer;
  }
  return resolved;
}

/// The final answer as a bundle keeps only what follows the reasoning marker.
Message bundle_answer(Message answer) {
  // Works on its own copy, so the history keeps the full text. Content "plan</think> done "
  // becomes "done"; content without the marker is just trimmed.
  if (answer.content) {
    std::string_view content = *answer.content;
    const auto marker = content.find("</think>");
    if (marker != std::string_view::npos) content.remove_prefix(marker + std::string_view("</think>").size());
    answer.content = std::string(text::trim(content));
  }
  return answer;
}

/// The "path" string of an edit or write_file call, when its arguments are an object holding one.
std::optional<std::string> changed_path(const model::ToolCall& call) {
  if (call.function.name != "edit" && call.function.name != "write_file") return std::nullopt;
  auto document = json::parse(call.function.arguments);
  // Arguments that do not parse merely yield no path; they do not fail the pack.
  if (!document || !document->root.is_object()) return std::nullopt;
  const json::Node* path = document->root.find("path");
  if (path == nullptr || !path->is_string()) return std::nullopt;
  return path->text;
}

// Once this many distinct paths are claimed, further paths make no exchange a candidate.
constexpr std::size_t kAnchorPathLimit = 4;

/// Walking from the newest exchange back: the first bash exchange and the first exchanges that
/// change up to four distinct paths, as long as they fit the anchor budget together.
std::set<std::size_t> grounded_anchors(const std::vector<HeadroomUnit>& units, std::uint64_t budget) {
  // Positions in units, so the caller must not erase or reorder units after this call.
  std::set<std::size_t> anchors;
  if (budget == 0) return anchors;
  bool bash_met = false;
  std::vector<std::string> paths;
  std::uint64_t spent = 0;
  for (std::size_t u = units.size(); u-- > 0;) {
    const HeadroomUnit& unit = units[u];
    if (unit.kind != UnitKind::tool_exchange) continue;
    bool candidate = false;
    // typed_units makes the calling message the first of an exchange, so its tool_calls are
    // present here.
    for (const auto& call : *unit.messages.front().tool_calls) {
      if (call.function.name == "bash") {
        if (!bash_met) candidate = true;
        // Set even if the exchange turns out not to fit the budget, so an older bash exchange does
        // not take its place. Paths are claimed in the same way.
        bash_met = true;
        continue;
      }
      auto path = changed_path(call);
      if (path && paths.size() < kAnchorPathLimit && std::find(paths.begin(), paths.end(), *path) == paths.end()) {
        paths.push_back(std::move(*path));
        candidate = true;
      }
    }
    if (!candidate) continue;
    // A candidate that does not fit is passed over and the walk goes on. With a budget of 4096 and
    // candidates of 3000, 2000 and 1000 tokens, the first and third are kept, for 4000.
    if (kernel::util::saturating_add(spent, unit.tokens) <= budget) {
      spent = kernel::util::saturating_add(spent, unit.tokens);
      anchors.insert(u);
    }
    // With bash seen and all paths claimed no older exchange can become a candidate.
    if (bash_met && paths.size() == kAnchorPathLimit) break;
  }
  return anchors;
}

// Lists pending and in_progress tasks, one per line, such as "- 3 [pending]: subject". With none
// open it returns nothing, so no bare heading is sent.
std::optional<Message> task_state_message(const TaskStore& tasks) {
  std::string lines;
  for (const auto& task : tasks.tasks) {
    if (task.status != "pending" && task.status != "in_progress") continue;
    if (!lines.empty()) lines += "\n";
    lines += "- " + task.id + " [" + task.status + "]: " + task.subject;
  }
  if (lines.empty()) return std::nullopt;
  return Message::system("Durable open task state (authoritative):\n" + lines);
}

// The reserve must match exactly because the hard input limit is a constant derived from it: 40960
// - 6144 = 34816.
std::optional<error::Error> reserve_refusal(const HeadroomProfile& profile, const ContextPackRequest& request) {
  if (request.output_reserve_tokens == kHeadroomOutputReserveTokens) return std::nullopt;
  return Failure(profile)("requires output reserve " + std::to_string(kHeadroomOutputReserveTokens)).error();
}

}  // namespace

ContextPackRequest nominal_headroom_request() {
  ContextPackRequest request;
  // The reserve has to be set here, or reserve_refusal would reject the request.
  request.request_id = "legacy-build-pack";
  request.output_reserve_tokens = kHeadroomOutputReserveTokens;
  return request;
}

// Runs in a fixed order: validate and group the history, fold completed interactions, pick
// anchors, replay the recorded pressure step, drop more units if the input is still too large,
// then assemble messages and report. Positions in units become fixed after the fold, and each
// later stage depends on that.
std::expected<ContextPack, error::Error> build_headroom_pack(const HeadroomProfile& profile,
                                                             const ContextHistorySnapshot& snapshot,
                                                             const TaskStore& tasks,
                                                             const ContextPackRequest& request) {
  const Failure fail(profile);
  if (auto refusal = reserve_refusal(profile, request)) return std::unexpected(std::move(*refusal));
  if (snapshot.history_incomplete) return fail("requires complete typed history");
  const auto& history = snapshot.history;

  const std::optional<Message> task_state = profile.task_state ? task_state_message(tasks) : std::nullopt;
  std::uint64_t overhead = request.request_overhead_tokens;
  // The task message counts as overhead, so it weighs on every total below but is never a
  // candidate for dropping.
  if (task_state) overhead = kernel::util::saturating_add(overhead, estimate_message_tokens(*task_state));

  // Measures the history as it stood before folding, without the task message or the request
  // overhead.
  std::uint64_t source = 0;
  for (const auto& entry : history)
    source = kernel::util::saturating_add(source, estimate_message_tokens(entry.message));

  auto typed = typed_units(history, fail);
  if (!typed) return std::unexpected(std::move(typed.error()));
  auto resolved = resolve_interactions(snapshot, fail);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const std::vector<Interaction>& interactions = *resolved;
  // The last interaction is never folded, even when it already has a final answer.
  const Interaction* current = interactions.empty() ? nullptr : &interactions.back();

  // Turn-start fold: every completed earlier interaction becomes its user message and final answer.
  std::vector<const Interaction*> folded_interactions;
  for (const auto& interaction : interactions) {
    if (&interaction != current && interaction.final_answer) folded_interactions.push_back(&interaction);
  }
  model::ContextDecision decision;
  std::vector<HeadroomUnit> units;
  // Runs parallel to folded_interactions, so the removed ids come out grouped by interaction.
  std::vector<std::vector<std::string>> removed_by_fold(folded_interactions.size());
  for (auto& unit : *typed) {
    // Any unit that overlaps a folded span is left out of units, since the bundle built below
    // stands in for it.
    auto owner = std::find_if(folded_interactions.begin(), folded_interactions.end(),
                              [&](const Interaction* f) { return unit.first <= f->span_end && unit.last >= f->user; });
    if (owner == folded_interactions.end()) {
      units.push_back(std::move(unit));
      continue;
    }
    const Interaction& folded = **owner;
    // The user message and final answer live on in the bundle and are not reported as removed. For
    // a user at 0, an exchange at 1 to 2 and an answer at 3, just the exchange id is recorded.
    if (unit.first > folded.user && unit.first != *folded.final_answer) {
      removed_by_fold[owner - folded_interactions.begin()].push_back(unit.id);
    }
  }
  std::vector<std::string> folded_ids;
  for (const Interaction* folded : folded_interactions) {
    folded_ids.push_back(folded->record->interaction_id);
    units.push_back(make_unit("completed-bundle:" + folded->record->interaction_id, UnitKind::completed_bundle,
                              {history[folded->user].message, bundle_answer(history[*folded->final_answer].message)},
                              folded->user, *folded->final_answer));
  }
  // Bundles were appended at the end; sorting by first puts each back where its interaction began.
  std::stable_sort(units.begin(), units.end(),
                   [](const HeadroomUnit& a, const HeadroomUnit& b) { return a.first < b.first; });
  decision.folded_interaction_ids = std::move(folded_ids);
  std::vector<std::string> fold_dropped;
  for (auto& ids : removed_by_fold) {
    for (auto& id : ids) fold_dropped.push_back(std::move(id));
  }

  // Sums afresh on each call, so the total reflects units erased or flagged as dropped since the
  // last one.
  const auto input_tokens = [&](auto&& counts) {
    std::uint64_t total = overhead;
    for (const HeadroomUnit& unit : units) {
      if (!unit.dropped && counts(unit)) total = kernel::util::saturating_add(total, unit.tokens);
    }
    return total;
  };
  const auto all_units = [](const HeadroomUnit&) { return true; };
  const auto find_unit = [&](std::string_view id) {
    return std::find_if(units.begin(), units.end(), [&](const HeadroomUnit& unit) { return unit.id == id; });
  };

  bool turn_start_met = true;
  if (current != nullptr) {
    // Counts what precedes the current request and the request itself, but not the work done
    // since.
    const auto at_turn_start = [&](const HeadroomUnit& unit) { return unit.first <= current->user; };
    std::uint64_t turn_start = input_tokens(at_turn_start);
    // The oldest and newest folded interactions stay; the ones between leave oldest first.
    for (std::size_t k = 1; k + 1 < folded_interactions.size(); ++k) {
      // Tested before each removal, so nothing leaves once the target is met. With five folded
      // interactions k takes 1, 2 and 3; with two or fewer there is nothing to remove.
      if (turn_start <= profile.turn_start_target_tokens) break;
      auto bundle = find_unit("completed-bundle:" + folded_interactions[k]->record->interaction_id);
      if (bundle == units.end()) break;
      fold_dropped.push_back(bundle->id);
      // Erasing is possible here because no positions in units have been stored yet. From the
      // anchors on, units are flagged instead.
      units.erase(bundle);
      turn_start = input_tokens(at_turn_start);
    }
    turn_start_met = turn_start <= profile.turn_start_target_tokens;
  }
  // True when some unit id was removed. An interaction holding nothing but its question and answer
  // is bundled without setting this.
  decision.fold_applied = !fold_dropped.empty();
  decision.fold_dropped_unit_ids = fold_dropped;
  decision.post_turn_fold_tokens = kernel::util::saturating_u32(input_tokens(all_units));

  const std::set<std::size_t> anchors = grounded_anchors(units, profile.anchor_budget_tokens);
  std::vector<std::string> anchor_ids;
  // Walks the ordered set backwards, so the ids are listed newest first.
  for (auto u = anchors.rbegin(); u != anchors.rend(); ++u) anchor_ids.push_back(units[*u].id);
  decision.grounded_anchor_unit_ids = std::move(anchor_ids);

  // Replay the pressure step recorded for this interaction, so the prefix stays what was sent before.
  const std::optional<std::string> interaction_id =
      current != nullptr ? std::optional<std::string>(current->record->interaction_id) : std::nullopt;
  const PressureCheckpointRecord* replayed = nullptr;
  // Takes the newest matching record. The digest keeps out steps recorded under another profile,
  // and the interaction id lets a new interaction start without the drops of an earlier one.
  for (auto it = snapshot.pressure_checkpoints.rbegin(); it != snapshot.pressure_checkpoints.rend(); ++it) {
    if (it->strategy_digest == profile.strategy_digest && it->external_interaction_id == interaction_id) {
      replayed = &*it;
      break;
    }
  }
  std::vector<std::string> pressure_ids;
  if (replayed != nullptr) {
    for (const auto& id : replayed->dropped_unit_ids) {
      auto unit = find_unit(id);
      // Skipping an unknown id would send a different prefix than before, so the pack fails
      // instead.
      if (unit == units.end()) return fail("cannot replay pressure checkpoint");
      unit->dropped = true;
      // Replayed ids come first and in their recorded order, so the boundary digest below stays
      // the same unless something new is dropped.
      pressure_ids.push_back(id);
    }
  }
  std::uint64_t input = input_tokens(all_units);
  decision.pre_pressure_tokens = kernel::util::saturating_u32(input);

  // Pressure candidates: bundles, then what came before the current request, then what came after.
  std::set<std::size_t> kept_back = anchors;
  if (!units.empty()) {
    const std::size_t newest = units.size() - 1;
    kept_back.insert(newest);
    const HeadroomUnit& last = units[newest];
    // True for a closing user message that did not open the current interaction. If a plain
    // assistant message stands right before it, that is kept too, so the reply does not lose what
    // it answers.
    const bool lone_user = last.kind == UnitKind::message && last.messages.front().role == "user" &&
                           (current == nullptr || last.first != current->user);
    if (lone_user && newest > 0) {
      const HeadroomUnit& before = units[newest - 1];
      if (before.kind == UnitKind::message && before.messages.front().role == "assistant" &&
          !has_tool_calls(before.messages.front())) {
        kept_back.insert(newest - 1);
      }
    }
  }
  for (std::size_t u = 0; u < units.size(); ++u) {
    const HeadroomUnit& unit = units[u];
    // Protects the current request and the user message that opened the first interaction, whether
    // it stands alone or inside a bundle.
    const bool holds_user = unit.kind != UnitKind::tool_exchange && current != nullptr &&
                            (unit.first == current->user || unit.first == interactions.front().user);
    const bool newest_bundle = !folded_interactions.empty() &&
                               unit.id == "completed-bundle:" + folded_interactions.back()->record->interaction_id;
    if (holds_user || newest_bundle) kept_back.insert(u);
  }
  // Positions in the order they may be dropped. Units already dropped by replay are included, so
  // they still count when groups are formed below.
  std::vector<std::size_t> candidates;
  const auto add_candidates = [&](auto&& belongs) {
    for (std::size_t u = 0; u < units.size(); ++u) {
      if (!kept_back.contains(u) && belongs(units[u])) candidates.push_back(u);
    }
  };
  add_candidates([](const HeadroomUnit& unit) { return unit.kind == UnitKind::completed_bundle; });
  // Without a current interaction this takes every remaining unit that is not a bundle, and the
  // third pass is skipped.
  add_candidates([&](const HeadroomUnit& unit) {
    return unit.kind != UnitKind::completed_bundle && (current == nullptr || unit.first < current->user);
  });
  if (current != nullptr) {
    add_candidates([&](const HeadroomUnit& unit) {
      return unit.kind != UnitKind::completed_bundle && unit.first > current->user;
    });
  }

  // The trigger itself is still allowed: at 30720, an input of exactly 30720 drops nothing.
  if (input > profile.pressure_trigger_tokens) {
    std::vector<std::vector<std::size_t>> groups(1);
    std::uint64_t group_tokens = 0;
    for (std::size_t u : candidates) {
      groups.back().push_back(u);
      group_tokens = kernel::util::saturating_add(group_tokens, units[u].tokens);
      // A group closes with the unit that reaches the size. For 8192 and units of 5000, 4000 and
      // 3000 tokens, the first two form a group of 9000 and the third is left to the emergency
      // pass.
      if (group_tokens >= profile.pressure_group_tokens) {
        groups.emplace_back();
        group_tokens = 0;
      }
    }
    groups.pop_back();  // the trailing group is empty or below the group size
    for (const auto& group : groups) {
      bool dropped_any = false;
      for (std::size_t u : group) {
        if (units[u].dropped) continue;
        units[u].dropped = true;
        pressure_ids.push_back(units[u].id);
        dropped_any = true;
      }
      // A group that replay had already dropped frees nothing new, so it does not count as applied
      // pressure.
      if (!dropped_any) continue;
      decision.pressure_applied = true;
      input = input_tokens(all_units);
      // Tested after a whole group, never inside one. An input of 31000 that loses a group of 9000
      // stops at 22000, below a low target of 22528, which leaves room to grow before the next
      // step changes the prefix.
      if (input <= profile.pressure_low_target_tokens) break;
    }
  }

  // Last resort against the hard limit: drops single candidates in the same order, including those
  // of the unfinished group, and stops as soon as the input fits.
  for (std::size_t u : candidates) {
    if (input <= kHeadroomHardInputTokens) break;
    if (units[u].dropped) continue;
    units[u].dropped = true;
    pressure_ids.push_back(units[u].id);
    decision.emergency_fit = true;
    input = input_tokens(all_units);
  }
  // Everything droppable is gone by now. Passing this check also keeps the headroom subtraction
  // below from wrapping.
  if (input > kHeadroomHardInputTokens) {
    return fail("cannot fit protected input within " + std::to_string(kHeadroomHardInputTokens) + " tokens");
  }

  ContextPack pack;
  if (task_state) pack.messages.push_back(*task_state);
  // Leaves out the task message, which is not part of the history; a bundle counts as two.
  std::uint64_t kept_history_messages = 0;
  for (const HeadroomUnit& unit : units) {
    if (unit.dropped) continue;
    kept_history_messages += unit.messages.size();
    pack.messages.insert(pack.messages.end(), unit.messages.begin(), unit.messages.end());
  }
  // Serialized just for the digest, which thereby covers the task message and the kept messages in
  // the order they are sent.
  auto projection = json::to_json(pack.messages);
  if (!projection)
    return std::unexpected(error::Error::config("serialize context projection: " + projection.error().message));

  decision.request_id = request.request_id;
  decision.estimator_id = std::string(kHeadroomEstimatorId);
  decision.estimator_digest = std::string(kHeadroomEstimatorDigest);
  decision.external_interaction_id = interaction_id;
  // The number of interactions, which is the one-based place of the current one, or 0 when there
  // is none.
  decision.external_interaction_index = kernel::util::saturating_u32(interactions.size());
  decision.fold_epoch = interaction_id;
  if (!pressure_ids.empty()) decision.pressure_boundary_id = joined_digest("pressure-boundary", pressure_ids);
  // True when the full drop list, replayed ids included, differs from the one just replayed. With
  // no drops there is no boundary and nothing to record.
  decision.pressure_checkpoint_required =
      decision.pressure_boundary_id &&
      (replayed == nullptr || *decision.pressure_boundary_id != replayed->pressure_boundary_id);
  decision.pressure_dropped_unit_ids = pressure_ids;
  decision.turn_start_target_met = turn_start_met;
  // Also true when no new group was dropped, whatever the input size.
  decision.pressure_low_target_met = !decision.pressure_applied || input <= profile.pressure_low_target_tokens;
  decision.request_overhead_tokens = request.request_overhead_tokens;
  decision.output_reserve_tokens = kHeadroomOutputReserveTokens;
  decision.full_input_tokens = kernel::util::saturating_u32(input);
  decision.full_input_hard_tokens = kHeadroomHardInputTokens;
  // An input of 30000 leaves 34816 - 30000 = 4816.
  decision.full_input_headroom_tokens = kHeadroomHardInputTokens - decision.full_input_tokens;
  decision.projection_digest = util::sha256_hex(*projection);
  decision.history_complete = true;
  decision.context_history_message_count = kernel::util::saturating_u32(history.size());

  // Can be moved from because the decision took its own copy earlier.
  std::vector<std::string> dropped_ids = std::move(fold_dropped);
  dropped_ids.insert(dropped_ids.end(), pressure_ids.begin(), pressure_ids.end());
  std::sort(dropped_ids.begin(), dropped_ids.end());
  dropped_ids.erase(std::unique(dropped_ids.begin(), dropped_ids.end()), dropped_ids.end());

  // Of 20 messages, an interaction of 8 folded into its bundle leaves 14 kept and 6 dropped. The
  // comparison keeps the unsigned difference from wrapping.
  const std::uint64_t dropped_messages =
      history.size() > kept_history_messages ? history.size() - kept_history_messages : 0;
  // The estimate passed here covers the packed messages alone, so it leaves out the request
  // overhead that full_input_tokens includes.
  ContextPackReport report =
      named_strategy_report(profile.strategy_id, profile.strategy_digest, kHeadroomWindowTokens,
                            kHeadroomHardInputTokens, source, estimate_tokens(pack.messages), dropped_messages);
  report.dropped_unit_ids = std::move(dropped_ids);
  report.decision = std::move(decision);
  pack.report = std::move(report);
  return pack;
}

ports::ContextPackResult HeadroomContextManager::build_pack_unchecked(const Session& session) const {
  return pack_session(session, nominal_headroom_request());
}

// The engine context is not used; the request alone sets the overhead and the reserve.
ports::ContextPackResult HeadroomContextManager::build_pack_for_request_unchecked(
    const Session& session, const EngineContext&, const ContextPackRequest& request) const {
  return pack_session(session, request);
}

ports::ContextPackResult HeadroomContextManager::pack_session(const Session& session,
                                                              const ContextPackRequest& request) const {
  // The reserve is checked before the history is read.
  if (auto refusal = reserve_refusal(profile_, request)) return std::unexpected(std::move(*refusal));
  // Has to live until the pack is built, since the resolved interactions point into it.
  const ContextHistorySnapshot snapshot = session.snapshot_model_context_history();
  // The task list is read just for a profile that shows it; the others pass an empty store.
  const TaskStore tasks = profile_.task_state ? session.task_store() : TaskStore{};
  return build_headroom_pack(profile_, snapshot, tasks, request);
}

}  // namespace mirvak::kernel::engine
