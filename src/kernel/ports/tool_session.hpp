// What a tool may read and change of the session it runs in: the task list, the goal, the bound
// tool inventory and the journal head. The engine's session implements it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernel/error/error.hpp"
#include "kernel/model/interaction.hpp"
#include "kernel/model/interaction_projection.hpp"
#include "kernel/model/task.hpp"
#include "kernel/model/tool_registry.hpp"

namespace mirvak::kernel::ports {

/// Thread safety: every operation may be called from any task; each takes only its own lock.
class ToolSession {
 public:
  virtual ~ToolSession() = default;

  [[nodiscard]] virtual model::TaskStoreSchema task_store() const = 0;
  /// Runs `f(TaskStoreSchema&)` under the task-store lock (the task tools change the list this way).
  template <class F>
  decltype(auto) with_task_store(F&& f) const;

  [[nodiscard]] virtual std::optional<model::SessionGoal> goal_snapshot() const = 0;
  [[nodiscard]] virtual model::InteractionProjection interaction_snapshot() const = 0;
  /// Checks the fact against a copy of the projection, then writes it through the attached writer.
  [[nodiscard]] virtual std::expected<void, error::Error> commit_interaction_fact(
      const model::InteractionFact& fact) const = 0;

  [[nodiscard]] virtual std::optional<std::string> latest_journal_event_id() const = 0;
  /// Sorted and duplicate-free; empty before binding.
  [[nodiscard]] virtual std::vector<std::string> effective_tool_inventory() const = 0;
  [[nodiscard]] virtual std::optional<model::ToolRegistry> effective_tool_registry() const = 0;

 protected:
  ToolSession() = default;
  ToolSession(const ToolSession&) = default;
  ToolSession(ToolSession&&) = default;
  ToolSession& operator=(const ToolSession&) = default;
  ToolSession& operator=(ToolSession&&) = default;

  /// Calls `fn(store, arg)` with the task-store lock held.
  virtual void lock_task_store_and_run(void (*fn)(model::TaskStoreSchema&, void*), void* arg) const = 0;
};

template <class F>
decltype(auto) ToolSession::with_task_store(F&& f) const {
  using R = std::remove_cvref_t<decltype(f(std::declval<model::TaskStoreSchema&>()))>;
  if constexpr (std::is_void_v<R>) {
    auto call = [&](model::TaskStoreSchema& store) { f(store); };
    lock_task_store_and_run(
        [](model::TaskStoreSchema& store, void* arg) { (*static_cast<decltype(call)*>(arg))(store); }, &call);
  } else {
    std::optional<R> result;
    auto call = [&](model::TaskStoreSchema& store) { result.emplace(f(store)); };
    lock_task_store_and_run(
        [](model::TaskStoreSchema& store, void* arg) { (*static_cast<decltype(call)*>(arg))(store); }, &call);
    return R(std::move(*result));
  }
}

}  // namespace mirvak::kernel::ports
