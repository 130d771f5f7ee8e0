#include "app/compose/workspace_identity.hpp"

#include <sys/stat.h>

#include <charconv>

#include "kernel/text/utf8.hpp"
#include "kernel/util/regular_file.hpp"

namespace mirvak::app {
namespace {

// One line of two numbers and a path; a longer file is none.
constexpr std::uint64_t kIdentityBound = 65536;

std::optional<std::uint64_t> number_at(std::string_view& text) {
  const auto space = text.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + space, value);
  if (ec != std::errc() || end != text.data() + space) return std::nullopt;
  text.remove_prefix(space + 1);
  return value;
}

}  // namespace

std::optional<WorkspaceIdentity> workspace_identity_of(const std::filesystem::path& workspace,
                                                       std::string marker_text) {
  struct stat st {};
  if (::stat(workspace.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return WorkspaceIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                           std::move(marker_text)};
}

std::string workspace_identity_text(const WorkspaceIdentity& identity) {
  return std::to_string(identity.device) + " " + std::to_string(identity.inode) + " " + identity.path;
}

std::optional<WorkspaceIdentity> read_workspace_identity(const std::filesystem::path& session_folder) {
  auto read = kernel::util::read_regular_file_prefix((session_folder / kWorkspaceIdentityFileName).string(),
                                                     kIdentityBound, kernel::util::FinalLink::refuse);
  if (!read || read->truncated) return std::nullopt;
  std::string_view text = read->bytes;
  if (text.ends_with('\n')) text.remove_suffix(1);
  WorkspaceIdentity identity;
  const auto device = number_at(text);
  const auto inode = device ? number_at(text) : std::nullopt;
  if (!inode || !text.starts_with('/') || text.find('\n') != std::string_view::npos ||
      !kernel::text::is_valid_utf8(text)) {
    return std::nullopt;
  }
  return WorkspaceIdentity{*device, *inode, std::string(text)};
}

bool same_workspace_folder(const WorkspaceIdentity& recorded, const WorkspaceIdentity& current) {
  if (recorded.inode != current.inode) return false;
  return recorded.device == current.device || recorded.path == current.path;
}

}  // namespace mirvak::app
