// Appending workflow exchanges to a session's conversation.
#include "app/workflow_run/workflow_history.hpp"

#include <chrono>
#include <system_error>
#include <thread>
#include <variant>

#include "adapters/fs_wal.hpp"
#include "kernel/engine/events/hub.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/ports/wal.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::app::workflow_run {

// Writes messages into a session's journal and then to its message hub. publish is the single path
// for both; between_turns yields a variant of the history that holds publish back during a turn,
// and publish_workflow_guidance_once searches the journal before it calls publish.
WorkflowHistory::WorkflowHistory(std::shared_ptr<kernel::ports::Wal> wal,
                                 std::shared_ptr<kernel::engine::MessageHub> hub)
    : wal_(std::move(wal)), hub_(std::move(hub)) {}

std::expected<void, Error> WorkflowHistory::publish(kernel::model::Message message,
                                                    const std::optional<std::string>& txn) const {
  // Without a callback there is no wait. With one, the calling thread sleeps in 20 ms steps until
  // the turn ends, so this must not run on a thread the turn itself needs to finish.
  if (turn_running_) {
    using namespace std::chrono_literals;
    while (turn_running_()) std::this_thread::sleep_for(20ms);
  }
  // Random, never derived from the clock: entries published within one tick must not share an id.
  kernel::model::JournalEntryFull entry{txn.value_or(kernel::util::random_uuid_v4()), std::nullopt, std::move(message)};
  // The append comes first so that hub subscribers do not see an entry the journal failed to take.
  if (auto appended = wal_->append(entry); !appended) {
    return fail_with(ErrorCode::Io, "workflow history WAL: " + appended.error().message);
  }
  hub_->publish(entry);
  return {};
}

WorkflowHistory WorkflowHistory::between_turns(std::function<bool()> turn_running) const {
  // The copy shares the journal and hub with the original, whose own publish keeps its behaviour.
  WorkflowHistory waiting = *this;
  waiting.turn_running_ = std::move(turn_running);
  return waiting;
}

std::expected<void, Error> publish_workflow_guidance_once(const WorkflowHistory& history,
                                                          const std::filesystem::path& session_folder,
                                                          std::string_view text) {
  std::error_code ec;
  // With no journal file there is nothing to compare against, and the text is published directly.
  if (std::filesystem::exists(session_folder / "journal.jsonl", ec)) {
    auto entries = adapters::FsWal::load_entries(session_folder);
    if (!entries) return fail_with(ErrorCode::Io, "load Workflow guidance history: " + entries.error().message);
    for (const auto& entry : *entries) {
      // get_if yields null for entries whose payload is not a message; those are skipped.
      const auto* message = std::get_if<kernel::model::Message>(&entry.payload);
      if (message != nullptr && message->role == "assistant" && message->content == text) return {};
    }
  }
  return history.publish(kernel::model::Message::assistant(std::string(text), {}));
}

}  // namespace mirvak::app::workflow_run
