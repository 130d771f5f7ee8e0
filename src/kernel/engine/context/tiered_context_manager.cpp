// The trimmed pack keeps what the model cannot work without (system messages, the first request,
// the newest complete tool exchange) and trims the rest by priority.
#include "kernel/engine/context/tiered_context_manager.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "kernel/engine/context/context_epoch_pack.hpp"
#include "kernel/engine/context/context_trim.hpp"
#include "kernel/engine/context/window_refusal.hpp"
#include "kernel/engine/turn/loop_support.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/model/config.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::kernel::engine {

namespace {

// Fits a session's history into a token budget. The manager's two entry points work out window and
// budget from the settings, then hand over to `build_trimmed_pack` or, for large request windows,
// to the epoch pack. The trimmed path caps tool results, checks the protocol, marks the positions
// that must stay, shrinks the newest tool results if those alone are too big, and then trims the
// rest. Protected messages are known by index, so nothing may be inserted into or removed from the
// list between marking and trimming.
ports::ContextPackResult tier_config_error(std::string text) {
  return std::unexpected(error::Error::config(std::move(text)));
}

std::vector<model::Message> pick(std::span<const model::Message> messages, std::span<const std::size_t> positions) {
  std::vector<model::Message> out;
  out.reserve(positions.size());
  for (auto i : positions) out.push_back(messages[i]);
  return out;
}

/// Cuts the protected tool results of the newest exchange to the largest cap at which the protected
/// messages fit `budget`. Fails when no cap does.
std::expected<void, error::Error> fit_protected_tool_results(std::vector<model::Message>& messages,
                                                             std::span<const std::size_t> protected_positions,
                                                             std::uint64_t budget) {
  constexpr std::string_view kCannotFit = "newest tool exchange cannot fit the provider request budget";
  std::vector<std::size_t> tools;
  // Lengths are counted in scalars, the unit `truncate_middle` cuts by, so a cap of `longest`
  // leaves each of these results whole and the search need not go higher.
  std::size_t longest = 0;
  for (auto i : protected_positions) {
    if (messages[i].role != "tool") continue;
    tools.push_back(i);
    if (messages[i].content) longest = std::max(longest, text::scalar_count(*messages[i].content));
  }
  if (tools.empty()) return std::unexpected(error::Error::config(std::string(kCannotFit)));

  // Tries a cap on copies; `messages` stays uncut until a cap has been chosen.
  auto fits_at = [&](std::size_t cap) {
    std::vector<model::Message> trial;
    trial.reserve(protected_positions.size());
    for (auto i : protected_positions) {
      trial.push_back(messages[i].role == "tool" ? truncate_middle(messages[i], static_cast<std::uint32_t>(cap))
                                                 : messages[i]);
    }
    return estimate_tokens(trial) <= budget;
  };
  std::optional<std::size_t> best;
  // The search starts at 1 because `truncate_middle` takes a cap of 0 as "do not cut".
  std::size_t lo = 1;
  std::size_t hi = std::min<std::size_t>(longest, std::numeric_limits<std::uint32_t>::max());
  // Binary search that remembers the last cap that fitted. With `longest` 8, where caps up to 5
  // fit: 4 fits, 6 does not, 5 fits, and the loop ends with 5. If all results are empty, `hi` is
  // 0, the loop never runs and the call fails.
  while (lo <= hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (fits_at(mid)) {
      best = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  if (!best) return std::unexpected(error::Error::config(std::string(kCannotFit)));
  // All protected results get the same cap; those already within it stay as they are.
  for (auto i : tools) messages[i] = truncate_middle(std::move(messages[i]), static_cast<std::uint32_t>(*best));
  return {};
}

// Ids and subjects are parallel lists joined by index, which holds because `active_task_state`
// appends to both together. Twelve dropped messages and task "3" named "Add parser" give "Context
// compacted: 12 older messages omitted. Active development tasks: 3: Add parser. Recent work
// remains authoritative."
std::string compaction_note(std::size_t dropped, const ContextTaskState& tasks) {
  std::string active;
  if (!tasks.active_task_ids.empty()) {
    std::string list;
    for (std::size_t i = 0; i < tasks.active_task_ids.size(); ++i) {
      if (i != 0) list += "; ";
      list += tasks.active_task_ids[i] + ": " + tasks.active_task_subjects[i];
    }
    active = " Active development tasks: " + list + ".";
  }
  return "Context compacted: " + std::to_string(dropped) + " older messages omitted." + active +
         " Recent work remains authoritative.";
}

}  // namespace

TieredContextSettings TieredContextSettings::from_config(const model::ContextCfg& config) {
  // The values are matched to the struct's fields by position. Several neighbours share a type, so
  // reordering the fields without reordering this list would still compile and mix up the
  // settings.
  return {config.budget_tier,    config.request_budget_tokens, config.epoch_replacement_target_tokens,
          config.recency_n,      config.tool_result_cap_chars, config.tool_result_cap_enabled,
          config.window_setting, config.reserve_setting};
}

model::Message truncate_middle(model::Message message, std::uint32_t cap) {
  if (cap == 0 || !message.content) return message;
  const std::string& content = *message.content;
  const std::size_t count = text::scalar_count(content);
  if (count <= cap) return message;
  // An odd cap gives the extra character to the tail: cap 5 on 12 characters keeps the first 2 and
  // the last 3 and reports 7 truncated. The marker comes on top of the cap, so the result is
  // longer than `cap` characters.
  const std::size_t head = cap / 2;
  const std::size_t tail = cap - head;
  const std::string_view front = text::truncate_scalars(content, head);
  // The byte length of everything before the tail is the offset where the tail begins, so the cut
  // falls between characters and not inside a multi-byte one.
  const std::string_view before_tail = text::truncate_scalars(content, count - tail);
  const std::string_view back = std::string_view(content).substr(before_tail.size());
  // `front` and `back` look into the old content; the new string is complete before the assignment
  // replaces it.
  message.content =
      std::string(front) + "\n... [truncated " + std::to_string(count - cap) + " chars] ...\n" + std::string(back);
  return message;
}

void cap_tool_results(std::vector<model::Message>& messages, const TieredContextSettings& settings) {
  if (!settings.tool_result_cap_enabled) return;
  for (auto& message : messages) {
    if (message.role == "tool") message = truncate_middle(std::move(message), settings.tool_result_cap_chars);
  }
}

std::vector<std::size_t> newest_complete_exchange(std::span<const model::Message> messages) {
  // Walks back from the end, index 0 included. If message 4 calls a and b, 5 and 6 answer them,
  // and 7 makes a call still without an answer, 7 is passed over and the result is 4, 5, 6.
  for (std::size_t k = messages.size(); k-- > 0;) {
    const auto& lead = messages[k];
    if (!lead.tool_calls || lead.tool_calls->empty()) continue;
    std::set<std::string> wanted;
    for (const auto& call : *lead.tool_calls) wanted.insert(call.id);
    std::vector<std::size_t> exchange{k};
    std::set<std::string> answered;
    // The run ends at the first message that is not a tool result, so an answer that comes later
    // does not count. A second answer to the same id is kept in the exchange, while the set counts
    // the id once.
    for (std::size_t j = k + 1; j < messages.size() && messages[j].role == "tool"; ++j) {
      const auto& id = messages[j].tool_call_id;
      if (id && wanted.contains(*id)) {
        exchange.push_back(j);
        answered.insert(*id);
      }
    }
    if (answered == wanted) return exchange;
  }
  return {};
}

ContextTaskState active_task_state(const Session& session, std::uint32_t recency_n) {
  ContextTaskState state;
  state.recency_n = recency_n;
  for (const auto& task : session.task_store().tasks) {
    if (task.status != "in_progress") continue;
    state.active_task_ids.push_back(task.id);
    state.active_task_subjects.push_back(task.subject);
  }
  return state;
}

ports::ContextPackResult build_trimmed_pack(const Session& session, const TieredContextSettings& settings,
                                            BudgetTier tier, std::uint32_t budget, bool for_request) {
  std::vector<model::Message> messages = session.snapshot_model_context_messages();
  const std::size_t source_count = messages.size();
  // Capping comes before all measuring, so `source_tokens` and the choice of what to protect
  // already see the shortened results.
  cap_tool_results(messages, settings);
  if (auto valid = validate_tool_protocol(messages); !valid) {
    return tier_config_error("context strategy custom-v1 rejected malformed tool protocol: " + valid.error());
  }
  ContextTaskState tasks = active_task_state(session, settings.recency_n);
  const std::uint64_t source_tokens = estimate_tokens(messages);

  std::vector<std::size_t> protected_positions;
  bool first_user_seen = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == "system") protected_positions.push_back(i);
    if (messages[i].role == "user" && !first_user_seen) {
      protected_positions.push_back(i);
      first_user_seen = true;
    }
  }
  const std::vector<std::size_t> exchange = newest_complete_exchange(messages);
  protected_positions.insert(protected_positions.end(), exchange.begin(), exchange.end());
  // The exchange was appended after the system and first user positions, though a system message
  // may stand later in the list. Positions 0, 1, 9 followed by 6, 7 become 0, 1, 6, 7, 9, and a
  // position found by both passes is left once.
  std::sort(protected_positions.begin(), protected_positions.end());
  protected_positions.erase(std::unique(protected_positions.begin(), protected_positions.end()),
                            protected_positions.end());

  // Only tool results can be shortened here. Without a complete exchange an oversized protected
  // set goes on unchanged, and for a request the final budget check decides.
  if (!exchange.empty() && estimate_tokens(pick(messages, protected_positions)) > budget) {
    if (auto fitted = fit_protected_tool_results(messages, protected_positions, budget); !fitted) {
      return std::unexpected(fitted.error());
    }
  }

  const TrimInput input{tier, messages, protected_positions, settings.recency_n, !tasks.active_task_ids.empty()};
  TrimResult trimmed = trim_to_budget(input, budget);
  // Dropping messages could part a call from its answer, so the protocol is checked again on what
  // was kept.
  if (auto valid = validate_tool_protocol(trimmed.kept); !valid) {
    return tier_config_error("context strategy custom-v1 produced malformed tool protocol: " + valid.error());
  }

  std::vector<model::Message> final_list;
  std::optional<ContextNote> note;
  if (trimmed.dropped > 0) {
    ContextNote made{compaction_note(trimmed.dropped, tasks), kernel::util::saturating_u32(source_count),
                     kernel::util::saturating_u32(trimmed.dropped)};
    final_list.reserve(trimmed.kept.size() + 1);
    final_list.push_back(model::Message::system(made.text));
    for (auto& m : trimmed.kept) final_list.push_back(std::move(m));
    // The note itself costs tokens. With a budget of 1000, 990 tokens kept and a note of 40, the
    // request would need 1030, so the note is taken out again and `context_note` stays empty; the
    // report still counts the dropped messages. Outside a request the note stays even over budget.
    if (for_request && estimate_tokens(final_list) > budget) {
      final_list.erase(final_list.begin());
    } else {
      note = std::move(made);
    }
  } else {
    final_list = std::move(trimmed.kept);
  }

  // Measured on the final list, so it includes the note if that stayed.
  const std::uint64_t kept_tokens = estimate_tokens(final_list);
  if (for_request && kept_tokens > budget) {
    return tier_config_error("context history requires " + std::to_string(kept_tokens) +
                             " tokens but provider request budget is " + std::to_string(budget) +
                             "; what it must keep (the first prompt, the newest exchange) needs " +
                             std::to_string(kept_tokens - budget) + " tokens more: set " +
                             setting_place_text(settings.window_setting, "context_window_tokens") +
                             (settings.window_setting.budget_tier ? " to a \"Custom(n)\" window" : "") +
                             " that much higher where the server's context allows, or start a new session");
  }

  ContextPackReport report;
  report.strategy_id = std::string(kCustomStrategyId);
  report.window_tokens = tier.tokens();
  // The trimmed pack knows a single budget, the one passed in, and all three budget fields carry
  // it.
  report.request_budget_tokens = budget;
  report.nominal_request_budget_tokens = budget;
  report.effective_request_budget_tokens = budget;
  report.recency_n = settings.recency_n;
  report.tool_result_cap_chars = settings.tool_result_cap_chars;
  report.source_tokens = kernel::util::saturating_u32(source_tokens);
  report.kept_tokens = kernel::util::saturating_u32(kept_tokens);
  report.dropped_messages = kernel::util::saturating_u32(trimmed.dropped);
  report.tool_result_cap_enabled = settings.tool_result_cap_enabled;
  report.strategy_digest_bound = false;

  ContextPack pack;
  pack.messages = std::move(final_list);
  pack.report = std::move(report);
  pack.context_note = std::move(note);
  pack.task_state = std::move(tasks);
  return pack;
}

ports::ContextPackResult TieredContextManager::build_pack_unchecked(const Session& session) const {
  const BudgetTier tier = BudgetTier::parse(settings_.budget_tier);
  // An explicit request budget wins over the tier's share; for T32k that share is 26214 of 32768
  // tokens.
  const std::uint32_t budget = settings_.request_budget_tokens != 0
                                   ? settings_.request_budget_tokens
                                   : kernel::util::saturating_u32(available_tokens(tier));
  return build_trimmed_pack(session, settings_, tier, budget, false);
}

ports::ContextPackResult TieredContextManager::build_pack_for_request_unchecked(
    const Session& session, const EngineContext& /*engine*/, const ContextPackRequest& request) const {
  BudgetTier tier = BudgetTier::parse(settings_.budget_tier);
  const bool has_request_budget = settings_.request_budget_tokens != 0;
  // The request's own window counts only when a request budget is set; otherwise the tier gives
  // the window, whatever the request says.
  const std::uint32_t window =
      has_request_budget ? request.context_window_tokens.value_or(tier.tokens()) : tier.tokens();
  // Added in 64 bits, so two large 32-bit values cannot wrap before the range check.
  const std::uint64_t reservation =
      static_cast<std::uint64_t>(request.request_overhead_tokens) + request.output_reserve_tokens;
  if (reservation > std::numeric_limits<std::uint32_t>::max()) {
    return tier_config_error("provider request reservation overflow");
  }
  // The way out names the settings this window and answer room come from, each in the file that holds it.
  if (auto refusal = window_refusal(window, request.request_overhead_tokens, request.output_reserve_tokens,
                                    settings_.window_setting, settings_.reserve_setting)) {
    return tier_config_error(std::move(*refusal));
  }
  const std::uint32_t nominal =
      has_request_budget ? settings_.request_budget_tokens : kernel::util::saturating_u32(available_tokens(tier));
  // The subtraction needs a reservation no larger than the window, or it would wrap; that is left
  // to the `window_refusal` check before it. T32k without a request budget, with 4000 overhead and
  // 6144 reserve, leaves 22624, which is below the nominal 26214 and becomes the budget.
  const std::uint32_t budget = std::min(static_cast<std::uint32_t>(window - reservation), nominal);
  // From here the tier stands for the window actually used, so the pack and its report show that
  // size and not the configured tier's.
  if (has_request_budget) tier = BudgetTier::custom(window);
  // The threshold itself counts as large: T128k, at 131072, takes the epoch path.
  if (window >= kEpochWindowThreshold) {
    return build_epoch_pack(session, settings_, tier, nominal, budget, request);
  }
  return build_trimmed_pack(session, settings_, tier, budget, true);
}

}  // namespace mirvak::kernel::engine
