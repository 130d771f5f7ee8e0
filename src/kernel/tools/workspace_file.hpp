// How mirvak itself reads a file of the workspace (a skill, AGENTS.md, the project configuration, a
// script a gate runs, the scaffold files, a workflow's source, IR and lock): whatever a model, a stage
// or a cloned repository left at that name, mirvak reads a regular file inside the workspace or
// nothing, and never waits on it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "kernel/tools/workspace_folder.hpp"
#include "kernel/util/fd.hpp"
#include "kernel/util/regular_file.hpp"

namespace mirvak::kernel::tools {

/// Why a workspace file was not read.
struct WorkspaceFileError {
  enum class Kind {
    /// Nothing at that name.
    missing,
    /// Something is there that is not read: a link leading out, a FIFO, a socket, a device, a folder.
    refused,
    /// A regular file larger than the bound.
    too_large,
    /// The system refused the open or the read ("Permission denied").
    failed,
  };
  Kind kind = Kind::failed;
  /// The cause alone: the resolver's refusal ("path escapes workspace: '/home/u/.ssh/id_rsa'"),
  /// "not a regular file (a FIFO)", the system's text ("Is a directory", "No such file or directory",
  /// "Permission denied") or "larger than {n} bytes".
  std::string text;
  [[nodiscard]] bool missing() const { return kind == Kind::missing; }
};

/// Opens `path` (relative to the workspace, or absolute below it) for reading from its start: through
/// the file tools' resolver (`open_beneath`), so a link is followed only while it stays inside the
/// workspace; opened without waiting (a FIFO is refused at once, never waited on); and only a regular
/// file, anything else refused by its kind.
[[nodiscard]] std::expected<util::Fd, WorkspaceFileError> open_workspace_file(const WorkspaceFolder& workspace,
                                                                              std::string_view path);

/// The file opened as `open_workspace_file` does, read whole; `too_large` past `max_bytes`.
[[nodiscard]] std::expected<std::string, WorkspaceFileError> read_workspace_file(const WorkspaceFolder& workspace,
                                                                                 std::string_view path,
                                                                                 std::uint64_t max_bytes);

/// Its first `max_bytes` at most, and whether it holds more: for a file that is used cut.
[[nodiscard]] std::expected<util::FilePrefix, WorkspaceFileError> read_workspace_file_prefix(
    const WorkspaceFolder& workspace, std::string_view path, std::uint64_t max_bytes);

/// The same from the workspace's path, opened for this one read (its failure is `failed`).
[[nodiscard]] std::expected<std::string, WorkspaceFileError> read_workspace_file(const std::string& workspace,
                                                                                 std::string_view path,
                                                                                 std::uint64_t max_bytes);

/// The hex SHA-256 of the file opened as `open_workspace_file` does, read to its end.
[[nodiscard]] std::expected<std::string, WorkspaceFileError> workspace_file_sha256(const WorkspaceFolder& workspace,
                                                                                   std::string_view path);

}  // namespace mirvak::kernel::tools
