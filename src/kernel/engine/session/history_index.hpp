// What the session looks up in its context history, kept as entries are added and evicted, so that no
// step scans the whole history: entry ids, tool-call ids, the user messages, the routes tool results name
// and which tool each result came from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "kernel/engine/session/named_route.hpp"
#include "kernel/model/message.hpp"

namespace mirvak::kernel::engine {

struct ContextEntry;

/// A route a tool result of the history names, and whether a later result came from its required tool.
struct IndexedRoute {
  std::size_t position = 0;
  NamedRoute route;
  bool answered = false;
};

/// Positions are those of the history the index follows; every change to that history goes through
/// `added` and `evicting`.
class HistoryIndex {
 public:
  /// `entry` was appended to the history.
  void added(const ContextEntry& entry);
  /// Entries [first, last] of `history` are about to be erased.
  void evicting(const std::deque<ContextEntry>& history, std::size_t first, std::size_t last);

  [[nodiscard]] bool has_id(std::string_view id) const;
  /// The position of the latest entry with this id.
  [[nodiscard]] std::optional<std::size_t> position_of(const std::deque<ContextEntry>& history,
                                                       std::string_view id) const;
  /// How many entries carry a tool call with this id.
  [[nodiscard]] std::uint32_t calls_of(std::string_view call_id) const;
  /// How many tool results answer a call that no entry carries.
  [[nodiscard]] std::size_t orphan_results() const { return orphan_results_; }
  /// The position of the last user message.
  [[nodiscard]] std::optional<std::size_t> last_user() const;
  /// The routes named from position `start` on, in history order.
  [[nodiscard]] std::vector<IndexedRoute> routes_from(std::size_t start) const;

 private:
  struct IdSlot {
    std::uint64_t latest = 0;
    std::uint32_t count = 0;
  };
  [[nodiscard]] std::size_t position_of_seq(std::uint64_t seq) const;
  /// Looks texts up without copying them.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  /// Open addressing: a capped history erases an id for every one it adds, and a node map's erase walks
  /// its bucket, on a long resume a million times.
  template <class T>
  using ByText = boost::unordered_flat_map<std::string, T, TextHash, std::equal_to<>>;

  std::uint64_t next_seq_ = 0;
  /// One per history entry, ascending.
  std::deque<std::uint64_t> seqs_;
  ByText<IdSlot> ids_;
  ByText<std::uint32_t> calls_;
  /// By call id, the tool results that answer it.
  ByText<std::uint32_t> results_;
  std::size_t orphan_results_ = 0;
  /// Deques: a capped history evicts from its front, so these lose their first element at every
  /// message past the cap (a long resume does that a million times).
  std::deque<std::uint64_t> users_;
  /// Each route is read once, when its result is added.
  std::deque<std::pair<std::uint64_t, NamedRoute>> routes_;
  /// By tool name, its results.
  ByText<std::deque<std::uint64_t>> results_by_tool_;
};

}  // namespace mirvak::kernel::engine
