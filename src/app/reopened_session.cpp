// Rebuilding, checking and repairing a stored session before it goes on.
#include "app/reopened_session.hpp"

#include <chrono>
#include <memory>

#include "adapters/fs_task_store.hpp"
#include "adapters/fs_wal.hpp"
#include "kernel/engine/context_trim.hpp"
#include "kernel/engine/interrupted_calls.hpp"
#include "kernel/engine/subscriber.hpp"
#include "kernel/ports/clock.hpp"
#include "kernel/ports/wal.hpp"
#include "kernel/tools/task_replay.hpp"

namespace mirvak::app {

namespace engine = kernel::engine;

// The journal decides whether there is a session to reopen: its load error is the one error
// returned, while trouble with the task list travels inside the result as a refusal. Repairs and
// the settled list are collected here and stored later by commit_reopened_session.
std::expected<ReopenedSession, kernel::ports::WalError> read_stored_session(const std::filesystem::path& folder,
                                                                            const std::string& session_id,
                                                                            const std::filesystem::path& workspace) {
  auto entries = adapters::FsWal::load_entries(folder);
  if (!entries) return std::unexpected(std::move(entries.error()));

  // The journal is the record of what the task tools did; the file may miss the last change.
  std::optional<kernel::model::TaskStoreSchema> stored;
  std::optional<std::string> refusal;
  if (auto store = adapters::FsTaskStore::open(folder); !store) {
    refusal = "task list: " + store.error().to_string();
  } else if (auto loaded = (*store)->load_now()) {
    stored = std::move(*loaded);
  } else if (loaded.error().kind != kernel::ports::TaskStoreError::Kind::Parse) {
    // A file that does not parse is replaced by the journal's list; one the store refuses is not.
    refusal = "task list: " + loaded.error().to_string();
  }
  // The replay starts from an empty list for this session id, so there is a journal list to settle
  // with even when `stored` is empty.
  auto tasks = kernel::tools::settle_task_list(
      stored, kernel::tools::replay_task_calls(kernel::model::TaskStoreSchema::empty(session_id), *entries));
  // Having no stored list counts as stale too, also after a refusal. commit_reopened_session does
  // not look at the refusal, so continue_blocker has to be asked before it.
  const bool stale = !stored || *stored != tasks;

  auto session = std::make_shared<engine::Session>(engine::Session::new_with_max(
      session_id, workspace, tasks, /*resumed=*/true, engine::kResumedSessionMaxMessages));
  engine::SessionSubscriber subscriber(session);
  subscriber.replay(*entries);

  std::vector<kernel::model::JournalEntryFull> repairs;
  const auto now = kernel::ports::epoch_secs(std::chrono::system_clock::now());
  // Each repair passes through the same subscriber as the replayed entries, so the session in
  // memory already reflects the records that the commit will append.
  for (const auto& call : engine::calls_interrupted_before_start(*session)) {
    repairs.push_back(engine::not_started_record(call, now));
    subscriber.on_entry(repairs.back());
  }
  // The entry count leaves the repairs out: 40 journal entries and 2 repairs give 40.
  return ReopenedSession{*session, entries->size(), std::move(repairs), std::move(tasks), stale, std::move(refusal)};
}

// An empty result means that the session may go on. Unresolved tool executions are looked at first
// and end the check with a reason either way; the task list refusal comes last, so it shows when
// the history itself raises no objection.
std::optional<std::string> continue_blocker(const ReopenedSession& reopened) {
  const auto& session = reopened.session;
  if (session.has_unresolved_tool_executions()) {
    if (auto gate = session.validate_context_projection()) return gate;
    return "tool outcome unknown";
  }
  if (auto valid = engine::validate_tool_protocol(session.snapshot_model_context_messages()); !valid) {
    return "malformed tool protocol in its history: " + valid.error();
  }
  return reopened.task_list_refusal;
}

// The journal is written before the task list. A failed append stops at once, with earlier repairs
// already in the journal and the list file untouched; a failed save leaves a journal from which
// read_stored_session can settle the list again.
std::expected<void, std::string> commit_reopened_session(const ReopenedSession& reopened, kernel::ports::Wal& wal,
                                                         const std::filesystem::path& folder) {
  for (const auto& entry : reopened.repairs) {
    if (auto appended = wal.append(entry); !appended) return std::unexpected("wal append: " + appended.error().to_string());
  }
  if (!reopened.tasks_stale) return {};
  auto store = adapters::FsTaskStore::open(folder);
  if (!store) return std::unexpected("task persist: " + store.error().to_string());
  if (auto saved = (*store)->save_now(reopened.tasks); !saved) {
    return std::unexpected("task persist: " + saved.error().to_string());
  }
  return {};
}

}  // namespace mirvak::app
