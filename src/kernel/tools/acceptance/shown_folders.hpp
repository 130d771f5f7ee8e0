// The folders a room shows again below its covers (the PATH's, Playwright's browsers), decided only by
// what the room cannot write: no path is followed into a folder the room can write and no link below
// one is read, so nothing a confined command plants changes what the next one sees.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirvak::kernel::tools::acceptance {

/// A folder shown read-only inside the room: `source`, canonical, bound at `place`.
struct ShownFolder {
  std::string source;
  std::string place;
  friend bool operator==(const ShownFolder&, const ShownFolder&) = default;
};

/// What bounds the folders a room shows.
struct RoomBounds {
  /// Canonical folders the room can write (the workspace, the scratch folder).
  std::vector<std::string> writable;
  /// Canonical folders no shown folder is or lies above: the user's home, mirvak's home and every
  /// folder the room covers.
  std::vector<std::string> kept;
  /// The canonical folders the room covers: a PATH folder's links are read only below one of them.
  std::vector<std::string> covered;
};

/// Where the absolute `path` leads, its links resolved one at a time, when it is an existing folder
/// and no step of the way enters a folder of `writable`.
[[nodiscard]] std::optional<std::string> folder_outside(std::string_view path,
                                                        const std::vector<std::string>& writable);

/// Shows the folder `written` (absolute) where it is written and where it leads, unless the way
/// there enters a writable folder or either is or lies above a kept folder.
void show_folder(std::vector<ShownFolder>& shown, const std::string& written, const RoomBounds& bounds);

/// Shows a PATH folder and, when it lies below a cover, the packages its links lead to (a package
/// manager's bin folder holds links into its packages, which would dangle in the room): the
/// outermost node_modules above a link's target, else the target's folder.
void show_program_folder(std::vector<ShownFolder>& shown, const std::string& written, const RoomBounds& bounds);

}  // namespace mirvak::kernel::tools::acceptance
