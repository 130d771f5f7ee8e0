// The port through which a session's tools start a child session, and its records.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kernel/error/error.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/model/capabilities.hpp"

namespace mirvak::kernel::ports {

/// One spawn, handed over by value.
struct SubAgentRequest {
  std::string req_id;
  std::string prompt;
  std::vector<std::string> requested_tool_names;
  Capabilities requested_capabilities;
  /// The parent session's effective tool names.
  std::vector<std::string> parent_tool_inventory;
  std::string sub_skill;
  std::optional<std::string> stage_id;
  std::optional<std::string> parent_session_id;
  /// The parent's latest journal event id; absent before its first entry.
  std::optional<std::string> parent_event_id;
  model::ToolRegistry parent_tool_registry;
  std::uint32_t max_concurrency = 1;
  /// 0: no limit.
  std::uint32_t max_turns = 0;
  /// The child's nesting depth (the caller's plus one).
  std::uint8_t depth = 1;
};

/// A child that ran and was merged back into the parent's journal.
struct SubAgentResult {
  std::string sub_session_id;
  std::filesystem::path session_dir;
  std::filesystem::path output_path;
  std::string branch_id;
  std::string authority_grant_digest;
  /// Transaction id of the parent's "sub_agent_merge_committed" entry.
  std::string merge_committed_event_id;
  std::optional<std::string> final_response;
  std::optional<std::string> error;
  std::optional<std::string> child_terminal_event_id;
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t llm_errors = 0;
  bool aborted_by_orchestrator = false;
};

/// A spawn that failed. `fork_recorded` is false when it stopped before the fork fact reached the
/// parent's journal: then nothing was written and no child ran.
struct SubAgentSpawnFailure {
  error::Error error;
  bool fork_recorded = false;
};

/// Spawns a child session and runs it to its end. Implementations may be shared by tasks.
class SubAgentSpawner {
 public:
  virtual ~SubAgentSpawner() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<SubAgentResult, SubAgentSpawnFailure>> spawn_sub(
      SubAgentRequest request) = 0;
};

}  // namespace mirvak::kernel::ports
