// The fixed-window cut: whole units only, so an assistant message never loses its matched results.
#include "kernel/engine/context/context_pack.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/engine/context/token_estimate.hpp"
#include "kernel/engine/session/model_view_facts.hpp"
#include "kernel/engine/turn/loop_support.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::kernel::engine {

// Built in one allocation: a long session's request names thousands of these.
std::string context_unit_id(const model::Message& lead, std::size_t first) {
  if (has_tool_calls(lead)) {
    constexpr std::string_view kPrefix = "tool-exchange:";
    std::size_t size = kPrefix.size();
    for (const auto& call : *lead.tool_calls) size += call.id.size() + 1;
    std::string id;
    id.reserve(size);
    id += kPrefix;
    for (const auto& call : *lead.tool_calls) {
      if (id.size() > kPrefix.size()) id += ',';
      id += call.id;
    }
    return id;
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

namespace {

// The model view in place, each message read whole.
class ReadView {
 public:
  explicit ReadView(std::span<const ModelViewMessage> history) : history_(history) {}
  [[nodiscard]] std::size_t size() const { return history_.size(); }
  [[nodiscard]] std::uint64_t tokens(std::size_t i) const {
    return estimate_message_tokens(*history_[i].message, history_[i].reasoning_bytes());
  }
  // Roles are compared as views: a string's compare with a C string measures the literal every time.
  [[nodiscard]] bool system(std::size_t i) const { return std::string_view(history_[i].message->role) == "system"; }
  [[nodiscard]] bool user(std::size_t i) const { return std::string_view(history_[i].message->role) == "user"; }
  // The end of the unit message `i` leads: its matched results follow a message with tool calls.
  [[nodiscard]] std::size_t unit_end(std::size_t i) {
    const std::size_t n = history_.size();
    const model::Message& lead = *history_[i].message;
    std::size_t next = i + 1;
    if (!has_tool_calls(lead)) return next;
    ids_.clear();
    for (const auto& call : *lead.tool_calls) ids_.push_back(call.id);
    std::sort(ids_.begin(), ids_.end());
    while (next < n) {
      const model::Message& result = *history_[next].message;
      if (std::string_view(result.role) != "tool" || !result.tool_call_id ||
          !std::binary_search(ids_.begin(), ids_.end(), std::string_view(*result.tool_call_id))) {
        break;
      }
      ++next;
    }
    return next;
  }
  [[nodiscard]] bool abandoned(std::size_t i) const { return history_[i].abandoned_turn; }
  [[nodiscard]] std::string unit_id(std::size_t first) const { return context_unit_id(*history_[first].message, first); }
  [[nodiscard]] const model::Message& stored(std::size_t i) const { return *history_[i].message; }
  [[nodiscard]] model::Message copy(std::size_t i) const { return history_[i].copy(); }

 private:
  std::span<const ModelViewMessage> history_;
  std::vector<std::string_view> ids_;
};

// The model view through the facts kept of each message: no message is read but those kept and those
// whose unit goes.
class FactsView {
 public:
  explicit FactsView(const KeptModelView& view) : view_(view) {}
  [[nodiscard]] std::size_t size() const { return view_.size(); }
  [[nodiscard]] std::uint64_t tokens(std::size_t i) const { return view_.tokens(i); }
  [[nodiscard]] bool system(std::size_t i) const { return view_.facts(i).system; }
  [[nodiscard]] bool user(std::size_t i) const { return view_.facts(i).user; }
  // Only assistant messages carry calls here (the session says so), and they are never locked: a run of
  // results answering its lead, as appended, is its unit.
  [[nodiscard]] std::size_t unit_end(std::size_t i) const {
    const std::size_t n = view_.size();
    std::size_t next = i + 1;
    if (!view_.facts(i).carries_calls) return next;
    while (next < n && view_.facts(next).answers_lead) ++next;
    return next;
  }
  [[nodiscard]] bool abandoned(std::size_t /*i*/) const { return false; }
  [[nodiscard]] std::string unit_id(std::size_t first) const {
    const std::string& kept = view_.exchange_id(first);
    return kept.empty() ? context_unit_id(stored(first), first) : kept;
  }
  [[nodiscard]] const model::Message& stored(std::size_t i) const { return *view_.message(i).message; }
  [[nodiscard]] model::Message copy(std::size_t i) const { return view_.message(i).copy(); }

 private:
  const KeptModelView& view_;
};

template <class View>
std::expected<ContextPack, error::Error> cut_fixed_window(const FixedWindowSpec& spec, View& history) {
  const std::uint64_t budget = spec.budget_tokens;
  const std::size_t n = history.size();
  std::vector<std::uint64_t> tokens(n);
  std::uint64_t source = 0;
  for (std::size_t i = 0; i < n; ++i) {
    tokens[i] = history.tokens(i);
    source += tokens[i];
  }
  std::vector<std::string> dropped_ids;
  // Units are runs of positions; `dropped_unit` marks the ones left out.
  std::vector<std::pair<std::size_t, std::size_t>> units;
  std::vector<bool> dropped_unit;
  std::size_t unanswered_from = 0;
  std::uint64_t kept_tokens = source;

  if (source > budget) {
    std::vector<bool> locked(n, false);
    std::optional<std::size_t> first_user;
    for (std::size_t i = 0; i < n; ++i) {
      if (history.system(i)) locked[i] = true;
      if (history.user(i) && !first_user) {
        locked[i] = true;
        first_user = i;
      }
    }
    std::vector<std::uint64_t> unit_tokens;
    for (std::size_t i = 0; i < n;) {
      if (locked[i]) {
        ++i;
        continue;
      }
      const std::size_t next = history.unit_end(i);
      std::uint64_t unit_total = 0;
      for (std::size_t k = i; k < next; ++k) unit_total += tokens[k];
      units.emplace_back(i, next);
      unit_tokens.push_back(unit_total);
      i = next;
    }
    // How many units of `order` go before the rest fits; none when dropping them all does not fit.
    const auto cut = [&](const std::vector<std::size_t>& order) -> std::optional<std::size_t> {
      std::uint64_t left = source;
      for (std::size_t k = 0; k < order.size(); ++k) {
        left -= unit_tokens[order[k]];
        if (left <= budget) return k + 1;
      }
      return std::nullopt;
    };

    // The newest unit is the exchange the request goes on with, unless a locked request comes after
    // every unit: the first prompt, when all units are what is left of abandoned turns (the model view
    // hides their prompts), or a goal's continuation, which starts a turn of its own. Keeping the newest
    // then would refuse every later request of the session.
    const bool request_after_units = !units.empty() && units.back().second < n;
    const std::size_t droppable = units.empty() ? 0 : units.size() - (request_after_units ? 0 : 1);
    // Before such a request, the tool exchanges no answer followed are what a turn left when it ended
    // without one (its outputs did not fit, say): they go as an abandoned turn's do.
    unanswered_from = units.size();
    while (request_after_units && unanswered_from > 0 &&
           has_tool_calls(history.stored(units[unanswered_from - 1].first))) {
      --unanswered_from;
    }
    std::vector<std::size_t> order(droppable);
    for (std::size_t u = 0; u < droppable; ++u) order[u] = u;
    auto taken = cut(order);

    // An abandoned turn's outputs (a turn whose outputs overflowed the context, say) would go only with
    // every exchange before them: they go first instead, then the oldest of the rest, so what was answered
    // before them stays while it fits.
    const auto abandoned = [&](std::size_t u) { return history.abandoned(units[u].first) || u >= unanswered_from; };
    bool reaches_abandoned = !taken;
    for (std::size_t k = 0; taken && k < *taken; ++k) reaches_abandoned = reaches_abandoned || abandoned(order[k]);
    std::vector<std::size_t> abandoned_first;
    for (std::size_t u = 0; reaches_abandoned && u < units.size(); ++u) {
      if (abandoned(u)) abandoned_first.push_back(u);
    }
    if (!abandoned_first.empty()) {
      for (std::size_t u = 0; u < droppable; ++u) {
        if (!abandoned(u)) abandoned_first.push_back(u);
      }
      order = std::move(abandoned_first);
      taken = cut(order);
    }
    if (!taken) {
      return std::unexpected(
          error::Error::config("context strategy " + std::string(spec.strategy_id) +
                               " cannot fit its locked request and newest complete exchange within " +
                               std::to_string(spec.budget_tokens) + " tokens"));
    }
    dropped_unit.assign(units.size(), false);
    dropped_ids.reserve(*taken);
    for (std::size_t k = 0; k < *taken; ++k) {
      const std::size_t first = units[order[k]].first;
      dropped_unit[order[k]] = true;
      dropped_ids.push_back(history.unit_id(first));
      kept_tokens -= unit_tokens[order[k]];
    }
  }

  std::vector<model::Message> kept;
  std::uint64_t abandoned_left_out = 0;
  std::size_t unit = 0;
  for (std::size_t i = 0; i < n; ++i) {
    while (unit < units.size() && units[unit].second <= i) ++unit;
    if (unit < units.size() && units[unit].first <= i && dropped_unit[unit]) {
      if (history.abandoned(i) || unit >= unanswered_from) ++abandoned_left_out;
      continue;
    }
    kept.push_back(history.copy(i));
  }

  const std::uint64_t dropped = n - kept.size();
  ContextPackReport report = named_strategy_report(spec.strategy_id, spec.strategy_digest, spec.window_tokens,
                                                   spec.budget_tokens, source, kept_tokens, dropped);
  report.dropped_unit_ids = std::move(dropped_ids);

  ContextPack pack;
  pack.messages = std::move(kept);
  pack.report = std::move(report);
  pack.abandoned_turns_left_out = kernel::util::saturating_u32(abandoned_left_out);
  return pack;
}


}  // namespace

std::expected<ContextPack, error::Error> pack_fixed_window(const FixedWindowSpec& spec,
                                                           std::span<const ModelViewMessage> history) {
  ReadView view(history);
  return cut_fixed_window(spec, view);
}

std::expected<ContextPack, error::Error> pack_fixed_window(const FixedWindowSpec& spec, const KeptModelView& history) {
  FactsView view(history);
  return cut_fixed_window(spec, view);
}

std::expected<ContextPack, error::Error> pack_fixed_window(const FixedWindowSpec& spec,
                                                           const std::vector<model::Message>& history) {
  std::vector<ModelViewMessage> view;
  view.reserve(history.size());
  for (const auto& message : history) view.push_back(ModelViewMessage{&message});
  return pack_fixed_window(spec, view);
}

}  // namespace mirvak::kernel::engine
