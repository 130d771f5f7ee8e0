// The digest of a program's file, kept between runs in a folder private to the user.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/error/error.hpp"

namespace mirvak::app::workflow_run {

/// Where the digests of the running program are kept: "mirvak-digests" in the login's runtime folder
/// (XDG_RUNTIME_DIR, private to the user and emptied at logout); none without one.
[[nodiscard]] std::optional<std::filesystem::path> executable_digest_records();

/// The lower-case hex SHA-256 of the file `path` opens (followed if it is a link, as /proc/self/exe is
/// to the running image). With `records`, a digest kept there for the file as it stands (its device,
/// inode, size, and its modification and change times, which any write changes) is taken instead of
/// reading the file, and one read is kept there. A record or folder that is not this user's alone, or
/// does not read as a digest, is passed over; failing to keep one fails nothing.
/// Failure: "read executable digest input '{path}': {cause}".
[[nodiscard]] std::expected<std::string, Error> file_sha256_kept(const std::filesystem::path& path,
                                                                 const std::optional<std::filesystem::path>& records);

}  // namespace mirvak::app::workflow_run
