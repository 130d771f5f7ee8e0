#include "frontends/repl/session_discovery.hpp"

#include "adapters/fs_event_store.hpp"
#include "adapters/session_lock.hpp"
#include "app/companion/session/controller_lease.hpp"
#include "app/companion/session/receipt_store.hpp"
#include "app/compose/kill_leftovers.hpp"
#include "app/compose/reopened_session.hpp"
#include "app/compose/session_files.hpp"
#include "app/compose/workspace_identity.hpp"
#include "kernel/engine/session/unknown_outcome_call.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/regular_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace mirvak::frontends::repl {
namespace fs = std::filesystem;
namespace {

// A marker is one short line; a longer file is no marker, and its first bytes show that.
constexpr std::uint64_t kMarkerBound = 65536;

// A marker's text, read as every store file is: a link, a FIFO or a folder in its place is refused.
std::expected<std::string, kernel::util::FileOpenError> read_marker(const fs::path& path) {
  auto opened = kernel::util::open_regular_file(path, kernel::util::FileAccess::read);
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto read = kernel::util::read_regular_fd_prefix(opened->get(), kMarkerBound);
  if (!read) return std::unexpected(kernel::util::FileOpenError{EIO, std::move(read.error())});
  return std::move(read->bytes);
}

struct Candidate {
  fs::file_time_type modified;
  std::string name;
};

// A session start entry is a few hundred bytes; a longer first line is none.
constexpr std::uint64_t kFirstEntryBound = 4096;

// The workspace marker as the program writes it: an absolute path on one line.
bool is_workspace_text(std::string_view text) {
  return text.starts_with('/') && kernel::text::is_valid_utf8(text) &&
         std::none_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

bool is_session_kind(std::string_view kind) { return kind == "root" || kind == "sub-agent"; }

// The workspace the journal's first entry, the session's start, names.
std::optional<std::string> journal_workspace(const fs::path& folder) {
  auto read = kernel::util::read_regular_file_prefix((folder / "journal.jsonl").string(), kFirstEntryBound,
                                                     kernel::util::FinalLink::refuse);
  if (!read) return std::nullopt;
  const auto end = read->bytes.find('\n');
  if (end == std::string::npos) return std::nullopt;
  auto entry = kernel::json::from_json<kernel::model::JournalEntryFull>(std::string_view(read->bytes).substr(0, end));
  if (!entry) return std::nullopt;
  const auto* meta = std::get_if<kernel::model::JournalMetaFull>(
      &static_cast<const kernel::model::EntryPayloadVariant&>(entry->payload));
  if (meta == nullptr) return std::nullopt;
  const auto* start = std::get_if<kernel::model::meta::SessionStart>(
      &static_cast<const kernel::model::JournalMetaVariant&>(*meta));
  if (start == nullptr) return std::nullopt;
  return start->workspace;
}

// Whether two workspace paths name one folder: the same text, the second made canonical, or one folder
// reached by both (a workspace moved with a link left at its old path).
bool same_workspace(const std::string& marker, const std::string& named) {
  if (marker == named || canonical_workspace_text(named) == marker) return true;
  struct stat a {};
  struct stat b {};
  return ::stat(marker.c_str(), &a) == 0 && ::stat(named.c_str(), &b) == 0 && S_ISDIR(a.st_mode) &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A marker that is gone or does not read as one: whose session, or what session, it is cannot be told.
// So is a file every opening writes again standing as something else, which would stop each start.
std::optional<std::string> damaged_marker(const fs::path& folder) {
  const fs::path workspace = folder / "workspace";
  const auto marker = read_marker(workspace);
  if (!marker) return workspace.string() + ": " + (marker.error().missing() ? "missing" : marker.error().text);
  if (!is_workspace_text(kernel::text::trim(*marker))) return workspace.string() + ": holds no workspace path";
  // A marker cut or changed still reads as a path: the journal's start tells whose session it is.
  // A marker as its identity was written with it names where the workspace last was: a folder moved
  // since the journal began.
  const std::string marker_path(kernel::text::trim(*marker));
  const auto identity = app::read_workspace_identity(folder);
  if (const auto named = journal_workspace(folder);
      named && !(identity && identity->path == marker_path) && !same_workspace(marker_path, *named)) {
    return workspace.string() + ": names another workspace than the session's journal (" +
           canonical_workspace_text(*named) + ")";
  }
  const fs::path kind = folder / "session_kind";
  if (const auto text = read_marker(kind); !text && !text.error().missing()) {
    return "read session kind " + kind.string() + ": " + text.error().text;
  } else if (text && !is_session_kind(kernel::text::trim(*text))) {
    return kind.string() + ": holds no session kind";
  }
  for (const char* name : {"model", "contract.log"}) {
    struct stat st {};
    if (::lstat((folder / name).c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return (folder / name).string() + ": " + kernel::util::not_regular_text(st.st_mode);
    }
  }
  const fs::path blobs = folder / "content-blobs";
  if (struct stat st {}; ::lstat(blobs.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return blobs.string() + ": not a folder (" + kernel::util::file_kind_text(st.st_mode) + ")";
  }
  return std::nullopt;
}

}  // namespace

std::string canonical_workspace_text(const fs::path& workspace) {
  std::error_code ec;
  auto canonical = fs::canonical(workspace, ec);
  return (ec ? workspace : canonical).string();
}

std::expected<std::optional<std::string>, std::string> latest_session_for_workspace(const fs::path& home,
                                                                                    const fs::path& workspace) {
  const fs::path sessions = home / "sessions";
  std::error_code ec;
  fs::directory_iterator it(sessions, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected("read sessions " + sessions.string() + ": " + ec.message());
  }
  const std::string wanted = canonical_workspace_text(workspace);
  const auto here = app::workspace_identity_of(wanted, wanted);
  std::vector<Candidate> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("read session entry: " + ec.message());
    const fs::path dir = it->path();
    if (!it->is_directory(ec) || ec) {
      ec.clear();
      continue;
    }
    // A session that keeps its folder's identity is that folder's, wherever the folder is now: one
    // moved away is found in its new place, and a folder made later at its old path is another.
    const auto identity = app::read_workspace_identity(dir);
    if (identity && here) {
      if (!app::same_workspace_folder(*identity, *here)) continue;
    } else if (const auto marker = read_marker(dir / "workspace"); !marker || kernel::text::trim(*marker) != wanted) {
      // Another workspace's, unless the marker is gone, junk, cut or changed: the journal's start tells
      // whose, and the session is told of as damaged when it is the latest.
      const auto named = journal_workspace(dir);
      if (!named || canonical_workspace_text(*named) != wanted) continue;
    }

    // A junk kind, or one that does not read, may be a root session's: it is told of when it is the latest.
    if (const auto kind = read_marker(dir / "session_kind")) {
      if (kernel::text::trim(*kind) != "root" && is_session_kind(kernel::text::trim(*kind))) continue;
    } else if (kind.error().missing() && fs::is_regular_file(dir / "output.json", ec)) {
      continue;
    }
    ec.clear();
    auto modified = fs::last_write_time(dir / "journal.jsonl", ec);
    if (ec) {
      ec.clear();
      // A session whose journal went is the latest by its event log's last change.
      if (!app::missing_journal(dir)) continue;
      modified = fs::last_write_time(dir / "log.jsonl", ec);
      if (ec) {
        ec.clear();
        continue;
      }
    }
    candidates.push_back({modified, dir.filename().string()});
  }
  if (candidates.empty()) return std::optional<std::string>{};
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  return std::optional<std::string>{candidates.front().name};
}

std::optional<std::string> resume_blocker(const fs::path& folder, const std::string& session_id, bool companion) {
  return check_resume(folder, session_id, folder, companion).blocker;
}

ResumeCheck check_resume(const fs::path& folder, const std::string& session_id, const fs::path& workspace,
                         bool companion) {
  // Held from here on: a session another process writes (a run streaming into it, another REPL, the
  // phone's host) is never read as if it were still, nor resumed beside its writer.
  const fs::path lock_path = folder / "session.lock";
  std::optional<adapters::detail::Fd> lock;
  auto take_lock = [&lock_path, &lock]() -> std::optional<std::string> {
    auto held = adapters::lock_file_now(lock_path, /*exclusive=*/true);
    if (!held) return held.error().to_string();
    lock.emplace(std::move(*held));
    return std::nullopt;
  };
  // A store the system will not let this user read now is no damage: the next start tries again. Looked
  // at, not read, before the lock.
  if (auto unreadable = app::unreadable_session_part(folder)) {
    return {.passing = std::move(unreadable->text), .passing_step = app::read_access_step(unreadable->path)};
  }
  std::error_code ec;
  if (fs::exists(lock_path, ec)) {
    if (auto refused = take_lock()) return {std::nullopt, std::nullopt, std::move(refused), std::nullopt};
  }
  if (auto damaged = damaged_marker(folder)) return {std::move(damaged), std::nullopt};
  if (auto missing = app::missing_journal(folder)) return {std::move(missing), std::nullopt};
  if (!fs::exists(folder / "journal.jsonl", ec)) return {std::nullopt, std::nullopt};
  // A session this process may not write would fail at its first record.
  if (auto unwritable = app::unwritable_session_part(folder)) return {std::move(unwritable), std::nullopt};
  auto reopened = app::read_stored_session(folder, session_id, workspace);
  if (!reopened) {
    const auto& error = reopened.error();
    if (error.kind == kernel::ports::WalError::Kind::Malformed) {
      return {(folder / "journal.jsonl").string() + ": " + error.message, std::nullopt};
    }
    return {error.message, std::nullopt};
  }
  // What a kill left half-made goes whether or not the session can go on.
  app::remove_kill_leftovers(folder, workspace, reopened->session);
  // The event log is verified whole when the session opens; a line that does not read or a broken
  // chain would stop every start, and a log begun again would no longer cover the session's start.
  if (auto missing = app::missing_event_log(folder)) return {std::move(missing), std::nullopt};
  if (auto tip = adapters::read_tip(folder / "log.jsonl"); !tip) {
    return {(folder / "log.jsonl").string() + ": " + tip.error().to_string(), std::nullopt};
  }
  if (companion) {
    // Attaching the companion reads every receipt back; a damaged one would stop each start.
    if (auto receipts = app::companion::session::FileCompanionReceiptStore(folder).load(); !receipts) {
      return {receipts.error().message(), std::nullopt};
    }
  }
  auto blocker = app::continue_blocker(*reopened);
  if (blocker) {
    return {.blocker = std::move(blocker), .unknown_call = kernel::engine::unknown_outcome_call(reopened->session)};
  }
  if (reopened->passing_failure) {
    std::optional<std::string> step;
    if (reopened->passing_part) step = app::read_access_step(*reopened->passing_part);
    return {.passing = std::move(reopened->passing_failure), .passing_step = std::move(step)};
  }
  // A session without a lock file yet (none of its writers took one) gets it now.
  if (!lock) {
    if (auto refused = take_lock()) return {std::nullopt, std::nullopt, std::move(refused), std::nullopt};
  }
  ResumeCheck check{std::nullopt, std::move(*reopened), std::nullopt, std::move(lock)};
  if (companion) {
    // A controller lease that does not read is made again, the desktop in control, once the damaged one
    // is kept aside: it would otherwise end every start in the workspace.
    auto lease =
        app::companion::session::ControllerLeaseAuthority::set_aside_damaged(folder, &app::set_aside_session_file);
    if (!lease) return {lease.error().message(), std::nullopt};
    if (*lease) {
      check.set_aside.push_back((*lease)->told + "; set aside as " + (*lease)->aside.string() +
                                ", and the desktop controls the session");
    }
  }
  // The marker names where the session last opened; a folder the current one is, under another path, moved.
  if (const auto marker = read_marker(folder / "workspace")) {
    const std::string last = std::string(kernel::text::trim(*marker));
    if (last != canonical_workspace_text(workspace)) check.moved_from = last;
  }
  return check;
}

}  // namespace mirvak::frontends::repl
