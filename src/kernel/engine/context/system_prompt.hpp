// The built-in part of a session's system prompt and the record of a session's setup.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirvak::kernel::model {
class ToolRegistry;
}  // namespace mirvak::kernel::model

namespace mirvak::kernel::engine {

struct EngineContext;

/// What a front end records about a session before it starts.
struct SessionMeta {
  std::string session_id;
  std::string model;
  std::string workspace;
  std::string approval_mode;
  std::vector<std::string> tools;
  std::chrono::system_clock::time_point created_at;
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t llm_errors = 0;
  std::uint32_t total_tokens = 0;
  std::vector<std::string> notes;
  std::optional<std::string> title;
  std::optional<std::string> parent_session_id;
  std::optional<std::string> ended_at;
};

/// The meta record of a new session: counters zero, created now by the context's clock.
[[nodiscard]] SessionMeta meta_for(const EngineContext& context, const model::ToolRegistry& registry);

/// Identity, workspace, model, approval mode, the tool names (with the task section when a "task_"
/// tool is registered) and the closing instructions. A front end builds the session's `meta` first
/// (`meta_for` of the same context and registry): the prompt describes the setup that record keeps.
[[nodiscard]] std::string build_system_prompt(const EngineContext& context, const model::ToolRegistry& registry,
                                              const SessionMeta& meta);

}  // namespace mirvak::kernel::engine
