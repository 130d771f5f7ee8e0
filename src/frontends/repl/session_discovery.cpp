#include "frontends/repl/session_discovery.hpp"

#include "frontends/repl/session_workspace.hpp"

#include "adapters/fs_event_store.hpp"
#include "adapters/session_lock.hpp"
#include "app/companion/session/controller_lease.hpp"
#include "app/companion/session/receipt_store.hpp"
#include "app/compose/kill_leftovers.hpp"
#include "app/compose/reopened_session.hpp"
#include "app/compose/session_files.hpp"
#include "app/compose/workspace_identity.hpp"
#include "app/config/store_modes.hpp"
#include "kernel/engine/session/unknown_outcome_call.hpp"
#include "kernel/json/json.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/text/shell_word.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Why a marker that reads is no whole workspace path, as told when it is set aside.
std::string marker_fault_text(std::string_view text) {
  if (text.empty()) return "empty";
  if (text.find_first_not_of('\0') == std::string_view::npos) return "zero-filled";
  return "holds no workspace path";
}

// Whether the folder at `path` is the one `here` names now: a workspace moved with a link left behind.
bool reaches_here(const std::string& path, const std::optional<app::WorkspaceIdentity>& here) {
  struct stat st {};
  return here && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_dev) == here->device && static_cast<std::uint64_t>(st.st_ino) == here->inode;
}

// Why a session folder is this workspace's, or that it is not.
struct Claim {
  enum class Kind {
    none,
    path,     // its marker names the workspace's path, whatever folder stands there now
    moved,    // the folder it last ran in is this one, at another path now
    record,   // its marker is damaged, its folder identity names the workspace's path
    journal,  // its marker is damaged or names another path, and its journal's start names the workspace
  };
  Kind kind = Kind::none;
  // The marker's whole path.
  std::optional<std::string> marker_path;
  // "{path}: {why}" for a marker that is gone, of another kind or no whole path: written again.
  std::optional<std::string> marker_fault;
  // The identity record, when it was read.
  std::optional<std::expected<std::optional<app::WorkspaceIdentity>, std::string>> identity;
  [[nodiscard]] const app::WorkspaceIdentity* whole_identity() const {
    return identity && *identity && **identity ? &***identity : nullptr;
  }
};

// Whose the session in `folder` is: its marker's path is the workspace's (the session is the path's),
// else the folder it last ran in when the record tells that folder from any later one, else what its
// identity record or journal says where the marker is damaged. `with_identity` reads the record even
// where the marker alone decides.
Claim claim_of(const fs::path& folder, const std::string& wanted, const std::optional<app::WorkspaceIdentity>& here,
               bool with_identity) {
  Claim claim;
  if (!with_identity) {
    // Marker and record are written together: a whole record of another path and another folder settles
    // a session of another workspace without its marker read (the search reads every session's).
    claim.identity = app::read_workspace_identity_record(folder);
    const auto* identity = claim.whole_identity();
    if (identity && identity->path != wanted && !(here && app::same_folder_moved(*identity, *here)) &&
        !reaches_here(identity->path, here)) {
      return claim;
    }
  }
  const fs::path marker_file = folder / "workspace";
  bool refused = false;
  if (const auto marker = read_marker(marker_file)) {
    const auto text = kernel::text::trim(*marker);
    if (is_workspace_text(text)) {
      claim.marker_path = std::string(text);
    } else {
      claim.marker_fault = marker_file.string() + ": " + marker_fault_text(*marker);
    }
  } else if (marker.error().code == EACCES) {
    // A mode this user set is no damage: the session is told of as one that cannot go on.
    refused = true;
  } else {
    claim.marker_fault = marker_file.string() + ": " + (marker.error().missing() ? "missing" : marker.error().text);
  }
  if (!claim.identity && (with_identity || claim.marker_path != wanted)) {
    claim.identity = app::read_workspace_identity_record(folder);
  }
  if (claim.marker_path == wanted) {
    claim.kind = Claim::Kind::path;
    return claim;
  }
  const auto* identity = claim.whole_identity();
  // Marker and record are written together: a record that names this path where the marker does not
  // says the marker is damaged, whichever folder stands here.
  if (identity && identity->path == wanted) {
    if (claim.marker_path) {
      claim.marker_fault = marker_file.string() + ": names " + *claim.marker_path +
                           ", not the workspace its folder identity names (" + wanted + ")";
      claim.marker_path.reset();
    }
    claim.kind = refused ? Claim::Kind::journal : Claim::Kind::record;
    return claim;
  }
  if (identity && here && app::same_folder_moved(*identity, *here)) {
    claim.kind = Claim::Kind::moved;
    return claim;
  }
  if (claim.marker_path && reaches_here(*claim.marker_path, here)) {
    claim.kind = Claim::Kind::moved;
    return claim;
  }
  if (identity) return claim;
  // Without a record the journal's start tells whose it is; the session is told of as damaged when a
  // marker names another path.
  if (const auto named = journal_workspace(folder); named && canonical_workspace_text(*named) == wanted) {
    claim.kind = Claim::Kind::journal;
  }
  return claim;
}

// A marker that does not read, or a file every opening writes again standing as something else, which
// would stop each start. A marker that is set aside and written again (`marker_set_aside`) is none.
std::optional<std::string> damaged_marker(const fs::path& folder, const Claim& claim, bool marker_set_aside) {
  const fs::path workspace = folder / "workspace";
  if (!marker_set_aside) {
    const auto marker = read_marker(workspace);
    if (!marker) return workspace.string() + ": " + (marker.error().missing() ? "missing" : marker.error().text);
    if (!is_workspace_text(kernel::text::trim(*marker))) return workspace.string() + ": holds no workspace path";
    // A marker cut or changed still reads as a path: the journal's start tells whose session it is.
    const std::string marker_path(kernel::text::trim(*marker));
    if (const auto named = claim.kind == Claim::Kind::journal ? journal_workspace(folder) : std::nullopt;
        named && !same_workspace(marker_path, *named)) {
      return workspace.string() + ": names another workspace than the session's journal (" +
             canonical_workspace_text(*named) + ")";
    }
  }
  const fs::path kind = folder / "session_kind";
  if (const auto text = read_marker(kind); !text && !text.error().missing()) {
    return "read session kind " + kind.string() + ": " + text.error().text;
  } else if (text && !is_session_kind(kernel::text::trim(*text))) {
    return kind.string() + ": holds no session kind";
  }
  {
    struct stat st {};
    if (::lstat((folder / "contract.log").c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      return (folder / "contract.log").string() + ": " + kernel::util::not_regular_text(st.st_mode);
    }
  }
  const fs::path blobs = folder / "content-blobs";
  if (struct stat st {}; ::lstat(blobs.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return blobs.string() + ": not a folder (" + kernel::util::file_kind_text(st.st_mode) + ")";
  }
  return std::nullopt;
}

// The home's sessions folder in a form no start can use: none when it is a folder, a link to one, or
// not there. A link to a folder of another user names the step that gives that folder to this user.
std::optional<std::string> sessions_folder_fault(const fs::path& sessions) {
  struct stat st {};
  if (::lstat(sessions.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    std::error_code ec;
    const fs::path real = fs::canonical(sessions, ec);
    if (ec || ::stat(real.c_str(), &target) != 0) {
      return "sessions folder " + sessions.string() + " is a link that leads to no folder; once it leads to one (or `mv " +
             kernel::text::shell_word(sessions.string()) + " " + kernel::text::shell_word(sessions.string() + ".aside") +
             "` has moved it aside), the next start goes on";
    }
    if (!S_ISDIR(target.st_mode)) {
      return "sessions folder " + sessions.string() + " leads to " + real.string() + ", which is no folder (" +
             kernel::util::file_kind_text(target.st_mode) + "); once it leads to a folder (or `mv " +
             kernel::text::shell_word(sessions.string()) + " " + kernel::text::shell_word(sessions.string() + ".aside") +
             "` has moved it aside), the next start goes on";
    }
    if (::geteuid() != 0 && target.st_uid != ::geteuid()) {
      return "sessions folder " + sessions.string() + " leads to " + real.string() +
             ", which belongs to another user; once `sudo chown -R " +
             kernel::text::shell_word(app::config::this_user_name()) + " " + kernel::text::shell_word(real.string()) +
             "` gives it to this user, the next start goes on";
    }
    return std::nullopt;
  }
  // A file or a FIFO where the folder goes: moved aside, it is kept, and the next start makes the folder.
  return "sessions folder " + sessions.string() + " is no folder (" + kernel::util::file_kind_text(st.st_mode) +
         "); once `mv " + kernel::text::shell_word(sessions.string()) + " " +
         kernel::text::shell_word(sessions.string() + ".aside") + "` has moved it aside, the next start makes it again";
}

// Whether both paths, neither through a link, reach the very folder now (a bind mount): a folder reached
// two ways never moved. A link left where the folder was is no second way: the folder moved.
bool one_folder(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (fs::canonical(a, ec) != fs::path(a) || ec) return false;
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && S_ISDIR(first.st_mode) &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// Whether a marker of the session folder `dir` cannot be read by this user; `others_only`: one another
// user owns, as a run with sudo killed before it gave them back leaves them. Either way its session
// would be passed over for a new one.
bool shut_marker(const fs::path& dir, bool others_only) {
  for (const char* name : {"workspace", "workspace_identity", "session_kind"}) {
    struct stat st {};
    if (::lstat((dir / name).c_str(), &st) == 0 && (!others_only || st.st_uid != ::geteuid()) &&
        ::faccessat(AT_FDCWD, (dir / name).c_str(), R_OK, AT_EACCESS) != 0 && errno == EACCES) {
      return true;
    }
  }
  return false;
}

// A session folder this user cannot read now, with the step that gives it back.
std::string shut_session_text(const fs::path& folder) {
  struct stat st {};
  const bool other =
      (::lstat(folder.c_str(), &st) == 0 && st.st_uid != ::geteuid()) || shut_marker(folder, /*others_only=*/true);
  const std::string step = other ? "sudo chown -R " + kernel::text::shell_word(app::config::this_user_name()) + " " +
                                       kernel::text::shell_word(folder.string())
                                 : "chmod -R u+rwX " + kernel::text::shell_word(folder.string());
  return "session folder " + folder.string() + " cannot be read by this user (" +
         (other ? std::string("another user owns it") : std::string("its mode")) +
         ") and may hold this workspace's latest session; it is left as it is, and once `" + step +
         "` lets this user read it, the next start resumes it";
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
  if (auto fault = sessions_folder_fault(sessions)) return std::unexpected(std::move(*fault));
  std::error_code ec;
  fs::directory_iterator it(sessions, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    std::string text = "read sessions " + sessions.string() + ": " + ec.message();
    // A mode that keeps this user out is mended by a command, named so that the start can go on again.
    if (ec == std::errc::permission_denied) {
      const fs::path parts[] = {home, sessions};
      if (const auto refused = app::refused_read_part(parts)) {
        if (auto step = app::read_access_step(*refused)) text += "; " + *step + " lets this user read it again";
      }
    }
    return std::unexpected(std::move(text));
  }
  const std::string wanted = canonical_workspace_text(workspace);
  const auto here = app::workspace_identity_of(wanted, wanted);
  std::vector<Candidate> candidates;
  // Session folders this user cannot read now: any may be this workspace's.
  std::vector<Candidate> shut;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected("read session entry: " + ec.message());
    const fs::path dir = it->path();
    if (!it->is_directory(ec) || ec) {
      ec.clear();
      continue;
    }
    if (::geteuid() != 0) {
      const bool folder_shut = ::faccessat(AT_FDCWD, dir.c_str(), R_OK | X_OK, AT_EACCESS) != 0;
      // A folder that reads but whose marker does not: a whole identity record of another workspace, or a
      // kind that is a sub-agent's, still says it is no session of this workspace to resume.
      const auto others = [&] {
        if (const auto kind = read_marker(dir / "session_kind");
            kind && kernel::text::trim(*kind) != "root" && is_session_kind(kernel::text::trim(*kind))) {
          return true;
        }
        const Claim claim = claim_of(dir, wanted, here, /*with_identity=*/false);
        return claim.kind == Claim::Kind::none && claim.whole_identity() != nullptr;
      };
      if (folder_shut ? errno == EACCES : shut_marker(dir, /*others_only=*/false) && !others()) {
        // The journal's last change where the folder can be searched: the folder's own changes only when an
        // entry comes or goes.
        auto modified = fs::last_write_time(dir / "journal.jsonl", ec);
        if (ec) {
          ec.clear();
          modified = fs::last_write_time(dir, ec);
        }
        if (!ec) shut.push_back({modified, dir.filename().string()});
        ec.clear();
        continue;
      }
    }
    if (claim_of(dir, wanted, here, /*with_identity=*/false).kind == Claim::Kind::none) continue;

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
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  // One that may be later than the latest this user can read is never replaced by a new session in
  // silence: the start ends naming the step that gives it back, which the session then resumes from.
  for (const auto& folder : shut) {
    if (!candidates.empty() && folder.modified <= candidates.front().modified) continue;
    return std::unexpected(shut_session_text(sessions / folder.name));
  }
  if (candidates.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{candidates.front().name};
}

std::optional<std::string> resume_blocker(const fs::path& folder, const std::string& session_id, bool companion) {
  return check_resume(folder, session_id, folder, companion).blocker;
}

namespace {

// A record the session folder keeps that the journal or the workspace folder stands for, damaged: set
// aside once the session can go on, and written again when it opens.
struct Mend {
  fs::path file;
  std::string told;
};

// The markers and records of `folder` that are damaged but made again when the session opens.
std::vector<Mend> mends_of(const fs::path& folder, const Claim& claim) {
  std::vector<Mend> mends;
  if (claim.marker_fault && claim.kind != Claim::Kind::none && claim.kind != Claim::Kind::path) {
    mends.push_back({folder / "workspace", *claim.marker_fault});
  }
  if (claim.identity && !*claim.identity) mends.push_back({folder / app::kWorkspaceIdentityFileName, claim.identity->error()});
  const fs::path model = folder / "model";
  if (struct stat st {}; ::lstat(model.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    mends.push_back({model, model.string() + ": " + kernel::util::not_regular_text(st.st_mode)});
  }
  return mends;
}

ResumeCheck check_resume_now(const fs::path& folder, const std::string& session_id, const fs::path& workspace,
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
  const std::string wanted = canonical_workspace_text(workspace);
  const auto here = app::workspace_identity_of(wanted, wanted);
  const Claim claim = claim_of(folder, wanted, here, /*with_identity=*/true);
  const auto mends = mends_of(folder, claim);
  const bool marker_mended =
      std::any_of(mends.begin(), mends.end(), [&](const Mend& m) { return m.file == folder / "workspace"; });
  if (auto damaged = damaged_marker(folder, claim, marker_mended)) return {std::move(damaged), std::nullopt};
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
  for (const auto& mend : mends) {
    struct stat st {};
    if (::lstat(mend.file.c_str(), &st) != 0) {
      check.set_aside.push_back(mend.told + "; it is written again");
      continue;
    }
    auto aside = app::set_aside_session_file(mend.file);
    if (!aside) return {aside.error().message(), std::nullopt};
    check.set_aside.push_back(mend.told + "; set aside as " + aside->string() + ", and it is written again");
  }
  // The marker names where the session last opened; a folder the current one is, under another path, moved.
  const auto* identity = claim.whole_identity();
  if (claim.kind == Claim::Kind::moved) {
    if (const auto last = claim.marker_path ? claim.marker_path : identity ? std::optional(identity->path) : std::nullopt;
        last && *last != wanted && !one_folder(*last, wanted)) {
      check.moved_from = *last;
    }
  } else if (claim.kind == Claim::Kind::path || claim.kind == Claim::Kind::record) {
    // The path is the session's; a folder made there since is told of once, then its identity is kept.
    check.made_again = identity != nullptr && here && app::made_again_at_path(*identity, *here);
  } else if (claim.marker_path && *claim.marker_path != wanted && !one_folder(*claim.marker_path, wanted)) {
    check.moved_from = claim.marker_path;
  }
  return check;
}

}  // namespace

ResumeCheck check_resume(const fs::path& folder, const std::string& session_id, const fs::path& workspace,
                         bool companion) {
  // A session folder opened to the group or others is closed again before anything else reads it.
  auto closed = close_open_session_folder(folder);
  if (!closed) return {.closing = std::move(closed.error())};
  auto check = check_resume_now(folder, session_id, workspace, companion);
  check.closed = std::move(*closed);
  return check;
}

}  // namespace mirvak::frontends::repl
