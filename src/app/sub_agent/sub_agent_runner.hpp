// The child runner: builds a child session's kernel, runs its turn loop raced against the parent's
// cancellation, and writes the child's "output.json".
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/sub_agent/project_tool_registry.hpp"
#include "app/sub_agent/sub_agent_output.hpp"
#include "kernel/engine/turn/agent_error.hpp"
#include "kernel/engine/turn/loop_support.hpp"
#include "kernel/error/error.hpp"
#include "kernel/model/config.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/model/workflow/workflow_ir.hpp"
#include "kernel/ports/reasoning_policy.hpp"
#include "kernel/model/sub_agent.hpp"
#include "kernel/async/cancellation_token.hpp"

namespace mirvak::kernel::ports {
class LlmProvider;
class OutputSink;
class PolicyPort;
}  // namespace mirvak::kernel::ports

namespace mirvak::app::sub_agent {

/// The time a cancelled child's turn loop gets to end on its own before its processes are cleaned up.
inline constexpr std::chrono::milliseconds kCancelGrace{250};
/// The fixed value every workflow stage child request carries beside its turn limit.
inline constexpr std::uint32_t kStageChildFixedValue = 300;

/// What one child run needs.
struct SubAgentRunOptions {
  std::string req_id;
  std::string prompt;
  std::filesystem::path home;
  std::filesystem::path workspace;
  std::string model;
  /// An explicit id for a fresh child.
  std::optional<std::string> sub_session_id;
  std::optional<std::string> sub_skill;
  std::optional<std::string> stage_id;
  std::optional<std::string> parent_session_id;
  std::shared_ptr<kernel::ports::LlmProvider> provider;
  /// The parent's token, watched while the child runs.
  kernel::async::CancellationToken cancellation;
  /// Validated, carried, not read.
  std::uint32_t max_concurrency = 1;
  /// 0: no limit.
  std::uint32_t max_turns = 0;
  /// Stage children: `kStageChildFixedValue`, carried beside the turn limit; 0 for other children.
  /// Carried, not read.
  std::uint32_t stage_fixed_value = 0;
  std::uint8_t depth = 0;
  std::optional<kernel::model::ContextCfg> context;
  std::optional<kernel::model::ToolsCfg> tools;
  /// Placed ahead of the built-in system prompt (stage attempts).
  std::optional<std::string> extra_system_prompt;
  /// A stage's workset, declared policy and contract scope; absent for spawned children.
  std::optional<SubAgentProjectToolInputs> project_tool_inputs;
  /// The id of an earlier child session to continue.
  std::optional<std::string> continuation;
  std::optional<kernel::ports::SubAgentAuthorityGrant> authority_grant;
  /// The starting registry; when absent, the stage policy's registry built with the project tool inputs.
  std::optional<kernel::model::ToolRegistry> parent_tool_registry;
  kernel::ports::ReasoningPolicy reasoning_policy;
  kernel::model::workflow::StageToolPolicy stage_tool_policy = kernel::model::workflow::StageToolPolicy::Full;
  /// The action policy the child's tool calls are decided by (a stage's scaffold policy); the kernel's
  /// own when absent.
  std::shared_ptr<kernel::ports::PolicyPort> action_policy;
  /// Where the child shows what it does (a workflow stage a front end watches); silent when absent.
  std::shared_ptr<kernel::ports::OutputSink> output_sink;
};

struct SubAgentRunResult {
  std::string sub_session_id;
  std::filesystem::path session_dir;
  std::filesystem::path output_path;
  std::optional<std::string> final_response;
  std::optional<std::string> error;
  std::optional<std::string> child_terminal_event_id;
  std::uint32_t turns = 0;
  std::uint32_t tool_calls = 0;
  std::uint32_t tool_errors = 0;
  std::uint32_t llm_errors = 0;
  bool incomplete = false;
  bool aborted_by_orchestrator = false;
  SubAgentTermination termination = SubAgentTermination::Completed;
  /// The model error that ended the child's last turn (the server's message or the connection
  /// error), for the user; never part of "output.json" or any other record.
  std::optional<std::string> model_error;
};

/// What the turn loop gave, made total: the statistics, how it ended, the error text of a failed loop
/// and the model error that ended its last turn (for the user only).
struct LoopResult {
  kernel::model::StatsDelta stats;
  SubAgentTermination termination = SubAgentTermination::Completed;
  bool incomplete = false;
  std::optional<std::string> error;
  std::optional<std::string> model_error;
};

/// A successful loop unchanged; a failed one as all counters 0, RuntimeError, incomplete and its text.
[[nodiscard]] LoopResult normalize_loop_result(
    const std::expected<kernel::engine::TurnOutcome, kernel::engine::AgentError>& loop);

/// With extra text: the text without trailing white space, a blank line, then `base`; then the workspace's
/// AGENTS.md goes in front as for every session.
[[nodiscard]] std::string compose_sub_agent_system_prompt(const std::filesystem::path& workspace, std::string_view base,
                                                          const std::optional<std::string>& extra);

/// How the race between a child's loop and the parent's cancellation ended.
struct RacedLoop {
  std::expected<kernel::engine::TurnOutcome, kernel::engine::AgentError> result;
  bool aborted_by_orchestrator = false;
};

/// Runs `loop` as a task of its own and races its end against `parent`. When the parent wins, `child` is
/// cancelled and the loop gets `grace` more; a loop still running then is abandoned, `cleanup` is awaited
/// and the result is all zero. When this frame is dropped the loop is abandoned and `child` cancelled.
[[nodiscard]] boost::asio::awaitable<RacedLoop> race_child_loop(
    boost::asio::awaitable<std::expected<kernel::engine::TurnOutcome, kernel::engine::AgentError>> loop,
    kernel::async::CancellationToken parent, kernel::async::CancellationToken child, std::chrono::nanoseconds grace,
    std::function<boost::asio::awaitable<void>()> cleanup);

/// Builds the child kernel (fresh, or replayed from the journal of `continuation`), narrows its tools, runs
/// its turn loop and writes "output.json". A failure of the loop is recorded there and is not an error;
/// errors are those of the folder, the journal replay, the composition root, the tool registry and the
/// output file.
[[nodiscard]] boost::asio::awaitable<std::expected<SubAgentRunResult, kernel::error::Error>> run_sub_agent_session(
    SubAgentRunOptions options);

/// A fresh stage child: no continuation, grant or parent registry, the discard-everything reasoning policy.
[[nodiscard]] boost::asio::awaitable<std::expected<SubAgentRunResult, kernel::error::Error>> run_sub_agent(
    SubAgentRunOptions options);
/// As `run_sub_agent`, continuing the child session `continuation`.
[[nodiscard]] boost::asio::awaitable<std::expected<SubAgentRunResult, kernel::error::Error>> continue_sub_agent(
    SubAgentRunOptions options, std::string continuation);

}  // namespace mirvak::app::sub_agent
