// What a run of the turn loop carries from step to step: its counters and how it ended.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/engine/turn/agent_error.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/engine/turn/offload.hpp"
#include "kernel/model/event_enums.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/model/message.hpp"
#include "kernel/model/tool_registry.hpp"

namespace mirvak::kernel::engine {

/// How a run ended. The engine sets completed, turn_limit, cancelled and runtime_error; callers set
/// the others. The order is kept by callers that map it.
enum class TurnTermination : std::uint8_t {
  completed,
  turn_limit,
  repeated_cycle,
  unresolved_final,
  cancelled,
  runtime_error,
  interrupted,
};

/// The cumulative counters of a run (the nine of a statistics delta), how it ended and its status.
struct TurnOutcome {
  model::StatsDelta stats;
  TurnTermination termination = TurnTermination::completed;
  model::FinalStatus final_status = model::FinalStatus::Completed;
  /// The model error that ended the latest turn, for the user: its display and its detail (a
  /// model client's detail never quotes a response body). Kept out of every record.
  std::optional<std::string> model_error;
  /// That model error came from content the session refers to that its blob store does not give back
  /// as referenced: every later request of the session fails the same way.
  bool durable_content_unreadable = false;

  friend bool operator==(const TurnOutcome&, const TurnOutcome&) = default;
};

/// One step's result: the outcome so far and whether the step wants another model call.
struct StepOutcome {
  TurnOutcome outcome;
  bool continue_turn = false;
};

class Session;

/// What a step hands the tool path: the answer's tool calls (after offload) and the step's state.
struct ToolPathRequest {
  EngineContext context;
  std::shared_ptr<Session> session;
  model::ToolRegistry registry;
  TurnOutcome outcome;
  std::vector<model::ToolCall> calls;
  /// The argument-offload record of the answer; absent without an audit-log handle.
  std::optional<OffloadRecord> offload_record;
  std::uint32_t turn = 0;
};

/// The seam between the turn step and the tool runtime: plans, checks, runs and records the tool
/// calls of one answer, one after another, and returns the outcome with its counters updated. A
/// failure ends the step (and the turn) with that error.
class ToolCallPath {
 public:
  virtual ~ToolCallPath() = default;
  [[nodiscard]] virtual boost::asio::awaitable<std::expected<TurnOutcome, AgentError>> run(ToolPathRequest request) = 0;
};

/// The stand-in used while no tool runtime is installed: binds the registry as the session's tool
/// inventory, refuses to go on past an unresolved execution, and answers every call with a tool
/// result saying tools are not available (counted as a tool call and a tool error).
class UnavailableToolPath final : public ToolCallPath {
 public:
  [[nodiscard]] boost::asio::awaitable<std::expected<TurnOutcome, AgentError>> run(ToolPathRequest request) override;
};

}  // namespace mirvak::kernel::engine
