// The per-call context the tool runtime hands to a tool and to its route checks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace mirvak::kernel::engine {
class Session;
}
namespace mirvak::kernel::ports {
class SubprocessRunner;
class SubAgentSpawner;
}

namespace mirvak::kernel::model {

/// Plain value, cheap to copy: the shared parts are reference counted.
struct ToolContext {
  /// The workspace folder, absolute (not necessarily canonical).
  std::string workspace_root;
  std::string session_id;
  /// The session's in-memory state; absent for a tool run outside a session.
  std::shared_ptr<engine::Session> session;
  std::shared_ptr<ports::SubprocessRunner> subprocess_runner;
  /// Sub-agent nesting depth: 0 in a top-level session.
  std::uint8_t depth = 0;
  std::shared_ptr<ports::SubAgentSpawner> spawner;
};

}  // namespace mirvak::kernel::model
