// The per-call context the tool runtime hands to a tool and to its route checks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::kernel::ports {
class SubprocessRunner;
class SubAgentSpawner;
class ToolSession;
}  // namespace mirvak::kernel::ports
namespace mirvak::kernel::tools {
class WorkspaceFolder;
}

namespace mirvak::kernel::model {

/// Plain value, cheap to copy: the shared parts are reference counted.
struct ToolContext {
  /// The workspace folder, absolute (not necessarily canonical).
  std::string workspace_root;
  std::string session_id;
  /// The session's in-memory state; absent for a tool run outside a session.
  std::shared_ptr<ports::ToolSession> session;
  std::shared_ptr<ports::SubprocessRunner> subprocess_runner;
  /// Sub-agent nesting depth: 0 in a top-level session.
  std::uint8_t depth = 0;
  std::shared_ptr<ports::SubAgentSpawner> spawner;
  /// The workspace folder the session opened at its start; without it a file tool opens the
  /// workspace for its call.
  std::shared_ptr<const tools::WorkspaceFolder> workspace_folder;
  /// Narrows where a file tool's resolved path may lead. Given the canonical place below the
  /// workspace ("" for the workspace itself) it answers the refusal text, or none to allow it.
  /// Unset: anywhere in the workspace.
  std::function<std::optional<std::string>(std::string_view)> path_scope;
};

}  // namespace mirvak::kernel::model
