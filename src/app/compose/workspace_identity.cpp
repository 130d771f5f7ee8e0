/*
 * Works out which folder a workspace path reaches, turns that into one line of text and reads it
 * back strictly, then judges whether two such records mean the same folder. A record starts from
 * stat's device and inode; on Linux a birth time and a generation number are added where they can
 * be had, since an inode number alone can pass to a later folder. The writer and the parser must
 * agree on field order and spacing, or records already on disk stop reading. The two comparisons
 * at the end share one helper but treat missing evidence in opposite ways.
 */
#include "app/compose/workspace_identity.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "kernel/text/utf8.hpp"
#include "kernel/util/fd.hpp"
#include "kernel/util/regular_file.hpp"

namespace mirvak::app {
namespace {

// One line of two numbers, the optional fields and a path; a longer file is none.
constexpr std::uint64_t kIdentityBound = 65536;

// Takes a decimal number and the one space after it off the front of `text`, so calls in a row
// walk along the line: "2049 77 /w" gives 2049 and leaves "77 /w". A sign, an empty field or a
// value past 64 bits gives none, and `text` is then unchanged.
std::optional<std::uint64_t> number_at(std::string_view& text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + space, value);
  if (ec != std::errc() || end != text.data() + space) return std::nullopt;
  text.remove_prefix(space + 1);
  return value;
}

// "{seconds}.{nine digits}", as written.
bool is_birth_text(std::string_view text) {
  const auto dot = text.find('.');
  // "12.000000005" has its dot at 2 and size 12, so 12 - 2 - 1 = 9 digits follow. A second dot
  // fails the digit test below.
  if (dot == std::string_view::npos || dot == 0 || text.size() - dot - 1 != 9) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i != dot && (text[i] < '0' || text[i] > '9')) return false;
  }
  return true;
}

// Reads the fields in the one order `workspace_identity_text` writes them. Both optional fields
// may be absent, but one that is there must be well formed, or the whole record is refused.
std::optional<WorkspaceIdentity> parse_identity(std::string_view text) {
  const auto device = number_at(text);
  const auto inode = device ? number_at(text) : std::nullopt;
  if (!inode) return std::nullopt;
  WorkspaceIdentity identity{*device, *inode, std::nullopt, std::nullopt, {}};
  constexpr std::string_view kBirth = "birth=";
  constexpr std::string_view kGeneration = "generation=";
  if (text.starts_with(kBirth)) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto birth = text.substr(kBirth.size(), space - kBirth.size());
    if (!is_birth_text(birth)) return std::nullopt;
    identity.birth = std::string(birth);
    text.remove_prefix(space + 1);
  }
  if (text.starts_with(kGeneration)) {
    text.remove_prefix(kGeneration.size());
    identity.generation = number_at(text);
    if (!identity.generation) return std::nullopt;
  }
  // What is left is the path, spaces included. Fields out of order or of an unknown name end up
  // here too and fail, because they do not start with '/'.
  if (!text.starts_with('/') || text.find('\n') != std::string_view::npos || !kernel::text::is_valid_utf8(text)) {
    return std::nullopt;
  }
  identity.path = std::string(text);
  return identity;
}

// What both records know of what tells one folder from a later one with its inode: none when neither
// field is known to both, else whether every such field agrees.
std::optional<bool> strong_fields_agree(const WorkspaceIdentity& a, const WorkspaceIdentity& b) {
  std::optional<bool> agree;
  if (a.birth && b.birth) agree = *a.birth == *b.birth;
  // A birth time that already differed keeps the answer false, whatever the generations say; with
  // no birth time to compare, the generation decides alone.
  if (a.generation && b.generation) agree = agree.value_or(true) && *a.generation == *b.generation;
  return agree;
}

}  // namespace

std::optional<WorkspaceIdentity> workspace_identity_of(const std::filesystem::path& workspace,
                                                       std::string marker_text) {
  struct stat st {};
  if (::stat(workspace.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  WorkspaceIdentity identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                             std::nullopt, std::nullopt, std::move(marker_text)};
#ifdef __linux__
  struct statx sx {};
  // The path is looked up again here, so the inode must match the one from stat: a folder swapped
  // in between would otherwise lend its birth time to the wrong identity.
  if (::statx(AT_FDCWD, workspace.c_str(), 0, STATX_BTIME | STATX_INO, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0 &&
      sx.stx_ino == st.st_ino) {
    char birth[48];
    std::snprintf(birth, sizeof birth, "%lld.%09u", static_cast<long long>(sx.stx_btime.tv_sec),
                  static_cast<unsigned>(sx.stx_btime.tv_nsec));
    // A time before the epoch would be printed with a '-', which `is_birth_text` refuses, making
    // the whole record unreadable; it is left out instead.
    if (sx.stx_btime.tv_sec >= 0) identity.birth = birth;
  }
  // The generation number is drawn anew for each inode where the file system keeps one: a folder given a
  // deleted one's inode within the same clock tick still differs there.
  kernel::util::Fd dir(::open(workspace.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  struct stat opened {};
  int generation = 0;
  // The opened folder is checked against the first stat for the same reason. When any step fails
  // the generation stays unknown, and the identity is still returned.
  if (dir.get() >= 0 && ::fstat(dir.get(), &opened) == 0 && opened.st_ino == st.st_ino && opened.st_dev == st.st_dev &&
      ::ioctl(dir.get(), FS_IOC_GETVERSION, &generation) == 0) {
    // Going through 32 unsigned bits keeps a negative int from being widened with its sign: -1
    // becomes 4294967295.
    identity.generation = static_cast<std::uint32_t>(generation);
  }
#endif
  return identity;
}

// Gives, for example, "2049 77 birth=12.000000005 generation=9 /w". The path goes last because it
// may hold spaces, and no line end is added.
std::string workspace_identity_text(const WorkspaceIdentity& identity) {
  std::string text = std::to_string(identity.device) + " " + std::to_string(identity.inode) + " ";
  if (identity.birth) text += "birth=" + *identity.birth + " ";
  if (identity.generation) text += "generation=" + std::to_string(*identity.generation) + " ";
  return text + identity.path;
}

std::expected<std::optional<WorkspaceIdentity>, std::string> read_workspace_identity_record(
    const std::filesystem::path& session_folder) {
  const auto path = session_folder / kWorkspaceIdentityFileName;
  auto opened = kernel::util::open_regular_file(path, kernel::util::FileAccess::read);
  if (!opened) {
    if (opened.error().missing() || opened.error().code == EACCES) return std::optional<WorkspaceIdentity>{};
    return std::unexpected(path.string() + ": " + opened.error().text);
  }
  auto read = kernel::util::read_regular_fd_prefix(opened->get(), kIdentityBound);
  if (!read) return std::unexpected(path.string() + ": " + read.error());
  std::string_view text = read->bytes;
  if (text.empty()) return std::unexpected(path.string() + ": empty");
  if (text.find_first_not_of('\0') == std::string_view::npos) return std::unexpected(path.string() + ": zero-filled");
  if (text.ends_with('\n')) text.remove_suffix(1);
  // A file longer than the bound is refused even if its prefix would parse, since its path would
  // be cut short.
  auto identity = read->truncated ? std::nullopt : parse_identity(text);
  if (!identity) return std::unexpected(path.string() + ": holds no folder identity");
  return identity;
}

// Folds damage and absence into the same empty answer; a caller that must tell them apart uses the
// record reader above.
std::optional<WorkspaceIdentity> read_workspace_identity(const std::filesystem::path& session_folder) {
  auto record = read_workspace_identity_record(session_folder);
  if (!record) return std::nullopt;
  return std::move(*record);
}

bool same_folder_moved(const WorkspaceIdentity& recorded, const WorkspaceIdentity& current) {
  if (recorded.device != current.device || recorded.inode != current.inode) return false;
  // With nothing to compare, the answer is no: a matching inode may have been given to a new
  // folder.
  return strong_fields_agree(recorded, current).value_or(false);
}

bool made_again_at_path(const WorkspaceIdentity& recorded, const WorkspaceIdentity& current) {
  if (recorded.inode != current.inode) return true;
  // Here the doubt goes the other way: an equal inode with no field known to both counts as the
  // same folder, and only a field that differs says it was made again.
  return !strong_fields_agree(recorded, current).value_or(true);
}

}  // namespace mirvak::app
