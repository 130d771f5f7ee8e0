// Tool paths resolved from the workspace folder's descriptor without ever leaving it. Each name is
// opened relative to the folder above it and never through a link; a link is read and its text
// followed inside the tree, and ".." never climbs above the workspace. What is opened is therefore
// what the path led to at that moment, whatever is renamed or linked meanwhile, and every later
// read, listing or write works on those descriptors.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <variant>

#include "kernel/tools/pathutil.hpp"
#include "kernel/tools/workspace_folder.hpp"
#include "kernel/util/fd.hpp"

namespace mirvak::kernel::tools {

/// How a target is opened once reached.
enum class OpenAs {
  /// An O_PATH descriptor: any kind of object, to look at or to reopen as a folder.
  any,
  /// For reading (O_RDONLY, without waiting for a FIFO's writer).
  file,
};

/// An existing target below the workspace.
struct Reached {
  /// The target opened as asked; invalid when only that last open failed (`open_error`).
  util::Fd fd;
  int open_error = 0;
  /// O_PATH: the folder holding the target under `name`; invalid for the workspace itself.
  util::Fd folder;
  std::string name;
  /// The canonical absolute path.
  std::string path;
  /// Of `fd` (zero when it is invalid).
  struct stat info {};

  [[nodiscard]] bool is_folder() const { return fd.valid() && S_ISDIR(info.st_mode); }
  [[nodiscard]] bool is_regular() const { return fd.valid() && S_ISREG(info.st_mode); }
  /// Where a check of the folders around the target starts: the target when it is a folder (or the
  /// workspace), else the folder holding it.
  [[nodiscard]] int enclosing_fd() const { return is_folder() || !folder.valid() ? fd.get() : folder.get(); }
};

/// A target that does not exist: its nearest existing folder and the path below it.
struct Unreached {
  /// O_PATH.
  util::Fd folder;
  /// The canonical folder joined with the missing names.
  std::string path;
};

/// `resolve_path`, opening the target. The texts are those of `resolve_path`, relative paths joined
/// to the workspace text the folder was opened by.
[[nodiscard]] ToolExpected<Reached> open_beneath(const WorkspaceFolder& workspace, std::string_view path, OpenAs as);

/// `resolve_path_state_allow_missing`, opening an existing target.
[[nodiscard]] ToolExpected<std::variant<Reached, Unreached>> open_beneath_allow_missing(
    const WorkspaceFolder& workspace, std::string_view path, OpenAs as);

/// The workspace itself, opened as asked, shown as `shown`.
[[nodiscard]] ToolExpected<Reached> open_workspace(const WorkspaceFolder& workspace, std::string shown, OpenAs as);

/// `plan_path_for_write` from the folder's descriptor.
[[nodiscard]] ToolExpected<WriteTarget> plan_write_beneath(const WorkspaceFolder& workspace, std::string_view path);

/// Where a planned write lands once its folders exist.
struct WritePlace {
  /// O_PATH.
  util::Fd folder;
  std::string name;
  std::string path;
};

/// Creates the missing folders of a planned write, each relative to the one above without following
/// a link. Errors as `create_write_target`.
[[nodiscard]] ToolExpected<WritePlace> make_write_place(const WriteTarget& target);

/// Opens `name` in the folder, never through a link at that name, for reading (O_RDONLY, without
/// waiting for a FIFO's writer); invalid with errno set on failure.
[[nodiscard]] util::Fd open_file_at(int folder, const std::string& name);

/// Reopens a folder descriptor (O_PATH or not) for reading its entries; invalid with errno set.
[[nodiscard]] util::Fd open_listing(int folder);

/// Opens an absolute path as the resolver gives one (canonical, so free of links) refusing every
/// link on the way: what it names now, or nothing. `flags` as for open(2); invalid with errno set.
[[nodiscard]] util::Fd open_canonical(const std::string& path, int flags);

/// The folder `relative` names below the open folder `root` (shown as `shown`), each name opened from
/// the one above it, none through a link; with `create`, missing names are made folders (mode 0777
/// before the umask). O_PATH. For what mirvak reads and writes where a confined program could have
/// left links. Errors, not executed: "path escapes workspace: {}" for "..", "{path} is a link",
/// "{path} is not a folder", "{path}: {cause}" for a name that is not there; else `Error::tool`
/// "{path}: {cause}" (paths quoted).
[[nodiscard]] ToolExpected<util::Fd> open_folder_no_links(int root, std::string_view relative, bool create,
                                                          std::string_view shown);

/// `open_beneath` with no link followed anywhere, the target's own name included, and no "..": a path
/// that meets a link is refused instead of followed, even one that leads back inside. Errors, not
/// executed: those of `open_folder_no_links`, "{path} is a link" for the target, "open {path}: {cause}"
/// when the target cannot be opened.
[[nodiscard]] ToolExpected<Reached> open_beneath_no_links(const WorkspaceFolder& workspace, std::string_view path,
                                                          OpenAs as);

}  // namespace mirvak::kernel::tools
