// Reopening a stored session: its conversation and task list rebuilt from its records, the tool
// calls a stop cut off before they started answered as not executed, and whether it can go on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/error/error.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/model/task.hpp"
#include "kernel/ports/port_errors.hpp"

namespace mirvak::kernel::ports {
class Wal;
}  // namespace mirvak::kernel::ports

namespace mirvak::app {

/// What a stored file was when reading began: device, inode, size, and modification and change times
/// in nanoseconds; all zero for a file that was not there.
using StoredFileStamp = std::array<std::uint64_t, 5>;

/// A stored session as it will be once reopened.
struct ReopenedSession {
  /// Every journal entry applied, then the repairs; the settled task list in its store.
  kernel::engine::Session session;
  /// The number of entries the journal held.
  std::size_t stored_entries = 0;
  /// The records reopening appends: one per call interrupted before it started, and the facts that end
  /// a side question its process left waiting.
  std::vector<kernel::model::JournalEntryFull> repairs;
  /// The list the session goes on with: the journal's task calls replayed, over "tasks.json".
  kernel::model::TaskStoreSchema tasks;
  /// "tasks.json" does not hold `tasks` (absent, unreadable or behind the journal).
  bool tasks_stale = false;
  /// Why "tasks.json" cannot be replaced (not a regular private file, or unreadable), if so.
  std::optional<std::string> task_list_refusal;
  /// The session's integrity failure, when its journal broke the session's rules (a repeated entry
  /// with other content, say): "{journal}: journal line {n}: {failure}", the line of the entry whose
  /// application gave the session that text, or without a line when no entry gave it. Else what a request
  /// remembered of a blob it found damaged or gone (its `kContentDamageMarker`: "validate durable content
  /// {sha256}: {}", naming the file). Else a blob the session references that its store under "content-blobs" does not hold as the
  /// reference says: "content blob store: {}", naming the file and what is wrong with it.
  std::optional<std::string> integrity_failure;
  /// "journal.jsonl" and "tasks.json" as they were before they were read.
  std::array<StoredFileStamp, 2> stamps{};
  /// A side question left waiting is ended by the repairs (`kernel::runtime::kSideQuestionNotAnswered`).
  bool side_question_ended = false;
  /// A blob the session references that the system would not let the check read now (no permission,
  /// an input/output error, no descriptor free): "content blob store: {}". Nothing says the session is
  /// damaged, so it is not left; it cannot be opened until the read passes.
  std::optional<std::string> passing_failure;
  /// With `passing_failure`: the folder or file whose mode refused the read, when that is what refused it.
  std::optional<std::filesystem::path> passing_part;
  /// Why "tasks.json" does not read as a task list (it does not parse, or is no text): "task list: parse:
  /// {}". The journal's list takes its place, and `commit_reopened_session` sets the file aside first.
  std::optional<std::string> task_list_damage;
};

/// Reads `folder`'s journal and task list and plans the repairs; writes nothing. The session is a
/// resumed one with the history cap of a resumed session. The journal is read in one pass, a batch
/// of entries at a time; the session keeps what the journal's rules consult of every entry in compact
/// form (`Session::compact_journal_facts`), and the memory the reading used is handed back before
/// returning. Fails with the journal's load error.
[[nodiscard]] std::expected<ReopenedSession, kernel::ports::WalError> read_stored_session(
    const std::filesystem::path& folder, const std::string& session_id, const std::filesystem::path& workspace);

/// Whether `folder`'s journal and task list are still what `reopened` was read from, so that a
/// reopening read before the session's lock was taken may be used under it.
[[nodiscard]] bool stored_session_unchanged(const ReopenedSession& reopened, const std::filesystem::path& folder);

/// Why the session cannot go on, or none: a journal that broke the session's rules (every request
/// would be refused), a tool execution whose outcome is unknown (the model may not be asked again), a
/// history that breaks the tool-call protocol (every request would be refused), or a task list that
/// cannot be saved (every tool call would fail).
[[nodiscard]] std::optional<std::string> continue_blocker(const ReopenedSession& reopened);

/// Makes the reopening durable: appends the repairs to `wal` in order, then writes "tasks.json" in
/// `folder` when it is stale, a file that did not read as a list set aside first (`set_aside_session_file`,
/// told on standard error: "[mirvak] {task_list_damage}; set aside as {path}, and the task list is rebuilt
/// from the journal"). Errors: "wal append: {}", "task persist: {}".
[[nodiscard]] std::expected<void, Error> commit_reopened_session(const ReopenedSession& reopened,
                                                                 kernel::ports::Wal& wal,
                                                                 const std::filesystem::path& folder);

}  // namespace mirvak::app
