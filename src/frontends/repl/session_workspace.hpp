// A session folder a user opened to the group or others, closed again before its session is resumed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace mirvak::frontends::repl {

/// What keeps a session folder open when this process cannot close it: "{path} is open to the group or
/// others and cannot be closed: {cause}", and the command that closes it ("chmod go-rwx {path}", or "sudo
/// chown {user} {path}" when another user owns it; the next start closes what is left).
struct OpenFolderRefusal {
  std::string text;
  std::string step;
};

/// Takes the group's and others' bits off `folder` and everything in it (links are neither followed nor
/// changed). Returns one row per change made ("session folder {folder} was open to the group or others;
/// closed again (chmod -R go-rwx {folder})"), none when nothing was open.
[[nodiscard]] std::expected<std::vector<std::string>, OpenFolderRefusal> close_open_session_folder(
    const std::filesystem::path& folder);

}  // namespace mirvak::frontends::repl
