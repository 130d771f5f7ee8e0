// "output.json" of a child session: how it ended, its counters and its final answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/json/fwd.hpp"

namespace mirvak::app::sub_agent {

/// How a child ended; the order is fixed (0 to 6).
enum class SubAgentTermination : std::uint8_t {
  Completed,
  TurnLimit,
  RepeatedCycle,
  UnresolvedFinal,
  Cancelled,
  RuntimeError,
  Interrupted,
};

/// Why the orchestrator stopped a child. The runner only writes Cancelled.
enum class AbortReason : std::uint8_t { Cancelled, Timeout };

/// The JSON name ("completed", "turn_limit", ...).
[[nodiscard]] std::string_view termination_name(SubAgentTermination termination);

/// Keys in declared order; the two boundary counters are left out when 0.
struct SerializableSessionStats {
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t llm_errors = 0;
  std::uint32_t action_rejections = 0;
  std::uint32_t action_boundary_episodes = 0;
  bool incomplete = false;
  SubAgentTermination termination = SubAgentTermination::Completed;
  /// The child's total token count.
  std::uint64_t tokens_in = 0;
  /// Always written as 0.
  std::uint64_t tokens_out = 0;
  friend bool operator==(const SerializableSessionStats&, const SerializableSessionStats&) = default;
};

/// Compact JSON, keys in declared order, absent optional values written as null.
struct SubAgentOutput {
  std::uint32_t schema_version = 1;
  std::string sub_session_id;
  std::optional<std::string> parent_session_id;
  std::string req_id;
  std::optional<std::string> sub_skill;
  std::optional<std::string> stage_id;
  std::uint8_t depth = 0;
  std::string started_at;
  std::string finished_at;
  std::optional<AbortReason> abort_reason;
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t llm_errors = 0;
  bool incomplete = false;
  bool aborted_by_orchestrator = false;
  SubAgentTermination termination = SubAgentTermination::Completed;
  std::optional<std::string> error;
  std::optional<std::string> final_response;
  SerializableSessionStats stats;
  friend bool operator==(const SubAgentOutput&, const SubAgentOutput&) = default;
};

MIRVAK_JSON_DECLARE(SubAgentTermination);
MIRVAK_JSON_DECLARE(AbortReason);
MIRVAK_JSON_DECLARE(SerializableSessionStats);
MIRVAK_JSON_DECLARE(SubAgentOutput);

}  // namespace mirvak::app::sub_agent
