// How workflow exchanges enter a session's conversation: each message is appended to the session's
// write-ahead journal first and published on its message hub only after that succeeded.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/error/error.hpp"
#include "kernel/model/message.hpp"

namespace mirvak::kernel::engine {
class MessageHub;
}  // namespace mirvak::kernel::engine
namespace mirvak::kernel::ports {
class Wal;
}  // namespace mirvak::kernel::ports

namespace mirvak::app::workflow_run {

/// Thread safety: as safe as the journal and hub it holds (both are shared between tasks).
class WorkflowHistory {
 public:
  WorkflowHistory(std::shared_ptr<kernel::ports::Wal> wal, std::shared_ptr<kernel::engine::MessageHub> hub);

  /// The entry takes `txn` as its transaction id when given, else a fresh one. Failures: "workflow
  /// history transaction id: {}", "workflow history WAL: {}"; nothing is published after a failed
  /// append.
  [[nodiscard]] std::expected<void, Error> publish(kernel::model::Message message,
                                                   const std::optional<std::string>& txn = std::nullopt) const;

  /// The same history, whose `publish` first waits (on the calling thread) while `turn_running` says a
  /// turn of the session runs: an entry written between a turn's tool calls and their results would
  /// leave the conversation unsendable.
  [[nodiscard]] WorkflowHistory between_turns(std::function<bool()> turn_running) const;

 private:
  std::shared_ptr<kernel::ports::Wal> wal_;
  std::shared_ptr<kernel::engine::MessageHub> hub_;
  std::function<bool()> turn_running_;
};

/// Publishes `text` as an assistant message unless the session's journal in `session_folder` already
/// holds an assistant message with exactly this text. Failure: "load Workflow guidance history: {}",
/// or the publication's failure.
[[nodiscard]] std::expected<void, Error> publish_workflow_guidance_once(const WorkflowHistory& history,
                                                                        const std::filesystem::path& session_folder,
                                                                        std::string_view text);

}  // namespace mirvak::app::workflow_run
