// The private session folder, its marker files, the contract text and the system prompt.
#pragma once

#include "app/config/read_access.hpp"
#include "app/error/error.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirvak::kernel::model {
struct ContextCfg;
struct ToolsCfg;
}  // namespace mirvak::kernel::model

namespace mirvak::app {

/// Creates the session folder (0700) and its missing ancestors, or accepts an existing private one.
[[nodiscard]] std::expected<void, Error> create_private_session_dir(const std::filesystem::path& path);

/// Why this process cannot read the session in `folder` now, or none: the folder or a store in it that a
/// start reads ("journal.jsonl", "log.jsonl", "tasks.json", "content-blobs", the companion's receipts and
/// lease) stands as the kind of file it should be but may not be read or searched, a mode that keeps this
/// user out, say. Such a refusal is no damage: the session is left as it is for a later start. A part that
/// is gone or of another kind is for the checks that tell damage. The text names the path:
/// "cannot read {path}: {error}", with the path on its own.
struct UnreadablePart {
  std::string text;
  std::filesystem::path path;
};
[[nodiscard]] std::optional<UnreadablePart> unreadable_session_part(const std::filesystem::path& folder);

/// Why this process cannot go on writing the session in `folder`, or none: the folder itself, or a
/// store in it that a session writes ("journal.jsonl", "log.jsonl", "tasks.json", "content-blobs", the
/// companion's receipts), may not be written (read-only, another user's). The text names the path:
/// "cannot write {path}: {error}".
[[nodiscard]] std::optional<std::string> unwritable_session_part(const std::filesystem::path& folder);

/// "{folder}/journal.jsonl: missing beside an event log that holds the session's events" when the
/// journal is gone though the event log goes past its first event (the session's start, written before
/// the journal's first entry: a folder a kill left before its journal has no more); "empty" in place of
/// "missing" when the journal is there with nothing in it, "zero-filled" or "junk without a line end" when
/// not one line of its format is in it (a record's write cut short is a torn last line, not this). None
/// otherwise.
[[nodiscard]] std::optional<std::string> missing_journal(const std::filesystem::path& folder);

/// "{folder}/log.jsonl: missing beside a journal that holds entries" when the event log is gone though
/// the journal is not empty (the log's first event comes before the journal's first entry); "empty" in
/// place of "missing" when the log is there with nothing in it, "zero-filled" or "junk without a line
/// end" as for the journal. None otherwise. Such a session's audit
/// log would start again in its middle.
[[nodiscard]] std::optional<std::string> missing_event_log(const std::filesystem::path& folder);

/// Removes what a killed writer left in the session folder: the hidden temporaries of private file
/// writes ("." + name + "." + UUID + ".tmp", or "-" before the UUID for the companion's files) and those
/// of the task list ("tasks.json." + UUID + ".tmp").
/// Only regular files of exactly these shapes go. A folder that cannot be listed, or a file that
/// cannot be removed, is left as it is: a leftover harms nothing. Call it while no other writer has
/// the session open.
void remove_stale_temporaries(const std::filesystem::path& session_dir);

/// Removes the session folders under `sessions_root` that a kill during their creation left without a
/// journal, or with a journal that holds no entry (empty, blank, or its first entry's write cut short):
/// such a session never did anything and can never be resumed. A folder goes only when it
/// holds nothing but what a session's creation writes (markers, contract, an event log of no more than
/// its first event, an empty task list, a session lock nobody holds, temporaries), nothing in it changed for `kAbandonedSessionAge`
/// (another process may be creating it right now), and it is not `keep`. Every other session folder
/// but `keep` loses what a kill left in it: the temporaries nothing changed for that age, while nobody
/// holds its lock, and its blob store's pending folders, while no put runs there; a folder with a journal
/// only while it, or its blob store, changed within the last week (every start sweeps, so older ones
/// were swept when they changed last). Whatever cannot be read or removed is left as it is.
void remove_abandoned_session_folders(const std::filesystem::path& sessions_root,
                                      const std::filesystem::path& keep = {});

/// How long a journal-less session folder must have stood unchanged before it counts as abandoned.
inline constexpr int kAbandonedSessionAgeSeconds = 120;

/// Who makes a metadata file's new name durable: the write itself, or its caller, which writes several
/// files into one folder and then syncs that folder once (`sync_session_folder`).
enum class FolderSync { each, caller };

/// Replaces a session metadata file atomically with exactly `bytes` (0600, never through a link).
[[nodiscard]] std::expected<void, Error> write_private_session_file(const std::filesystem::path& path,
                                                                    std::string_view bytes,
                                                                    FolderSync sync = FolderSync::each);

/// One metadata file of a batch.
struct SessionFileWrite {
  std::filesystem::path path;
  std::string_view bytes;
};

/// Which file of a batch failed, and why.
struct SessionFileError {
  std::size_t index = 0;
  std::string message;
};

/// Writes each file as `write_private_session_file` with `FolderSync::caller` does, every file's data
/// durable before the first rename and the files renamed in order; their data reaches the disk together
/// rather than one file after the other. On failure no temporary is left and the files before the failed
/// one are in place only if the failure came while renaming.
[[nodiscard]] std::expected<void, SessionFileError> write_private_session_files(
    std::span<const SessionFileWrite> files);

/// The file in a session folder that remembers a blob one of its requests found damaged or gone: it
/// holds that request's failure text ("validate durable content {sha256}: {}") on one line with its line
/// end. A session that has it does not go on.
inline constexpr std::string_view kContentDamageMarker = "durable_content_damage";

/// Writes `failure` into the marker of `folder` as `write_private_session_file` does; the error names
/// the marker ("write durable content damage marker: {}").
[[nodiscard]] std::expected<void, Error> write_content_damage_marker(const std::filesystem::path& folder,
                                                                     std::string_view failure);

/// What the marker of `folder` says: none when there is none; else its text without its line end, or
/// "{path}: {why}" when it does not read (read as every session file is: a link, a FIFO or a folder in
/// its place is refused), is empty, zero-filled, junk or cut short: a marker that holds no whole record
/// is named by its file, its bytes never shown.
[[nodiscard]] std::optional<std::string> read_content_damage_marker(const std::filesystem::path& folder);

/// Moves a session file that does not read as its record, of whatever kind it stands as (a file, a folder,
/// a FIFO, a link), aside to "{name}.damaged" in its folder, or "{name}.damaged.{n}" with the first number
/// not taken, so that it is made again while its bytes are kept. Returns the new path; the error names
/// both ("set aside {path} as {aside}: {cause}").
[[nodiscard]] std::expected<std::filesystem::path, Error> set_aside_session_file(const std::filesystem::path& path);

/// Makes the names written into `folder` durable.
[[nodiscard]] std::expected<void, Error> sync_session_folder(const std::filesystem::path& folder);

/// The fixed digest of a named context strategy, or "custom".
[[nodiscard]] std::string_view strategy_digest(std::string_view strategy);

/// The text of "contract.log"; empty when neither settings record is given.
[[nodiscard]] std::string contract_text(std::string_view session_id, const kernel::model::ContextCfg* context,
                                        const kernel::model::ToolsCfg* tools);

/// The workspace's AGENTS.md (trailing white space removed), a blank line, then `base`; or `base`.
/// Only a regular file inside the workspace counts, and only its first 256 KiB (cut at a character
/// boundary, with a "[mirvak]" notice on standard error).
[[nodiscard]] std::string compose_system_prompt(const std::filesystem::path& workspace, std::string_view base);

}  // namespace mirvak::app
