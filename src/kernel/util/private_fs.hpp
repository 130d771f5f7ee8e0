// Private folders and files: owner-only modes, no symbolic links, atomic replacement.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace mirvak::kernel::util {

/// Which step failed, so a caller can word the failure its own way.
enum class PrivateFsStep {
  Inspect,               ///< reading a path's own metadata failed
  Mkdir,                 ///< creating a folder (or its missing ancestors) failed
  NotDirectory,          ///< the folder path exists but is not a real folder (links included)
  Protect,               ///< setting the mode of a new folder failed
  NotRegularFile,        ///< the file path exists but is not a regular file (links included)
  GroupWorldAccessible,  ///< the existing folder or file has a group or other permission bit
  InvalidName,           ///< the file path has no usable last component
  CreateTemp,            ///< creating the temporary sibling failed
  Write,                 ///< writing the temporary file failed
  Sync,                  ///< flushing the temporary file to disk failed
  Rename,                ///< moving the temporary file over the target failed
  SyncDir,               ///< opening or flushing the parent folder failed
  Open,                  ///< opening the file for reading failed
  Read,                  ///< reading the file failed
  TooLarge,              ///< the file is longer than the reader's limit
};

/// A failure of a private-storage helper. Its text is "{verb} {path}: {cause}": the verb of the
/// operation ("create", "write", "read" or "check"), the caller's path and the cause, which names the
/// temporary file or the folder when the failing step acted on one of those.
struct PrivateFsError {
  PrivateFsStep step;
  std::string verb;
  std::filesystem::path path;     ///< the path the caller gave
  std::filesystem::path subject;  ///< the path the failing step acted on
  std::string cause;
  std::error_code code;  ///< the system error, when there was one

  [[nodiscard]] std::string to_string() const;
};

/// Makes `path` a private folder. A missing folder is created (missing ancestors with the
/// default mode) and set to 0700 whatever the file-creation mask; then the folder is checked
/// again without following a symbolic link: it must be a real folder with no group or other
/// permission bit. An existing folder that fails the check is refused and never changed.
[[nodiscard]] std::expected<void, PrivateFsError> create_private_dir(const std::filesystem::path& path);

/// Creates `path` when it is missing as a folder with mode 0700 whatever the file-creation mask
/// (missing ancestors with the default mode). Whatever exists at `path` is left as it is: the
/// caller checks it where that matters.
[[nodiscard]] std::expected<void, PrivateFsError> create_dir_private_if_missing(const std::filesystem::path& path);

struct PrivateWriteOptions {
  /// Name of the temporary sibling for the given file name. Default:
  /// "." + file name + "." + fresh random UUID + ".tmp".
  std::function<std::string(std::string_view file_name)> temp_name;
};

/// Replaces `path` with `bytes` as a private file (mode 0600). An existing target must be a
/// regular file (a symbolic link is refused, never followed) with no group or other bit. The
/// bytes go to a new temporary sibling (created exclusively, not following links), are written
/// in full and flushed to disk; one rename moves it over the target and the folder is flushed.
/// A failure before the rename removes the temporary file; the target is then unchanged.
[[nodiscard]] std::expected<void, PrivateFsError> write_private_file_atomic(const std::filesystem::path& path,
                                                                            std::string_view bytes,
                                                                            const PrivateWriteOptions& options = {});

/// Checks that `path` itself (not following a link) is a regular file with no group or other
/// permission bit.
[[nodiscard]] std::expected<void, PrivateFsError> check_private_file(const std::filesystem::path& path);

/// Reads a private file whole. Absent yields std::nullopt. The file must pass
/// `check_private_file`, is opened without following a link and checked again on the open
/// file; with `max_bytes`, a longer file is refused (TooLarge) without reading past the limit.
[[nodiscard]] std::expected<std::optional<std::string>, PrivateFsError> read_private_file(
    const std::filesystem::path& path, std::optional<std::uint64_t> max_bytes = std::nullopt);

}  // namespace mirvak::kernel::util
