// The task list store port.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "kernel/model/task.hpp"
#include "kernel/ports/port_errors.hpp"

namespace mirvak::kernel::ports {

/// Thread safety: shared between tasks.
class TaskStoreBackend {
 public:
  virtual ~TaskStoreBackend() = default;
  /// The session's task list; an empty one when nothing was saved.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<model::TaskStoreSchema, TaskStoreError>> load() = 0;
  /// Replaces the saved document whole.
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<void, TaskStoreError>> save(
      model::TaskStoreSchema tasks) = 0;
};

}  // namespace mirvak::kernel::ports
