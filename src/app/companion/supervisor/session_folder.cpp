/*
 * Decides which session folders the host may take on, and reads and writes the small metadata
 * record of a new session. Markers and record are read through the private-file reader with one
 * size limit, and whatever cannot be read counts as missing, not as an error. The hosting check
 * looks at the folder itself, then at its markers, and turns to the record only when both markers
 * are absent. That record is therefore what admits a new session until its markers exist.
 */
#include "app/companion/supervisor/session_folder.hpp"

#include "app/compose/session_files.hpp"
#include "kernel/json/json.hpp"
#include "kernel/text/utf8.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/private_fs.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::app::companion::supervisor {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultTitle = "New Session";
// Markers and metadata are a few hundred bytes; anything far larger is not ours.
constexpr std::uint64_t kSmallFileLimit = 64 * 1024;

/// The trimmed text of a private marker file; nothing when it is absent, unreadable, a link or shared.
std::optional<std::string> read_marker(const fs::path& path) {
  auto read = kernel::util::read_private_file(path, kSmallFileLimit);
  if (!read || !*read) return std::nullopt;
  return std::string(kernel::text::trim(**read));
}

// Stricter than an empty result of `read_marker`: a link, even a dangling one, counts as present
// because the link itself is examined, and so does a path that fails with any other error.
bool marker_absent(const fs::path& path) {
  std::error_code ec;
  (void)fs::symlink_status(path, ec);
  return ec == std::errc::no_such_file_or_directory;
}

}  // namespace

std::string workspace_display_name(const fs::path& canonical_workspace) {
  // The root directory has no last component, so "/" gives "workspace" while "/srv/demo" gives
  // "demo".
  const std::string name = kernel::text::utf8_lossy(canonical_workspace.filename().string());
  return name.empty() ? std::string("workspace") : name;
}

std::string session_title(const std::optional<std::string>& requested) {
  const std::string_view trimmed = kernel::text::trim(requested ? std::string_view(*requested) : kDefaultTitle);
  return std::string(kernel::text::truncate_scalars(trimmed, kMaxTitleCharacters));
}

std::optional<session::SessionMetadata> read_listed_metadata(const fs::path& folder, std::string_view session_id) {
  auto read = kernel::util::read_private_file(folder / session::kSessionMetadataFileName, kSmallFileLimit);
  if (!read || !*read) return std::nullopt;
  auto metadata = session::read_session_metadata(**read);
  // The id in the record must match the one asked for, so a record copied in from another
  // session's folder is not taken.
  if (!metadata || metadata->schemaVersion != 1 || metadata->sessionId != session_id) return std::nullopt;
  return std::move(*metadata);
}

std::expected<void, Error> check_hostable_folder(const fs::path& folder, std::string_view session_id,
                                                 const fs::path& canonical_workspace, std::string_view display_name) {
  std::error_code ec;
  const auto status = fs::symlink_status(folder, ec);
  // A missing folder passes this line on purpose and gets the same refusal as a file or a link
  // below.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail_with(ErrorCode::Io, ec.message());
  if (ec || status.type() != fs::file_type::directory) return fail_with(ErrorCode::Failed, kSessionNotAvailable);

  // Hosting rewrites the markers and runs the history in this workspace: only this workspace's own
  // top-level sessions qualify, never another workspace's or a sub-agent's.
  const std::string wanted = kernel::text::utf8_lossy(canonical_workspace.string());
  const auto workspace = read_marker(folder / "workspace");
  // A readable workspace marker settles the matter: on a mismatch the record is not consulted.
  if (workspace) {
    const auto kind = read_marker(folder / "session_kind");
    if (*workspace == wanted && kind && *kind == "root") return {};
    return fail_with(ErrorCode::Failed, kSessionNotAvailable);
  }
  // A session `start_session` created whose first hosting never got as far as its markers.
  if (marker_absent(folder / "workspace") && marker_absent(folder / "session_kind")) {
    // The record holds the display name, not the path, so it is compared with `display_name`
    // instead of `wanted`.
    const auto metadata = read_listed_metadata(folder, session_id);
    if (metadata && metadata->workspace == display_name) return {};
  }
  return fail_with(ErrorCode::Failed, kSessionNotAvailable);
}

std::expected<void, Error> write_session_metadata(const fs::path& metadata_path,
                                                  const session::SessionMetadata& metadata) {
  const fs::path folder = metadata_path.parent_path();
  if (folder.empty()) return fail_with(ErrorCode::Failed, "Session metadata has no parent");
  if (auto made = create_private_session_dir(folder); !made) return std::unexpected(std::move(made.error()));
  auto text = kernel::json::to_json(metadata);
  if (!text) return fail_with(ErrorCode::Failed, text.error().message);
  kernel::util::PrivateWriteOptions options;
  // The random part keeps two writers from sharing one temporary file.
  options.temp_name = [](std::string_view) { return ".mobile-session-" + kernel::util::uuid_v4() + ".tmp"; };
  if (auto written = kernel::util::write_private_file_atomic(metadata_path, *text, options); !written) {
    return fail_with(ErrorCode::Io, written.error().to_string());
  }
  return {};
}

}  // namespace mirvak::app::companion::supervisor
