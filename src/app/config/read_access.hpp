// What stops this user reading a path for its mode, and the command that lets them read it again.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace mirvak::app {

/// The first of `parts` (each a folder to search or a file to read, in the order a read reaches them) that
/// this user may not read for its mode, or none.
[[nodiscard]] std::optional<std::filesystem::path> refused_read_part(std::span<const std::filesystem::path> parts);

/// The command that lets this user read `path` again when the system refused it for its mode: "chmod u+rw
/// {path}" (u+rwx for a folder), the path quoted for the shell as needed, or "sudo chown {user} {path}"
/// when another user owns it. None when it cannot be looked at.
[[nodiscard]] std::optional<std::string> read_access_step(const std::filesystem::path& path);

/// The step that lets this user read `path` again when a folder on its way or the file itself refuses
/// them ("; {step} lets this user read it again"), or empty.
[[nodiscard]] std::string read_access_way_out(const std::filesystem::path& path);

}  // namespace mirvak::app
