// The history's look-ups, kept entry by entry.
#include "kernel/engine/session/history_index.hpp"

#include <algorithm>

#include "kernel/engine/session/session_state.hpp"

namespace mirvak::kernel::engine {

namespace {

// Keeps look-ups over a context history in step with it, so that queries need not read its
// entries. Each appended entry gets a number that only grows; the lists hold these numbers in
// ascending order, and a binary search over the live ones turns a number into its present
// position, so an eviction renumbers nothing. Appends and evictions move the same counters in
// opposite directions, so each must be reported once, an eviction while the history still holds
// its entries.
void erase_seq(std::deque<std::uint64_t>& seqs, std::uint64_t seq) {
  const auto it = std::lower_bound(seqs.begin(), seqs.end(), seq);
  if (it != seqs.end() && *it == seq) seqs.erase(it);
}

}  // namespace

void HistoryIndex::added(const ContextEntry& entry) {
  const std::uint64_t seq = next_seq_++;
  seqs_.push_back(seq);
  auto& slot = ids_.try_emplace(entry.id).first->second;
  slot.latest = seq;
  ++slot.count;
  if (entry.message.tool_calls) {
    for (const auto& call : *entry.message.tool_calls) {
      if (++calls_.try_emplace(call.id).first->second == 1) {
        // Results may come before their call. If two are already held under this id, both were
        // counted as orphans, and the first call takes 2 off; a further call with the same id
        // changes nothing here.
        if (auto it = results_.find(call.id); it != results_.end()) orphan_results_ -= it->second;
      }
    }
  }
  if (entry.message.role == "tool" && entry.message.tool_call_id) {
    ++results_.try_emplace(*entry.message.tool_call_id).first->second;
    if (!calls_.contains(*entry.message.tool_call_id)) ++orphan_results_;
  }
  if (entry.message.role == "user") users_.push_back(seq);
  if (entry.message.role == "tool" && entry.message.name) {
    results_by_tool_.try_emplace(*entry.message.name).first->second.push_back(seq);
    if (auto route = named_route(entry.message)) routes_.emplace_back(seq, std::move(*route));
  }
}

void HistoryIndex::evicting(const std::deque<ContextEntry>& history, std::size_t first, std::size_t last) {
  for (std::size_t p = first; p <= last; ++p) {
    const ContextEntry& entry = history[p];
    const std::uint64_t seq = seqs_[p];
    if (auto it = ids_.find(entry.id); it != ids_.end() && --it->second.count == 0) {
      ids_.erase(it);
    } else if (it != ids_.end() && it->second.latest == seq) {
      // An earlier entry under the same id is the latest now.
      for (std::size_t q = first; q-- > 0;) {
        // Looking before `first` is enough: a surviving entry after `last` would have a higher
        // number and be the latest already.
        if (history[q].id == entry.id) {
          it->second.latest = seqs_[q];
          break;
        }
      }
    }
    if (entry.message.tool_calls) {
      for (const auto& call : *entry.message.tool_calls) {
        if (auto it = calls_.find(call.id); it != calls_.end() && --it->second == 0) {
          calls_.erase(it);
          // With the last call gone, the results still held under its id become orphans; one
          // evicted later in this loop takes itself off again.
          if (auto answered = results_.find(call.id); answered != results_.end()) orphan_results_ += answered->second;
        }
      }
    }
    if (entry.message.role == "tool" && entry.message.tool_call_id) {
      if (!calls_.contains(*entry.message.tool_call_id)) --orphan_results_;
      if (auto it = results_.find(*entry.message.tool_call_id); it != results_.end() && --it->second == 0) {
        results_.erase(it);
      }
    }
    // Needs no role check, as a number missing from the list is left alone.
    erase_seq(users_, seq);
    if (entry.message.role == "tool" && entry.message.name) {
      if (auto it = results_by_tool_.find(*entry.message.name); it != results_by_tool_.end()) {
        erase_seq(it->second, seq);
        // An empty list must not stay: routes_from reads the last element of any list it finds.
        if (it->second.empty()) results_by_tool_.erase(it);
      }
      const auto route = std::lower_bound(routes_.begin(), routes_.end(), seq,
                                          [](const auto& named, std::uint64_t s) { return named.first < s; });
      if (route != routes_.end() && route->first == seq) routes_.erase(route);
    }
  }
  // Done last, because the loop reads seqs_ by the positions from before the eviction.
  seqs_.erase(seqs_.begin() + static_cast<std::ptrdiff_t>(first),
              seqs_.begin() + static_cast<std::ptrdiff_t>(last) + 1);
}

bool HistoryIndex::has_id(std::string_view id) const { return ids_.contains(id); }

std::optional<std::size_t> HistoryIndex::position_of(const std::deque<ContextEntry>& history,
                                                     std::string_view id) const {
  const auto it = ids_.find(id);
  if (it == ids_.end()) return std::nullopt;
  const std::size_t at = position_of_seq(it->second.latest);
  if (at >= history.size()) return std::nullopt;
  return at;
}

std::uint32_t HistoryIndex::calls_of(std::string_view call_id) const {
  const auto it = calls_.find(call_id);
  return it == calls_.end() ? 0 : it->second;
}

std::optional<std::size_t> HistoryIndex::last_user() const {
  if (users_.empty()) return std::nullopt;
  return position_of_seq(users_.back());
}

std::vector<IndexedRoute> HistoryIndex::routes_from(std::size_t start) const {
  std::vector<IndexedRoute> out;
  if (start >= seqs_.size()) return out;
  const auto from = std::lower_bound(routes_.begin(), routes_.end(), seqs_[start],
                                     [](const auto& named, std::uint64_t s) { return named.first < s; });
  for (auto it = from; it != routes_.end(); ++it) {
    const auto results = results_by_tool_.find(it->second.required_tool);
    // Comparing the newest result is enough: a route named at 7 with results at 4 and 9 is
    // answered. The strict test keeps a result from answering the route it names itself.
    const bool answered = results != results_by_tool_.end() && results->second.back() > it->first;
    out.push_back({position_of_seq(it->first), it->second, answered});
  }
  return out;
}

// With live numbers 3, 5 and 9, 5 gives position 1. A number no longer held would give the place
// of the next higher one, or the size if there is none.
std::size_t HistoryIndex::position_of_seq(std::uint64_t seq) const {
  return static_cast<std::size_t>(std::lower_bound(seqs_.begin(), seqs_.end(), seq) - seqs_.begin());
}

}  // namespace mirvak::kernel::engine
