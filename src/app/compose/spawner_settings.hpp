// What a session's sub-agent spawner is made from, and the factory that makes it. The spawner itself
// sits above composition (it runs children, which are composed here), so a session's builder is
// handed the factory instead of naming the spawner.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kernel/async/cancellation_token.hpp"
#include "kernel/model/config.hpp"
#include "kernel/model/capabilities.hpp"
#include "kernel/ports/reasoning_policy.hpp"

namespace mirvak::kernel::engine {
class MessageHub;
}  // namespace mirvak::kernel::engine
namespace mirvak::kernel::ports {
class LlmProvider;
class SubAgentSpawner;
class Wal;
}  // namespace mirvak::kernel::ports

// The spawner owns the name: the record keeps its namespace.
namespace mirvak::app::sub_agent {

/// What a spawner is built from: its session's home, workspace, settings, model client (never one wrapped
/// with an exchange recorder), token, journal and hub, the authority that session holds and the reasoning
/// policy its children get.
struct SpawnerSettings {
  std::filesystem::path home;
  std::filesystem::path workspace;
  std::string model;
  std::optional<kernel::model::ContextCfg> context;
  std::optional<kernel::model::ToolsCfg> tools;
  std::shared_ptr<kernel::ports::LlmProvider> provider;
  kernel::async::CancellationToken cancellation;
  std::shared_ptr<kernel::ports::Wal> wal;
  std::shared_ptr<kernel::engine::MessageHub> hub;
  kernel::ports::Capabilities capabilities;
  kernel::ports::ReasoningPolicy reasoning_policy;
};

/// Makes the spawner of one session; a session built without one spawns no sub-agents.
using SpawnerFactory = std::function<std::shared_ptr<kernel::ports::SubAgentSpawner>(SpawnerSettings)>;

}  // namespace mirvak::app::sub_agent
