// The tool path of a step: plan the calls of one model answer together, journal the action
// records, then run each call through the tool runtime between its preparation record and its
// terminal record, or answer a refused call with a structured observation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/async/clock.hpp"
#include "kernel/engine/turn/agent_error.hpp"
#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/engine/turn/loop_support.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/engine/tool_runtime/ctx.hpp"
#include "kernel/engine/tool_runtime/outcome.hpp"
#include "kernel/model/feedback.hpp"
#include "kernel/model/journal_entry.hpp"
#include "kernel/model/message.hpp"
#include "kernel/model/tool.hpp"
#include "kernel/model/tool_context.hpp"
#include "kernel/model/tool_execution.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/async/cancellation_token.hpp"

namespace mirvak::kernel::ports {
class EventStore;
class OutputSink;
class PolicyPort;
class ApprovalPort;
class SubprocessRunner;
class SubAgentSpawner;
class TaskStoreBackend;
}  // namespace mirvak::kernel::ports

namespace mirvak::kernel::engine {

class EventWriter;
class Session;
class ToolOutputCompressor;
namespace tool_runtime {
class ToolRuntime;
}  // namespace tool_runtime

inline constexpr std::string_view kAuthorityToolArgumentContract = "tool_argument_contract";
inline constexpr std::string_view kAuthorityProjectPolicy = "project_policy";
inline constexpr std::string_view kAuthorityLoopRecovery = "loop_recovery";

/// A detected observation cycle (recovery mode). The turn step never passes one.
struct ObservationCycle {
  std::string recovery_episode_id;
  nlohmann::json prior_observation;
  /// True: a whole observation batch repeated; false: one exact observation repeated.
  bool batch = false;
};

namespace plan {
/// No prepared action: the runtime applies its own checks.
struct Direct {};
struct Prepared {
  model::PreparedToolAction action;
  model::ToolCall normalized_call;
  /// Allow or Deny.
  tool_runtime::PolicyDecision decision;
};
struct Rejected {
  model::ToolActionBoundary boundary;
  std::string authority;
  std::optional<model::PreparedToolAction> action;
  std::optional<model::ToolCall> normalized_call;
  std::optional<ObservationCycle> cycle;
};
}  // namespace plan

struct ToolCallPlan {
  std::string raw_args_sha256;
  /// An empty object when the text is not JSON.
  nlohmann::json arguments;
  std::variant<plan::Direct, plan::Prepared, plan::Rejected> disposition;
};

struct ActionBoundaryEpisode {
  std::string episode_id;
  std::string signature;
  std::string primary_call_id;
  std::vector<std::string> rejected_call_ids;
  /// One {call_id, code, dispatched: false, tool} object per rejected call.
  nlohmann::json rejected_actions = nlohmann::json::array();
};

/// Everything the tool path reads of the engine context. The turn step builds one from its own
/// engine context.
struct ToolPathContext {
  LoopWriteContext write;
  std::string session_id;
  std::string workspace;
  /// The session's workspace folder, opened once (the engine context's).
  std::shared_ptr<const tools::WorkspaceFolder> workspace_folder;
  tool_runtime::ToolRuntimeConfig tool_config;
  std::shared_ptr<const ports::PolicyPort> policy;
  std::shared_ptr<ports::ApprovalPort> approval;
  std::shared_ptr<const tool_runtime::ToolRuntime> runtime;
  std::shared_ptr<const ToolOutputCompressor> compressor;
  std::shared_ptr<ports::EventStore> event_store;
  std::shared_ptr<ports::OutputSink> output_sink;
  std::shared_ptr<EventWriter> event_writer;
  std::shared_ptr<ports::SubprocessRunner> subprocess_runner;
  std::shared_ptr<ports::SubAgentSpawner> spawner;
  std::uint8_t depth = 0;
  std::shared_ptr<ports::TaskStoreBackend> task_store;
  async::CancellationToken cancel;
  /// Time-outs and progress ticks; a steady clock when absent.
  std::shared_ptr<async::MonotonicClock> monotonic;
};

/// What the tool path needs beyond the engine context; held by `DefaultToolCallPath`.
struct ToolPathSettings {
  /// The engine's runtime; `DefaultToolRuntime` when absent.
  std::shared_ptr<const tool_runtime::ToolRuntime> runtime;
  /// `FixedCapCompressor` (16384 bytes) when absent.
  std::shared_ptr<const ToolOutputCompressor> compressor;
  /// The session's task list store; the list is saved after every call when present.
  std::shared_ptr<ports::TaskStoreBackend> task_store;
  std::shared_ptr<ports::SubAgentSpawner> spawner;
  /// Sub-agent depth of the session (0 at the top level).
  std::uint8_t depth = 0;
};

/// The tool path's view of an engine context and its settings.
[[nodiscard]] ToolPathContext tool_path_context(const EngineContext& engine, const ToolPathSettings& settings);

/// The step's counters the tool path adds to (all saturating).
struct ToolPathCounters {
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t action_rejections = 0;
  std::uint32_t action_boundary_episodes = 0;
  friend bool operator==(const ToolPathCounters&, const ToolPathCounters&) = default;
};

/// The counters reached, and the error that ended the step, if any. Calls after a failing one
/// are neither run nor answered; nothing journaled is undone.
struct ToolPathResult {
  ToolPathCounters counters;
  std::optional<AgentError> error;
};

[[nodiscard]] ToolCallPlan plan_tool_call(const ToolPathContext& context, std::uint32_t turn,
                                          const model::ToolRegistry& registry, const model::ToolCall& call,
                                          const model::ToolContext& tool_context);
[[nodiscard]] ToolCallPlan plan_recovery_rejection(const model::ToolCall& call, const ObservationCycle& cycle);
[[nodiscard]] std::optional<ActionBoundaryEpisode> boundary_episode(const std::vector<model::ToolCall>& calls,
                                                                    const std::vector<ToolCallPlan>& plans);

[[nodiscard]] std::string primary_boundary_observation(const ActionBoundaryEpisode& episode,
                                                       const model::ToolActionBoundary& boundary);
[[nodiscard]] std::string secondary_boundary_observation(const ActionBoundaryEpisode& episode,
                                                         const model::ToolCall& call,
                                                         const model::ToolActionBoundary& boundary);
[[nodiscard]] std::string recovery_boundary_observation(const ActionBoundaryEpisode& episode,
                                                        const model::ToolActionBoundary& boundary,
                                                        const ObservationCycle& cycle,
                                                        const std::vector<model::ToolRecoveryAffordance>& routes);
/// Adds "required_repair" when there are routes.
[[nodiscard]] nlohmann::json attach_required_repair(nlohmann::json observation,
                                                    const std::vector<model::ToolRecoveryAffordance>& routes);

/// The tool path of one model answer. `session` is the session the step works on; `calls` the
/// answer's calls with their full argument text.
[[nodiscard]] boost::asio::awaitable<ToolPathResult> run_tool_path(
    ToolPathContext context, std::shared_ptr<Session> session, model::ToolRegistry registry,
    std::vector<model::ToolCall> calls, std::optional<ObservationCycle> cycle, std::uint32_t turn);

/// The tool path behind the turn step's seam: runs `run_tool_path` without an observation
/// cycle and adds its counters to the step's outcome. Install it as `EngineContext::tool_path`.
class DefaultToolCallPath final : public ToolCallPath {
 public:
  explicit DefaultToolCallPath(ToolPathSettings settings) : settings_(std::move(settings)) {}
  [[nodiscard]] boost::asio::awaitable<std::expected<TurnOutcome, AgentError>> run(ToolPathRequest request) override;

 private:
  ToolPathSettings settings_;
};

}  // namespace mirvak::kernel::engine
