// The folders a session keeps from the model while acceptance protection or evidence capture is on,
// known by their device and inode from the moment mirvak first holds them, so that a rename does not
// turn them into ordinary workspace folders.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/tools/pathutil.hpp"
#include "kernel/util/fd.hpp"

namespace mirvak::kernel::tools::acceptance {

/// Which regime protects a folder: the acceptance folders under protection, the capture folder under
/// evidence capture.
enum class ProtectedKind { acceptance, capture };

struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

/// A file found in a protected folder.
struct ProtectedFile {
  FolderIdentity identity;
  std::uint64_t links = 1;
  /// Canonical path where it was found.
  std::string path;
};

/// What counts as protected at one moment: the identities of the held folders of the regimes on and
/// of the files in them, and the places where their folders belong.
struct ProtectedSnapshot {
  std::vector<FolderIdentity> identities;
  std::vector<FolderIdentity> files;
  std::vector<std::string> places;
  [[nodiscard]] bool empty() const { return identities.empty() && places.empty(); }
  /// True when `path` lies where a protected folder belongs; for pruning a walk.
  [[nodiscard]] bool covers_place(std::string_view path) const;
  /// True when the open folder is one of the protected folders; for a walk that opened it.
  [[nodiscard]] bool holds_folder(int fd) const;
  /// True when the open object is one of the protected files, under whatever name it was opened.
  [[nodiscard]] bool holds_file(int fd) const;
};

/// The protected folders of one workspace, held open (O_PATH) by this process.
///
/// A folder is held the first time it is asked for and exists: at session start, or when mirvak
/// creates it for the confinement. From then on a path is inside it when any folder on the path has
/// its identity, wherever it has been moved to. Which folders count is decided on every query by the
/// regimes on at that moment (MIRVAK_PROTECTED_ACCEPTANCE, the capture variables).
///
/// Thread safety: every member may be called from any thread.
class ProtectedFolders {
 public:
  /// The workspace's set, one per canonical workspace for the life of the process; the folders that
  /// exist now are held on the first call.
  [[nodiscard]] static std::shared_ptr<ProtectedFolders> of_workspace(std::string_view workspace);

  /// Holds whatever the regimes now on protect and exists; a session's composition calls it at start.
  void hold_existing();

  /// True when the open object is a protected folder or lies below one (folders above it are
  /// followed through ".."). Meant for a folder a resolver opened, such as a file's parent.
  [[nodiscard]] bool holds_fd(int fd);

  /// True when a target a resolver reached is protected: `enclosing_fd` is the folder it opened
  /// (the target, or the folder holding it), `path` the canonical path it reached (which may name
  /// a folder that does not exist yet). Judged by the identity of the opened folder and those above
  /// it, and by name below where a protected folder belongs.
  [[nodiscard]] bool holds_resolved(int enclosing_fd, std::string_view path);

  /// `holds_resolved`, and true as well when the opened target `target_fd` (any kind of descriptor)
  /// is one of the protected files: a hard link elsewhere names the same file.
  [[nodiscard]] bool holds_reached(int enclosing_fd, std::string_view path, int target_fd);

  /// Fails when a file of a protected acceptance folder has a name outside the protected folders,
  /// which a confined command or a later reader could open: in the workspace, naming both, "protected
  /// file {} is also named {} in the workspace; protection cannot hold while it has another name
  /// there"; elsewhere "protected file {} has another name outside the workspace ({n} links);
  /// protection cannot hold while it has another name" (paths quoted). Looked for only while a
  /// protected file has more links than names in the protected folders.
  [[nodiscard]] ToolExpected<void> check_single_names();

  /// True when `path` (absolute) is a protected folder or lies below one: by the identity of each
  /// existing folder on it, and by name below where a protected folder belongs (for a folder that
  /// does not exist yet).
  [[nodiscard]] bool holds_path(std::string_view path);

  /// What counts now; taken once for a walk.
  [[nodiscard]] ProtectedSnapshot snapshot();

  /// The folders a confined command must not reach under the regimes asked for, each verified to be
  /// the held folder still at its place; a missing one is created empty (mode 0700) and held first.
  /// Errors, not executed: "confinement unavailable: create {}: {}", "confinement unavailable:
  /// protected folder {} is not a folder", and, for a folder moved away or replaced (or a workspace
  /// that is gone), "protected folder {} is not the folder protected since the session started;
  /// commands cannot run until it is put back" (paths quoted).
  [[nodiscard]] ToolExpected<std::vector<std::string>> folders_to_hide(bool acceptance, bool capture);

  [[nodiscard]] const std::string& workspace() const { return workspace_; }

 private:
  struct Held {
    ProtectedKind kind;
    /// Canonical path where the folder was when it was held.
    std::string path;
    FolderIdentity identity;
    util::Fd fd;
    /// Its files, as last listed.
    std::vector<ProtectedFile> files;
  };
  struct Wanted {
    ProtectedKind kind;
    std::string path;
  };

  explicit ProtectedFolders(std::string workspace) : workspace_(std::move(workspace)) {}
  /// The folders the regimes now on protect, by their expected paths.
  [[nodiscard]] std::vector<Wanted> wanted() const;
  /// Holds the wanted folders that exist and are not held yet; gives the identities that count now.
  [[nodiscard]] std::vector<FolderIdentity> active_identities(const std::vector<Wanted>& wanted);
  const Held* held_at(const std::string& path) const;
  void hold(ProtectedKind kind, const std::string& path);
  /// Lists the files of every held folder again.
  void list_held_files();
  [[nodiscard]] static bool fd_below(const std::vector<FolderIdentity>& ids, int fd);

  const std::string workspace_;
  std::mutex mutex_;
  std::vector<Held> held_;
};

/// The relative places of the acceptance folders below a workspace.
inline constexpr std::string_view kAcceptanceFolder = ".mirvak/acceptance";
inline constexpr std::string_view kAcceptanceArtifactsFolder = ".mirvak/acceptance-results/artifacts";

/// Cheap test run before any other: false when neither protection nor capture is asked for, so
/// nothing needs to be looked at.
[[nodiscard]] bool any_regime_asked();

/// The capture folder as the capture variables name it, canonical when it exists; none when capture
/// is not configured (an incomplete or invalid configuration counts as none here).
[[nodiscard]] std::optional<std::string> configured_capture_folder();

}  // namespace mirvak::kernel::tools::acceptance
