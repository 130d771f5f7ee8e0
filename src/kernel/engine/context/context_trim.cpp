// Context units, trimming by retention class and the outbound tool-protocol check.
#include "kernel/engine/context/context_trim.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <string_view>

namespace mirvak::kernel::engine {
namespace {

// Groups messages into units, a calling message plus the tool results after it, so that trimming
// never separates a call from its results. The trimmer gives each position a retention class from
// 0 (stays) to 4 (goes first), then drops units class by class until the estimate fits. The
// protocol check walks a message list once and stops at the first violation. Nothing is shared
// between calls, and the input messages are only read.
bool has_calls(const model::Message& m) { return m.tool_calls && !m.tool_calls->empty(); }

std::vector<std::size_t> unit_from_caller(std::span<const model::Message> messages, std::size_t i) {
  std::vector<std::size_t> unit{i};
  for (std::size_t j = i + 1; j < messages.size() && messages[j].role == "tool"; ++j) unit.push_back(j);
  return unit;
}

std::string at(std::string_view text, std::size_t i) { return std::string(text) + std::to_string(i); }

}  // namespace

std::vector<std::size_t> context_unit_indices(std::span<const model::Message> messages, std::size_t i) {
  if (has_calls(messages[i])) return unit_from_caller(messages, i);
  if (messages[i].role == "tool") {
    // Walk back to the head of the run of results. A run with no calling message before it falls
    // through, and the result is a unit of its own.
    std::size_t k = i;
    while (k > 0 && messages[k - 1].role == "tool") --k;
    if (k > 0 && has_calls(messages[k - 1])) return unit_from_caller(messages, k - 1);
  }
  return {i};
}

TrimResult trim_to_budget(const TrimInput& input, std::uint64_t budget) {
  const auto& msgs = input.messages;
  const std::size_t n = msgs.size();
  if (n == 0) return {};

  // A lower class is kept longer. Later steps apply std::min, so they can only strengthen a
  // position's retention, never weaken it.
  std::vector<std::uint8_t> cls(n, 4);
  for (std::size_t p : input.protected_indexes) {
    if (p < n) cls[p] = 0;
  }
  for (std::size_t p = 0; p < n; ++p) {
    if (msgs[p].role == "user") {
      cls[p] = std::min<std::uint8_t>(cls[p], 1);
      break;
    }
  }
  // Counts assistant messages from the end. With fewer than recency_n of them, start stays 0 and
  // the whole history gets at least class 3.
  if (input.recency_n > 0) {
    std::size_t start = 0;
    std::size_t met = 0;
    for (std::size_t p = n; p-- > 0;) {
      if (msgs[p].role == "assistant" && ++met == input.recency_n) {
        start = p;
        break;
      }
    }
    for (std::size_t p = start; p < n; ++p) cls[p] = std::min<std::uint8_t>(cls[p], 3);
  }
  if (input.retain_task_messages) {
    std::optional<std::size_t> last;
    for (std::size_t p = 0; p < n; ++p) {
      const bool task = (msgs[p].name && msgs[p].name->starts_with("task_")) ||
                        (msgs[p].content && msgs[p].content->find("task_") != std::string::npos);
      if (task) {
        cls[p] = std::min<std::uint8_t>(cls[p], 2);
        last = p;
      }
    }
    // Everything after the last task message is raised too, so it outlasts messages that are
    // merely recent.
    if (last) {
      for (std::size_t p = *last + 1; p < n; ++p) cls[p] = std::min<std::uint8_t>(cls[p], 2);
    }
  }

  if (estimate_tokens(msgs) <= budget) return {std::vector<model::Message>(msgs.begin(), msgs.end()), 0};

  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Stability keeps equal classes oldest first: classes {1, 4, 3, 4} give the order 1, 3, 2, 0.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cls[a] > cls[b]; });

  std::vector<bool> kept(n, true);
  auto collect = [&] {
    TrimResult out;
    for (std::size_t p = 0; p < n; ++p) {
      if (kept[p]) out.kept.push_back(msgs[p]);
    }
    out.dropped = n - out.kept.size();
    return out;
  };
  for (std::size_t p : order) {
    if (cls[p] < 2) continue;
    const auto unit = context_unit_indices(msgs, p);
    // One member below class 2 holds its whole unit, even when the other members rank as
    // droppable.
    if (std::any_of(unit.begin(), unit.end(), [&](std::size_t q) { return cls[q] < 2; })) continue;
    for (std::size_t q : unit) kept[q] = false;
    auto out = collect();
    if (estimate_tokens(out.kept) <= budget) return out;
  }

  // No sequence of drops fitted, so start from nothing and keep only the units of classes 0 and 1
  // and of system messages. This result is not measured against the budget again.
  std::fill(kept.begin(), kept.end(), false);
  for (std::size_t p = 0; p < n; ++p) {
    if (cls[p] < 2 || msgs[p].role == "system") {
      for (std::size_t q : context_unit_indices(msgs, p)) kept[q] = true;
    }
  }
  return collect();
}

namespace {

// `message(i)` is the i-th of `n` messages.
template <class At>
std::expected<void, std::string> check_tool_protocol(std::size_t n, At message) {
  std::size_t i = 0;
  while (i < n) {
    const model::Message& m = message(i);
    if (m.role == "tool") return std::unexpected(at("orphan tool result at message ", i));
    if (!has_calls(m)) {
      ++i;
      continue;
    }
    if (m.role != "assistant") return std::unexpected(at("tool calls must belong to an assistant message at ", i));
    std::set<std::string_view> ids;
    for (const auto& call : *m.tool_calls) {
      if (call.id.empty() || !ids.insert(call.id).second) {
        return std::unexpected(at("duplicate or empty tool call id at message ", i));
      }
    }
    std::set<std::string_view> answered;
    std::size_t j = i + 1;
    for (; j < n && message(j).role == "tool"; ++j) {
      const auto& id = message(j).tool_call_id;
      if (!id) return std::unexpected(at("tool result without call id at message ", j));
      if (!ids.contains(*id) || !answered.insert(*id).second) {
        return std::unexpected(at("unknown or duplicate tool result at message ", j));
      }
    }
    // Each answered id is distinct and taken from ids, so equal sizes mean every call has its
    // result.
    if (answered.size() != ids.size()) return std::unexpected(at("incomplete tool exchange at message ", i));
    // Jumps past the results just matched, so a tool message met at the top of the loop has no
    // open call.
    i = j;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> validate_tool_protocol(std::span<const model::Message> messages) {
  return check_tool_protocol(messages.size(), [&](std::size_t i) -> const model::Message& { return messages[i]; });
}

std::expected<void, std::string> validate_tool_protocol(std::span<const model::Message* const> messages) {
  return check_tool_protocol(messages.size(), [&](std::size_t i) -> const model::Message& { return *messages[i]; });
}

}  // namespace mirvak::kernel::engine
