// Session folder and metadata files: private, atomic, never through a symbolic link.
#include "app/compose/session_files.hpp"

#include "adapters/detail/jsonl_file.hpp"
#include "adapters/fs_content_blob.hpp"
#include "kernel/model/config.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/workspace_file.hpp"
#include "kernel/tools/workspace_folder.hpp"
#include "kernel/util/fd.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/regular_file.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <span>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <vector>
#include <sstream>

namespace mirvak::app {
namespace {

constexpr std::uint64_t kMaxAgentsBytes = 256 * 1024;
constexpr std::uint64_t kFirstEventBound = 64 * 1024;
// A session's first journal entry, its start, is a few hundred bytes: a journal longer than this holds
// an entry, or is damage, and is never read to tell.
constexpr std::uint64_t kUnstartedJournalBound = 4096;

std::string sys_error(int err) { return std::strerror(err); }

// lstat: 0 found, ENOENT missing, other errno a failure.
int inspect(const std::filesystem::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0 ? 0 : errno; }

// "{stem}.{uuid}.tmp" where the stem is ".{name}" or "tasks.json", and the companion's "{stem}-{uuid}.tmp"
// (its session metadata and controller lease).
bool is_session_temporary(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kUuid = 36;
  if (!name.ends_with(kSuffix) || name.size() < kSuffix.size() + kUuid + 2) return false;
  name.remove_suffix(kSuffix.size());
  if (!kernel::util::is_canonical_uuid_text(name.substr(name.size() - kUuid))) return false;
  name.remove_suffix(kUuid);
  const char separator = name.back();
  if (separator != '.' && separator != '-') return false;
  name.remove_suffix(1);
  return (separator == '.' && name == "tasks.json") || (name.size() > 1 && name.front() == '.');
}

// What a session's creation writes before its journal exists.
bool is_creation_entry(std::string_view name) {
  static constexpr std::string_view kNames[] = {"workspace",      "workspace_identity", "model",     "session_kind",
                                                "parent_session", "contract.log",       "log.jsonl", "tasks.json",
                                                "session.lock",   "content-blobs"};
  for (auto known : kNames) {
    if (name == known) return true;
  }
  return is_session_temporary(name);
}

// The event log's first event, the session's start, is written before the journal's first entry:
// any byte past that first line was written by a session whose journal existed.
bool events_past_start(const std::filesystem::path& log) {
  auto prefix = kernel::util::read_regular_file_prefix(log.string(), kFirstEventBound, kernel::util::FinalLink::refuse);
  if (!prefix) return false;
  const auto end = prefix->bytes.find('\n');
  // No start event comes anywhere near the bound: a longer first line is no start event.
  if (end == std::string::npos) return prefix->truncated;
  return end + 1 < prefix->bytes.size() || prefix->truncated;
}

// A journal that a kill left before its first entry was in: nothing, blank lines, or the start of that
// entry's write cut short. A line past the bound, or a whole line, holds an entry or is damage: kept.
bool journal_holds_no_entry(const std::filesystem::path& journal) {
  auto prefix =
      kernel::util::read_regular_file_prefix(journal.string(), kUnstartedJournalBound, kernel::util::FinalLink::refuse);
  if (!prefix || prefix->truncated) return false;
  const std::string_view text = prefix->bytes;
  const auto lf = text.rfind('\n');
  const std::string_view whole = lf == std::string_view::npos ? std::string_view() : text.substr(0, lf + 1);
  const std::string_view rest = lf == std::string_view::npos ? text : text.substr(lf + 1);
  return kernel::text::is_blank(whole) && (kernel::text::is_blank(rest) || adapters::detail::may_be_torn_write(rest));
}

// What a store's whole content is when not one line of its format is in it: bytes without a line end
// that no record's write starts, all zeros (what some file systems leave of a file a crash caught) or
// junk. A record's write cut short, an object or array not closed yet, is a torn last line instead.
enum class NoLine { none, zeros, junk };

NoLine no_line_of_format(const std::filesystem::path& file) {
  auto opened = kernel::util::open_regular_file(file, kernel::util::FileAccess::read);
  if (!opened) return NoLine::none;
  adapters::detail::JsonShape shape;
  bool zeros = true;
  std::uint64_t total = 0;
  std::string block(64 * 1024, '\0');
  for (;;) {
    const ssize_t n = ::read(opened->get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return NoLine::none;
    if (n == 0) break;
    const std::string_view bytes(block.data(), static_cast<std::size_t>(n));
    // A line end: the store has lines, which its reader judges one by one.
    if (bytes.find('\n') != std::string_view::npos) return NoLine::none;
    shape.feed(bytes);
    zeros = zeros && bytes.find_first_not_of('\0') == std::string_view::npos;
    total += static_cast<std::uint64_t>(n);
  }
  if (total == 0 || shape.is_open_value() || shape.may_be_whole()) return NoLine::none;
  return zeros ? NoLine::zeros : NoLine::junk;
}

// ": empty", ": missing", ": zero-filled" or ": junk without a line end", or none when the store holds lines.
std::optional<std::string> store_without_lines(const std::filesystem::path& file) {
  struct stat st {};
  const int found = inspect(file, st);
  if (found == ENOENT) return ": missing";
  if (found != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (st.st_size == 0) return ": empty";
  switch (no_line_of_format(file)) {
    case NoLine::zeros:
      return ": zero-filled";
    case NoLine::junk:
      return ": junk without a line end";
    case NoLine::none:
      break;
  }
  return std::nullopt;
}

// True when a lock file is held by some process right now.
bool lock_is_held(const std::filesystem::path& lock_path) {
  auto opened = kernel::util::open_regular_file(lock_path, kernel::util::FileAccess::read);
  if (!opened) return !opened.error().missing();  // unreadable: assume somebody's
  const int fd = opened->get();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return true;
  ::flock(fd, LOCK_UN);
  return false;
}

// How long after its last change a session folder is still swept for what a kill left in it.
constexpr std::time_t kLeftoverSweepSeconds = 7 * 24 * 3600;

// `other`: a session folder whose journal holds entries; `journal_less`: one whose journal is missing or
// holds none, not (yet) abandoned.
enum class FolderState { other, journal_less, abandoned };

// `st` is the folder's own metadata.
FolderState journal_state(const std::filesystem::path& folder, const struct stat& st, std::time_t now) {
  // Nearly every folder has its journal with entries: one look at its size (and, for a small one, its
  // first line) settles it without listing the folder. A journal a kill left before its first entry counts
  // as none.
  if (struct stat journal {}; const int found = inspect(folder / "journal.jsonl", journal)) {
    if (found != ENOENT) return FolderState::other;
  } else if (!S_ISREG(journal.st_mode) || journal.st_size > static_cast<off_t>(kUnstartedJournalBound) ||
             !journal_holds_no_entry(folder / "journal.jsonl")) {
    return FolderState::other;
  }
  std::time_t newest = st.st_mtime;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return FolderState::journal_less;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "journal.jsonl" && !is_creation_entry(name)) return FolderState::journal_less;
    struct stat entry {};
    if (inspect(it->path(), entry) != 0) return FolderState::journal_less;
    if (name == "content-blobs") {
      if (!S_ISDIR(entry.st_mode) || !std::filesystem::is_empty(it->path(), ec) || ec) return FolderState::journal_less;
    } else if (!S_ISREG(entry.st_mode)) {
      return FolderState::journal_less;
    } else if (name == "journal.jsonl" && !journal_holds_no_entry(it->path())) {
      return FolderState::other;  // an entry came meanwhile
    } else if (name == "log.jsonl" && events_past_start(it->path())) {
      // A session whose journal was removed: its records are no creation's, and stay.
      return FolderState::journal_less;
    }
    newest = std::max(newest, entry.st_mtime);
  }
  if (ec || now - newest < kAbandonedSessionAgeSeconds) return FolderState::journal_less;
  return lock_is_held(folder / "session.lock") ? FolderState::journal_less : FolderState::abandoned;
}

// Whether `folder` holds a session temporary nothing changed since `changed_by`.
bool holds_temporary_older_than(const std::filesystem::path& folder, std::time_t changed_by) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!is_session_temporary(it->path().filename().string())) continue;
    struct stat st {};
    if (inspect(it->path(), st) == 0 && S_ISREG(st.st_mode) && st.st_mtime <= changed_by) return true;
  }
  return false;
}

// The session temporaries in `folder`; with `changed_by`, only those nothing changed since then.
void remove_temporaries(const std::filesystem::path& folder, std::optional<std::time_t> changed_by) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    if (!is_session_temporary(path.filename().string())) continue;
    struct stat st {};
    if (inspect(path, st) == 0 && S_ISREG(st.st_mode) && (!changed_by || st.st_mtime <= *changed_by)) {
      ::unlink(path.c_str());
    }
  }
}

}  // namespace

void remove_abandoned_session_folders(const std::filesystem::path& sessions_root, const std::filesystem::path& keep) {
  const std::time_t now = std::time(nullptr);
  std::error_code ec;
  std::filesystem::directory_iterator it(sessions_root, ec);
  std::vector<std::filesystem::path> abandoned;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!keep.empty() && it->path() == keep) continue;
    struct stat st {};
    if (inspect(it->path(), st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const FolderState state = journal_state(it->path(), st, now);
    if (state == FolderState::abandoned) {
      abandoned.push_back(it->path());
      continue;
    }
    // What a kill left half-made in any other session goes too: that session may never be opened again
    // (a newer one is the latest). Its old temporaries go while nobody holds it: the phone's metadata is
    // written before the lock is taken. Only a folder with such a temporary is probed: a new one may be
    // another process's session between its creation and its lock, and a probe holding the lock then
    // makes that one fail. Its blob store's pending folders go while no put runs (`remove_abandoned_pending`).
    // A leftover changed its folder when it was made, and every start since swept it: only folders changed
    // within the window are listed, so a start costs what the home's recent sessions cost, not all of them.
    const auto recent = [now](const struct stat& folder) { return now - folder.st_mtime < kLeftoverSweepSeconds; };
    if ((state == FolderState::journal_less || recent(st)) &&
        holds_temporary_older_than(it->path(), now - kAbandonedSessionAgeSeconds) &&
        !lock_is_held(it->path() / "session.lock")) {
      remove_temporaries(it->path(), now - kAbandonedSessionAgeSeconds);
    }
    if (struct stat blobs {}; inspect(it->path() / "content-blobs", blobs) == 0 && S_ISDIR(blobs.st_mode) &&
                              recent(blobs)) {
      adapters::FsContentBlobStore::remove_abandoned_pending(it->path() / "content-blobs");
    }
  }
  for (const auto& folder : abandoned) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

namespace {

// A store of the session folder a start reads ("" for the folder itself), and whether the session writes it.
struct SessionStore {
  std::string_view name;
  bool folder;
  bool written;
};
constexpr SessionStore kSessionStores[] = {{"", true, true},
                                           {"journal.jsonl", false, true},
                                           {"log.jsonl", false, true},
                                           {"tasks.json", false, true},
                                           {"content-blobs", true, true},
                                           {"companion-receipts.jsonl", false, true},
                                           {"controller-lease.json", false, false}};

std::filesystem::path store_path(const std::filesystem::path& folder, const SessionStore& store) {
  return store.name.empty() ? folder : folder / store.name;
}

}  // namespace

std::optional<UnreadablePart> unreadable_session_part(const std::filesystem::path& folder) {
  // Its markers are not among the stores: one that does not read leaves the session (a damage marker is
  // there only for a damaged session).
  for (const auto& store : kSessionStores) {
    const auto path = store_path(folder, store);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return UnreadablePart{"cannot read " + path.string() + ": " + sys_error(errno), path};
    }
    if (store.folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) continue;
    if (::faccessat(AT_FDCWD, path.c_str(), store.folder ? R_OK | X_OK : R_OK, AT_EACCESS) != 0) {
      return UnreadablePart{"cannot read " + path.string() + ": " + sys_error(errno), path};
    }
  }
  return std::nullopt;
}

std::optional<std::string> unwritable_session_part(const std::filesystem::path& folder) {
  // Files are appended to or replaced in the folder; folders get new entries.
  for (const auto& store : kSessionStores) {
    if (!store.written) continue;
    const auto path = store_path(folder, store);
    if (::faccessat(AT_FDCWD, path.c_str(), store.folder ? W_OK | X_OK : W_OK, AT_EACCESS) == 0 || errno == ENOENT) {
      continue;
    }
    return "cannot write " + path.string() + ": " + sys_error(errno);
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, Error> set_aside_session_file(const std::filesystem::path& path) {
  const std::string base = path.string() + ".damaged";
  for (unsigned n = 1; n < 1000; ++n) {
    const std::filesystem::path aside = n == 1 ? base : base + "." + std::to_string(n);
    // Never over an earlier one: each is kept.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      if (auto synced = sync_session_folder(path.parent_path()); !synced) return std::unexpected(synced.error());
      return aside;
    }
    if (errno != EEXIST) {
      return fail_with(ErrorCode::Io, "set aside " + path.string() + " as " + aside.string() + ": " + sys_error(errno));
    }
  }
  return fail_with(ErrorCode::Io, "set aside " + path.string() + ": every name beside it is taken");
}

std::optional<std::string> missing_journal(const std::filesystem::path& folder) {
  const auto journal = folder / "journal.jsonl";
  const auto without = store_without_lines(journal);
  if (!without || !events_past_start(folder / "log.jsonl")) return std::nullopt;
  return journal.string() + *without + " beside an event log that holds the session's events";
}

std::optional<std::string> missing_event_log(const std::filesystem::path& folder) {
  struct stat journal {};
  if (inspect(folder / "journal.jsonl", journal) != 0 || !S_ISREG(journal.st_mode) || journal.st_size == 0 ||
      no_line_of_format(folder / "journal.jsonl") != NoLine::none) {
    return std::nullopt;
  }
  const auto log = folder / "log.jsonl";
  const auto without = store_without_lines(log);
  if (!without) return std::nullopt;
  return log.string() + *without + " beside a journal that holds entries";
}

void remove_stale_temporaries(const std::filesystem::path& session_dir) {
  remove_temporaries(session_dir, std::nullopt);
}

namespace {

// A link the user made to keep every session on another disk: it leads to a folder of theirs.
bool user_folder_elsewhere(const std::filesystem::path& link, const struct stat& st) {
  struct stat target {};
  return S_ISLNK(st.st_mode) && ::stat(link.c_str(), &target) == 0 && S_ISDIR(target.st_mode) &&
         (target.st_uid == ::geteuid() || ::geteuid() == 0);
}

}  // namespace

std::expected<void, Error> create_private_session_dir(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return fail_with(ErrorCode::Failed, "session directory has no parent");

  struct stat st {};
  if (int err = inspect(parent, st); err == ENOENT) {
    // The folder of every session is as private as the sessions in it.
    if (auto made = kernel::util::create_dir_private_if_missing(parent); !made) {
      return fail_with(ErrorCode::Io, "mkdir " + made.error().subject.string() + ": " +
                             (made.error().code ? made.error().code.message() : made.error().cause));
    }
  } else if (err != 0) {
    return fail_with(ErrorCode::Io, "inspect " + parent.string() + ": " + sys_error(err));
  } else if (!S_ISDIR(st.st_mode) && !user_folder_elsewhere(parent, st)) {
    return fail_with(ErrorCode::Failed, "session directory parent " + parent.string() + " is not a real directory");
  }

  bool created = false;
  if (int err = inspect(path, st); err == ENOENT) {
    if (::mkdir(path.c_str(), 0700) != 0) return fail_with(ErrorCode::Io, "mkdir " + path.string() + ": " + sys_error(errno));
    created = true;
  } else if (err != 0) {
    return fail_with(ErrorCode::Io, "inspect " + path.string() + ": " + sys_error(err));
  } else if (!S_ISDIR(st.st_mode)) {
    return fail_with(ErrorCode::Failed, "session path " + path.string() + " is not a real directory");
  }

  if (int err = inspect(path, st); err != 0) return fail_with(ErrorCode::Io, "inspect " + path.string() + ": " + sys_error(err));
  if (created) {
    // mkdir's mode is masked by the umask; set it exactly.
    if (::chmod(path.c_str(), 0700) != 0) return fail_with(ErrorCode::Io, "protect " + path.string() + ": " + sys_error(errno));
  } else if ((st.st_mode & 077) != 0) {
    return fail_with(ErrorCode::Failed, "session directory " + path.string() + " is group/world accessible");
  }
  return {};
}

std::expected<void, Error> sync_session_folder(const std::filesystem::path& folder) {
  kernel::util::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0 || ::fsync(dir.get()) != 0) {
    const int err = errno;
    return fail_with(ErrorCode::Io, "sync private session metadata directory " + folder.string() + ": " + sys_error(err));
  }
  return {};
}

namespace {

// A metadata file written under its temporary name and not yet synced.
struct StagedFile {
  std::filesystem::path temp;
  kernel::util::Fd fd;
};

std::expected<StagedFile, std::string> stage_session_file(const std::filesystem::path& path, std::string_view bytes) {
  struct stat st {};
  if (int err = inspect(path, st); err != 0 && err != ENOENT) {
    return std::unexpected("inspect session metadata " + path.string() + ": " + sys_error(err));
  } else if (err == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected("session metadata " + path.string() + " is not a regular file");
    if ((st.st_mode & 077) != 0) {
      return std::unexpected("session metadata " + path.string() + " is group/world accessible");
    }
  }
  const auto parent = path.parent_path();
  if (parent.empty()) return std::unexpected(std::string("session metadata has no parent"));
  const std::string name = path.filename().string();
  if (name.empty() || !kernel::text::is_valid_utf8(name)) {
    return std::unexpected(std::string("session metadata file name is invalid"));
  }
  StagedFile staged{parent / ("." + name + "." + kernel::util::random_uuid_v4() + ".tmp"), kernel::util::Fd()};
  staged.fd = kernel::util::Fd(::open(staged.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (staged.fd.get() < 0) {
    // Nothing of ours exists at the temporary name: never remove what we did not create.
    return std::unexpected("create private session metadata in " + parent.string() + ": " + sys_error(errno));
  }
  auto fail = [&](std::string text) -> std::expected<StagedFile, std::string> {
    ::unlink(staged.temp.c_str());
    return std::unexpected(std::move(text));
  };
  if (::fchmod(staged.fd.get(), 0600) != 0) {
    const int err = errno;
    return fail("create private session metadata " + path.string() + ": " + sys_error(err));
  }
  if (!kernel::util::write_all(staged.fd.get(), bytes)) {
    const int err = errno;
    return fail("persist private session metadata " + path.string() + ": " + sys_error(err));
  }
  return staged;
}

// Asks the system to start writing the file's data now, so that the data of several files goes to the
// disk together and each file's sync then mostly waits for writes already under way.
void start_writeback(int fd) {
#ifdef __linux__
  (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
#endif
}

}  // namespace

std::expected<void, SessionFileError> write_private_session_files(std::span<const SessionFileWrite> files) {
  std::vector<StagedFile> staged;
  staged.reserve(files.size());
  auto fail = [&](std::size_t index, std::string text) -> std::expected<void, SessionFileError> {
    for (const StagedFile& file : staged) ::unlink(file.temp.c_str());
    return std::unexpected(SessionFileError{index, std::move(text)});
  };
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto file = stage_session_file(files[i].path, files[i].bytes);
    if (!file) return fail(i, std::move(file.error()));
    staged.push_back(std::move(*file));
  }
  if (staged.size() > 1) {
    for (const StagedFile& file : staged) start_writeback(file.fd.get());
  }
  for (std::size_t i = 0; i < staged.size(); ++i) {
    const std::string persist = "persist private session metadata " + files[i].path.string() + ": ";
    if (::fsync(staged[i].fd.get()) != 0) return fail(i, persist + sys_error(errno));
    if (::close(staged[i].fd.release()) != 0) return fail(i, persist + sys_error(errno));
  }
  for (std::size_t i = 0; i < staged.size(); ++i) {
    if (::rename(staged[i].temp.c_str(), files[i].path.c_str()) != 0) {
      const int err = errno;
      const std::string text = "activate private session metadata " + files[i].path.string() + ": " + sys_error(err);
      staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(i));
      return fail(i, text);
    }
  }
  return {};
}

std::expected<void, Error> write_private_session_file(const std::filesystem::path& path, std::string_view bytes,
                                                      FolderSync sync) {
  const SessionFileWrite file{path, bytes};
  if (auto written = write_private_session_files(std::span(&file, 1)); !written) {
    return fail_with(ErrorCode::Io, std::move(written.error().message));
  }
  if (sync == FolderSync::caller) return {};
  return sync_session_folder(path.parent_path());
}

std::expected<void, Error> write_content_damage_marker(const std::filesystem::path& folder, std::string_view failure) {
  // One line with its line end: a marker a crash cut short is told from a whole one.
  if (auto written = write_private_session_file(folder / kContentDamageMarker, std::string(failure) + "\n"); !written) {
    return fail_with(written.error().code(), "write durable content damage marker: " + written.error().message());
  }
  return {};
}

namespace {

// What a request remembers of a damaged blob: "validate durable content {sha256}: {why}" or "durable
// content {sha256} identity mismatch", printable text on one line.
bool is_content_damage_text(std::string_view text) {
  constexpr std::string_view kValidate = "validate durable content ";
  constexpr std::string_view kMismatch = " identity mismatch";
  constexpr std::string_view kDurable = "durable content ";
  constexpr std::size_t kDigest = 64;
  if (!kernel::text::is_valid_utf8(text)) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  if (text.starts_with(kValidate)) {
    text.remove_prefix(kValidate.size());
    return text.size() > kDigest + 2 && kernel::util::is_sha256_hex(text.substr(0, kDigest)) &&
           text.substr(kDigest, 2) == ": ";
  }
  return text.size() == kDurable.size() + kDigest + kMismatch.size() && text.starts_with(kDurable) &&
         kernel::util::is_sha256_hex(text.substr(kDurable.size(), kDigest)) && text.ends_with(kMismatch);
}

}  // namespace

std::optional<std::string> read_content_damage_marker(const std::filesystem::path& folder) {
  constexpr std::uint64_t kMarkerBound = 65536;
  const auto path = folder / kContentDamageMarker;
  auto opened = kernel::util::open_regular_file(path, kernel::util::FileAccess::read);
  if (!opened) {
    if (opened.error().missing()) return std::nullopt;
    return path.string() + ": " + opened.error().text;
  }
  auto read = kernel::util::read_regular_fd_prefix(opened->get(), kMarkerBound);
  if (!read) return path.string() + ": " + read.error();
  std::string_view text = read->bytes;
  if (text.empty()) return path.string() + ": empty";
  // The marker is told by its file, never by bytes that are no record: junk or zeros printed, or a path
  // cut short that names no file.
  if (text.find_first_not_of('\0') == std::string_view::npos) {
    return path.string() + ": zero-filled, holds no record of a damaged blob";
  }
  const bool whole = !read->truncated && text.ends_with('\n');
  if (whole) text.remove_suffix(1);
  if (!is_content_damage_text(text)) return path.string() + ": junk, holds no record of a damaged blob";
  if (!whole) return path.string() + ": cut short, holds no whole record of a damaged blob";
  return std::string(text);
}

std::string_view strategy_digest(std::string_view strategy) {
  struct Entry {
    std::string_view name;
    std::string_view digest;
  };
  static constexpr Entry kDigests[] = {
      {"success-40k-v1", "30299f3267aea79bec278e538384f4913f29ae6a5c07b54c0d84f7bd71bcc823"},
      {"success-40k-exact-history-v1", "e6a7d2946efd7fda5260c75a3ff19581572f50f6fc64d46d0ce5cdce58f60a6b"},
      {"success-40k-headroom-v1", "fbe973f5082692e94b6e3a5eac7c94bffb1666a34c149b6c64cec9e9446522f4"},
      {"success-40k-headroom-v2", "4d3644c2789654fac3ace49f0555f24f720e5c496f3b0790b62e2460b2ea8348"},
      {"success-40k-headroom-v3", "cc8286965ebaeb2bbaa278d05c489fe261e8b1012a7e892899356b183acf9feb"},
      {"success-40k-grounded-v4", "501cf9e759bf6ea87ea6c871d4f1800cfb5f284d543ecd02fe89cc754f5e5900"},
      {"success-64k-v1", "178866bd7a532d36ae7ed44d031d32543802afa7ae96b1752046a312d61a8cea"},
  };
  for (const auto& e : kDigests)
    if (e.name == strategy) return e.digest;
  return "custom";
}

std::string contract_text(std::string_view session_id, const kernel::model::ContextCfg* context,
                          const kernel::model::ToolsCfg* tools) {
  if (context == nullptr && tools == nullptr) return "";
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::ostringstream out;
  out << "[FM-008 contract] session=" << session_id << "\n";
  if (context != nullptr) {
    const auto& c = *context;
    out << "  context: strategy=" << c.strategy << " strategy_digest=" << strategy_digest(c.strategy)
        << " budget_tier=" << c.budget_tier << " request_budget_tokens=" << c.request_budget_tokens
        << " output_reserve_tokens=" << c.output_reserve_tokens
        << " epoch_replacement_target_tokens=" << c.epoch_replacement_target_tokens << " recency_n=" << c.recency_n
        << " tool_result_cap_chars=" << c.tool_result_cap_chars
        << " tool_result_cap_enabled=" << b(c.tool_result_cap_enabled) << " context_manager=" << c.context_manager
        << "\n";
  }
  if (tools != nullptr) {
    const auto& t = *tools;
    out << "  tools: max_input_chars=" << t.max_input_chars << " enforce_cap=" << b(t.enforce_cap) << " applies_to=[";
    for (size_t i = 0; i < t.applies_to.size(); ++i) out << (i ? ", " : "") << '"' << t.applies_to[i] << '"';
    out << "] tool_args_offload_chars=" << t.tool_args_offload_chars << " offload_dir_name=" << t.offload_dir_name
        << " offload_keep_digest_only=" << b(t.offload_keep_digest_only) << "\n";
  }
  return out.str();
}

std::string compose_system_prompt(const std::filesystem::path& workspace, std::string_view base) {
  // A cloned repository brings its own AGENTS.md: it is read only as a regular file inside the
  // workspace (a link that leaves it is not followed), without waiting and within a bound, so it
  // can neither show the model another file nor hang or flood the session.
  auto folder = kernel::tools::WorkspaceFolder::open(workspace.string());
  if (!folder) return std::string(base);
  // One byte more than is used, so that the cut can see where the character at the bound begins.
  auto read = kernel::tools::read_workspace_file_prefix(**folder, "AGENTS.md", kMaxAgentsBytes + 1);
  if (!read) return std::string(base);
  std::string_view text = read->bytes;
  if (text.size() > kMaxAgentsBytes) {
    text = kernel::text::truncate_bytes(text, kMaxAgentsBytes);
    const std::string notice = "[mirvak] AGENTS.md holds more than " + std::to_string(kMaxAgentsBytes) +
                               " bytes; only its first " + std::to_string(text.size()) + " bytes are used\n";
    std::fputs(notice.c_str(), stderr);
    std::fflush(stderr);
  }
  if (!kernel::text::is_valid_utf8(text) || kernel::text::is_blank(text)) return std::string(base);
  std::string out(kernel::text::trim_end(text));
  out += "\n\n";
  out += base;
  return out;
}

}  // namespace mirvak::app
