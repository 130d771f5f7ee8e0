// FsTaskStore: the session's task list in "tasks.json", read once and replaced as a private file.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "kernel/model/task.hpp"
#include "kernel/ports/port_errors.hpp"
#include "kernel/ports/task_store.hpp"

namespace mirvak::adapters {

/// Thread safety: shared by the session's tools. `load` holds the mutex across the first read, so
/// concurrent first loads read the file once; `save` takes it only to replace the copy. File work
/// runs inline on the polling thread.
class FsTaskStore final : public kernel::ports::TaskStoreBackend {
 public:
  /// Creates the folder and its parents ("mkdir {}: {}"); the file is not touched.
  [[nodiscard]] static std::expected<std::unique_ptr<FsTaskStore>, kernel::ports::TaskStoreError> open(
      const std::filesystem::path& folder);

  /// The list: the copy in memory once there is one, else the file, else the empty list.
  [[nodiscard]] boost::asio::awaitable<std::expected<kernel::model::TaskStoreSchema, kernel::ports::TaskStoreError>>
  load() override;
  /// Replaces the file with the list (pretty, private, through a temporary sibling and a rename);
  /// a file that already holds exactly these bytes is left as it is.
  [[nodiscard]] boost::asio::awaitable<std::expected<void, kernel::ports::TaskStoreError>> save(
      kernel::model::TaskStoreSchema list) override;

  /// `load` and `save` for a caller outside a coroutine; the same file work.
  [[nodiscard]] std::expected<kernel::model::TaskStoreSchema, kernel::ports::TaskStoreError> load_now();
  [[nodiscard]] std::expected<void, kernel::ports::TaskStoreError> save_now(kernel::model::TaskStoreSchema list);

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit FsTaskStore(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  std::mutex mutex_;
  std::optional<kernel::model::TaskStoreSchema> copy_;
};

/// The task-list text as the store writes it: the pretty two-space layout, no final line end.
[[nodiscard]] std::expected<std::string, kernel::ports::TaskStoreError> task_list_text(
    const kernel::model::TaskStoreSchema& list);

}  // namespace mirvak::adapters
