// What stops this user reading a path for its mode, and the command that lets them read it again.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace mirvak::app {

/// The first of `parts` (the folders a read passes through, in the order it reaches them, then what it
/// reads: a file, or a folder it lists) that this user may not pass or read for its mode, or none. A
/// folder passed through needs only to be searched.
[[nodiscard]] std::optional<std::filesystem::path> refused_read_part(std::span<const std::filesystem::path> parts);

/// The command that lets this user read `path` again when the system refused it for its mode: "chmod u+rw
/// {path}" (u+rwx for a folder), the path quoted for the shell as needed, or "sudo chown {user} {path}"
/// when another user owns it. None when it cannot be looked at.
[[nodiscard]] std::optional<std::string> read_access_step(const std::filesystem::path& path);

/// The step that lets this user read `path` again when a folder on its way or the file itself refuses
/// them for its mode ("; {step} lets this user read it again"); empty when opening it fails for another
/// cause, or does not fail.
[[nodiscard]] std::string read_access_way_out(const std::filesystem::path& path);

}  // namespace mirvak::app
