// Rebuilding, checking and repairing a stored session before it goes on.
#include "app/compose/reopened_session.hpp"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "adapters/fs_content_blob.hpp"
#include "adapters/fs_task_store.hpp"
#include "adapters/fs_wal.hpp"
#include "app/compose/kernel_builder.hpp"
#include "app/compose/session_files.hpp"
#include "kernel/engine/context/context_trim.hpp"
#include "kernel/engine/turn/interrupted_calls.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "kernel/ports/clock.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/ports/wal.hpp"
#include "kernel/runtime/runtime_side_chat.hpp"
#include "kernel/tools/task_replay.hpp"
#include "kernel/util/memory_release.hpp"
#include "kernel/util/regular_file.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::app {

namespace engine = kernel::engine;

namespace {

// Entries read and applied together: a few hundred, still in the cache when they are applied
// (4,096 a batch resumed a long journal a fifth slower on a busy machine than batches of 256).
constexpr std::size_t kReplayBatch = 256;

StoredFileStamp stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  const auto ns = [](const timespec& t) {
    return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u + static_cast<std::uint64_t>(t.tv_nsec);
  };
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::uint64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

std::array<StoredFileStamp, 2> stamps_of(const std::filesystem::path& folder) {
  return {stamp_of(folder / "journal.jsonl"), stamp_of(folder / "tasks.json")};
}

// What the cheap check found wrong, and whether it is damage (the store's content not the reference's,
// or truly gone) rather than a read the system refused for now.
struct BlobFailure {
  std::string text;
  bool damaged = true;
  std::optional<std::filesystem::path> refused;
};

// The cheap check of each blob the kept history references, once per blob: its metadata reads and matches
// the reference, its content opens at the metadata's length. A store damaged or gone would stop every
// request that carries one of them. The content's hash, and the blobs of messages the history no longer
// holds, wait for the model call that reads back every reference not yet verified.
std::optional<BlobFailure> content_blob_failure(const std::filesystem::path& folder, const engine::Session& session) {
  const auto root = folder / "content-blobs";
  for (const auto& ref : session.content_blobs_in_history()) {
    auto stored = adapters::FsContentBlobStore::inspect(root, ref.blob_sha256, kSessionBlobBytes);
    if (!stored) {
      BlobFailure failure{"content blob store: " + stored.error().to_string(), stored.error().damaged()};
      if (!failure.damaged) {
        const std::filesystem::path parts[] = {root, root / ref.blob_sha256, root / ref.blob_sha256 / "metadata.json",
                                               root / ref.blob_sha256 / "content"};
        failure.refused = refused_read_part(parts);
      }
      return failure;
    }
    if (stored->bytes != ref.blob_bytes || stored->media_type != ref.media_type) {
      return BlobFailure{"content blob store: " + (root / ref.blob_sha256 / "metadata.json").string() +
                         " does not match the session's reference"};
    }
  }
  return std::nullopt;
}

}  // namespace

std::expected<ReopenedSession, kernel::ports::WalError> read_stored_session(const std::filesystem::path& folder,
                                                                            const std::string& session_id,
                                                                            const std::filesystem::path& workspace) {
  // Taken first: a change made while reading shows as a change afterwards.
  const auto stamps = stamps_of(folder);
  // The task list is set once the journal's task calls are known; applying entries never reads it.
  auto session = std::make_shared<engine::Session>(
      engine::Session::new_with_max(session_id, workspace, engine::TaskStore::empty(session_id), /*resumed=*/true,
                                    engine::kResumedSessionMaxMessages));
  auto journal_tasks = kernel::model::TaskStoreSchema::empty(session_id);
  engine::SessionSubscriber subscriber(session);
  std::uint64_t applied = 0;
  // The entry that gave the session its failure, and the text it gave: the line is named with that text only.
  std::optional<std::uint64_t> failed_entry;
  std::optional<std::string> entry_failure;
  auto read =
      adapters::FsWal::read_entries(folder, kReplayBatch, [&](std::span<kernel::model::JournalEntryFull> batch) {
        journal_tasks = kernel::tools::replay_task_calls(std::move(journal_tasks), batch);
        if (const auto at = subscriber.replay_taking(batch)) {
          failed_entry = applied + *at + 1;
          entry_failure = session->integrity_failure();
        }
        applied += batch.size();
        // The calls the replay swept out with their messages were reported when the session swept them.
        (void)session->take_last_sweep();
      });
  session->compact_journal_facts();
  session->forget_interactions_out_of_history();
  kernel::util::release_free_memory();
  if (!read) return std::unexpected(std::move(read.error()));

  // The journal is the record of what the task tools did; the file may miss the last change.
  std::optional<kernel::model::TaskStoreSchema> stored;
  std::optional<std::string> refusal;
  std::optional<std::string> damage;
  struct stat list_file {};
  if (::lstat((folder / "tasks.json").c_str(), &list_file) == 0 && !S_ISREG(list_file.st_mode)) {
    // A folder, a FIFO or a link in its place holds no list: the journal's list takes its place.
    damage = "task list: " + (folder / "tasks.json").string() + ": " + kernel::util::not_regular_text(list_file.st_mode);
  } else if (auto store = adapters::FsTaskStore::open(folder); !store) {
    refusal = "task list: " + store.error().to_string();
  } else if (auto loaded = (*store)->load_now()) {
    stored = std::move(*loaded);
  } else if (loaded.error().kind != kernel::ports::TaskStoreError::Kind::Parse) {
    // A file that does not read as a list is replaced by the journal's list; one the store refuses is not.
    refusal = "task list: " + loaded.error().to_string();
  } else {
    damage = "task list: " + loaded.error().to_string();
  }
  auto tasks = kernel::tools::settle_task_list(stored, std::move(journal_tasks));
  const bool stale = !stored || *stored != tasks;
  session->with_task_store([&](engine::TaskStore& store) { store = tasks; });

  std::vector<kernel::model::JournalEntryFull> repairs;
  const auto now = kernel::ports::epoch_secs(std::chrono::system_clock::now());
  for (const auto& call : engine::calls_interrupted_before_start(*session)) {
    repairs.push_back(engine::not_started_record(call, now));
    subscriber.on_entry(repairs.back());
  }
  // A side question whose process ended gets no answer: it is over, and the main conversation selected.
  const auto side_facts = kernel::runtime::end_side_question_left_waiting(session->side_chat_snapshot(), now);
  for (const auto& fact : side_facts) {
    repairs.push_back(
        kernel::model::JournalEntryFull{kernel::util::random_uuid_v4(), std::nullopt, kernel::model::EntryPayload(fact)});
    subscriber.on_entry(repairs.back());
  }
  ReopenedSession reopened{*session, *read, std::move(repairs), std::move(tasks), stale, std::move(refusal),
                           {},       stamps};
  reopened.side_question_ended = !side_facts.empty();
  reopened.task_list_damage = std::move(damage);
  if (auto failure = session->integrity_failure()) {
    const auto line =
        failed_entry && failure == entry_failure ? adapters::FsWal::line_of_entry(folder, *failed_entry) : std::nullopt;
    reopened.integrity_failure = (folder / "journal.jsonl").string() + ": " +
                                 (line ? "journal line " + std::to_string(*line) + ": " : std::string()) + *failure;
  } else if (auto damage = read_content_damage_marker(folder)) {
    // A request found a blob damaged or gone: the check below reads no content, so the marker says it.
    reopened.integrity_failure = std::move(damage);
  } else if (auto blob = content_blob_failure(folder, *session)) {
    (blob->damaged ? reopened.integrity_failure : reopened.passing_failure) = std::move(blob->text);
    if (!blob->damaged) reopened.passing_part = std::move(blob->refused);
  }
  return reopened;
}

bool stored_session_unchanged(const ReopenedSession& reopened, const std::filesystem::path& folder) {
  return reopened.stamps == stamps_of(folder);
}

std::optional<std::string> continue_blocker(const ReopenedSession& reopened) {
  if (reopened.integrity_failure) return reopened.integrity_failure;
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

std::expected<void, Error> commit_reopened_session(const ReopenedSession& reopened, kernel::ports::Wal& wal,
                                                   const std::filesystem::path& folder) {
  for (const auto& entry : reopened.repairs) {
    if (auto appended = wal.append(entry); !appended)
      return fail_with(ErrorCode::Io, "wal append: " + appended.error().to_string());
  }
  if (!reopened.tasks_stale) return {};
  if (reopened.task_list_damage) {
    // Its bytes are kept beside the list made again.
    auto aside = set_aside_session_file(folder / "tasks.json");
    if (!aside) return fail_with(ErrorCode::Io, "task persist: " + aside.error().message());
    kernel::ports::write_stderr_notice("[mirvak] " + *reopened.task_list_damage + "; set aside as " + aside->string() +
                                       ", and the task list is rebuilt from the journal\n");
  }
  auto store = adapters::FsTaskStore::open(folder);
  if (!store) return fail_with(ErrorCode::Failed, "task persist: " + store.error().to_string());
  if (auto saved = (*store)->save_now(reopened.tasks); !saved) {
    return fail_with(ErrorCode::Io, "task persist: " + saved.error().to_string());
  }
  return {};
}

}  // namespace mirvak::app
