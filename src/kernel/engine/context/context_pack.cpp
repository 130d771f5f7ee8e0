// The fixed-window cut: whole units only, so an assistant message never loses its matched results.
#include "kernel/engine/context/context_pack.hpp"

#include <string>
#include <set>

#include "kernel/engine/turn/loop_support.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::kernel::engine {

namespace {

struct Unit {
  std::size_t first = 0;
  std::vector<std::size_t> members;
};

}  // namespace

std::string context_unit_id(std::span<const model::Message> history, std::size_t first) {
  const auto& lead = history[first];
  if (has_tool_calls(lead)) {
    std::string ids;
    for (const auto& call : *lead.tool_calls) {
      if (!ids.empty()) ids += ",";
      ids += call.id;
    }
    return "tool-exchange:" + ids;
  }
  return "message:" + std::to_string(first) + ":" + lead.role;
}

ContextPackReport named_strategy_report(std::string_view strategy_id, std::string_view strategy_digest,
                                        std::uint32_t window_tokens, std::uint32_t budget_tokens,
                                        std::uint64_t source_tokens, std::uint64_t kept_tokens,
                                        std::uint64_t dropped_messages) {
  ContextPackReport report;
  report.strategy_id = std::string(strategy_id);
  report.strategy_digest = std::string(strategy_digest);
  report.window_tokens = window_tokens;
  report.request_budget_tokens = budget_tokens;
  report.nominal_request_budget_tokens = budget_tokens;
  report.effective_request_budget_tokens = budget_tokens;
  report.source_tokens = kernel::util::saturating_u32(source_tokens);
  report.kept_tokens = kernel::util::saturating_u32(kept_tokens);
  report.dropped_messages = kernel::util::saturating_u32(dropped_messages);
  report.strategy_digest_bound = !report.strategy_digest.empty();
  return report;
}

std::expected<ContextPack, error::Error> pack_fixed_window(const FixedWindowSpec& spec,
                                                           std::vector<model::Message> history,
                                                           const TokenEstimator& estimate) {
  const std::uint64_t budget = spec.budget_tokens;
  const std::uint64_t source = estimate(history);
  std::vector<std::string> dropped_ids;
  std::vector<model::Message> kept;

  if (source <= budget) {
    kept = history;
  } else {
    std::vector<bool> locked(history.size(), false);
    bool first_user_seen = false;
    for (std::size_t i = 0; i < history.size(); ++i) {
      if (history[i].role == "system") locked[i] = true;
      if (history[i].role == "user" && !first_user_seen) {
        locked[i] = true;
        first_user_seen = true;
      }
    }
    std::vector<Unit> units;
    for (std::size_t i = 0; i < history.size();) {
      if (locked[i]) {
        ++i;
        continue;
      }
      Unit unit{i, {i}};
      std::size_t next = i + 1;
      if (has_tool_calls(history[i])) {
        std::set<std::string> ids;
        for (const auto& call : *history[i].tool_calls) ids.insert(call.id);
        while (next < history.size() && history[next].role == "tool" && history[next].tool_call_id &&
               ids.contains(*history[next].tool_call_id)) {
          unit.members.push_back(next);
          ++next;
        }
      }
      units.push_back(std::move(unit));
      i = next;
    }

    std::vector<bool> removed(history.size(), false);
    bool fits = false;
    for (std::size_t u = 0; u + 1 < units.size(); ++u) {
      dropped_ids.push_back(context_unit_id(history, units[u].first));
      for (auto member : units[u].members) removed[member] = true;
      std::vector<model::Message> remaining;
      for (std::size_t i = 0; i < history.size(); ++i) {
        if (!removed[i]) remaining.push_back(history[i]);
      }
      if (estimate(remaining) <= budget) {
        kept = std::move(remaining);
        fits = true;
        break;
      }
    }
    if (!fits) {
      return std::unexpected(
          error::Error::config("context strategy " + std::string(spec.strategy_id) +
                               " cannot fit its locked request and newest complete exchange within " +
                               std::to_string(spec.budget_tokens) + " tokens"));
    }
  }

  const std::uint64_t dropped = history.size() > kept.size() ? history.size() - kept.size() : 0;
  ContextPackReport report = named_strategy_report(spec.strategy_id, spec.strategy_digest, spec.window_tokens,
                                                   spec.budget_tokens, source, estimate(kept), dropped);
  report.dropped_unit_ids = std::move(dropped_ids);

  ContextPack pack;
  pack.messages = std::move(kept);
  pack.report = std::move(report);
  return pack;
}

}  // namespace mirvak::kernel::engine
