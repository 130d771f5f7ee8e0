// The last few results of a pure function of a system prompt and a list of tool definitions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/model/message.hpp"

namespace mirvak::kernel::engine {

/// Whether two values are written the same: the same types all the way down (the library's own
/// equality takes 1 and 1.0 for one value, though they are written apart) and the same bits of every
/// floating-point number.
[[nodiscard]] bool written_alike(const nlohmann::json& a, const nlohmann::json& b);

/// Every request of a session serialises and hashes the same prompt and definitions again; comparing
/// them with the remembered pair is a small part of that. A hit needs texts and schemas that are
/// written alike, so the value is the one the function would give.
///
/// Thread safety: every member may be called from any thread.
template <class Value>
class ToolEnvironmentMemo {
 public:
  static constexpr std::size_t kEntries = 4;  // a session and the sub-agents beside it

  [[nodiscard]] std::optional<Value> find(std::string_view prompt, std::span<const model::ToolDef> defs) const {
    std::lock_guard lock(mu_);
    for (const Entry& entry : entries_) {
      if (entry.prompt == prompt && std::ranges::equal(entry.defs, defs, same_definition)) return entry.value;
    }
    return std::nullopt;
  }

  void remember(std::string_view prompt, std::span<const model::ToolDef> defs, Value value) {
    Entry entry{std::string(prompt), std::vector<model::ToolDef>(defs.begin(), defs.end()), std::move(value)};
    std::lock_guard lock(mu_);
    entries_.push_front(std::move(entry));
    if (entries_.size() > kEntries) entries_.pop_back();
  }

 private:
  static bool same_definition(const model::ToolDef& a, const model::ToolDef& b) {
    return a.type == b.type && a.function.name == b.function.name && a.function.description == b.function.description &&
           written_alike(a.function.parameters, b.function.parameters);
  }
  struct Entry {
    std::string prompt;
    std::vector<model::ToolDef> defs;
    Value value;
  };
  mutable std::mutex mu_;
  std::deque<Entry> entries_;  // the latest first
};

}  // namespace mirvak::kernel::engine
