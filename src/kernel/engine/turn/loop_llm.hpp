// The model call of one step: the request assembled within the context budget, then streamed
// attempts with retries, back-off and cancellation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kernel/engine/turn/engine_context.hpp"
#include "kernel/model/message.hpp"
#include "kernel/model/model_exchange.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/model/llm_error.hpp"
#include "kernel/ports/llm_provider.hpp"

namespace mirvak::kernel::engine {

class Session;

/// What a pack decision tells the usage records about the window the request was built from.
struct ContextAnchor {
  std::string history_anchor_message_id;
  std::string window_digest;
  std::uint32_t request_overhead_tokens = 0;
  std::uint32_t epoch = 0;
  std::string epoch_prefix_digest;
};

/// A request ready for the attempt loop.
struct AssembledRequest {
  model::ChatRequest request;
  std::uint32_t turn = 0;
  std::string logical_request_id;
  ports::ModelContextProfile profile;
  std::optional<std::uint32_t> context_tokens;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> max_output_tokens;
  /// The output-limit check runs only for packs bound to a strategy digest.
  bool strategy_digest_bound = false;
  model::ContextLineage lineage;
  std::optional<ContextAnchor> anchor;
};

/// A complete streamed answer.
struct LlmAnswer {
  model::ChatResponse response;
  std::optional<model::TokenUsage> usage;
  std::string request_id;
  bool hit_output_limit = false;
  std::uint64_t elapsed_ms = 0;
  std::optional<ContextAnchor> anchor;
  /// The request's context-token estimate: the local prompt estimate when no usage is reported.
  std::uint32_t context_tokens = 0;
  /// The model keeps earlier reasoning in its context (its profile's reasoning-history mode).
  bool preserves_reasoning = false;
};

/// The logical request id carried with every failure of a call.
struct LlmFailure {
  std::string request_id;
  ports::LlmError error;
  /// The call stopped at content the session refers to that the blob store does not give back as the
  /// reference names it, for good: every later call of the session stops there too. Not for a read the
  /// system refused, which may pass at the next call.
  bool durable_content = false;
  /// When that content was found damaged or truly gone: what the call said of it, to be remembered
  /// with the session.
  std::optional<std::string> durable_content_damage;
};

using LlmCallResult = std::expected<LlmAnswer, LlmFailure>;

/// The whole model call of step `turn`: assembly (failures become `LlmError::Internal` with their
/// text, nothing is sent), then the attempts.
[[nodiscard]] boost::asio::awaitable<LlmCallResult> call_llm(EngineContext context, std::shared_ptr<Session> session,
                                                             model::ToolRegistry registry, std::uint32_t turn);

/// The attempt loop over an assembled request: transient and rate-limit failures are retried with
/// the context's policy; cancellation is checked before each attempt, while the stream starts,
/// between items and during back-off, and ends the call with `LlmError::Cancelled` without records.
[[nodiscard]] boost::asio::awaitable<LlmCallResult> run_attempts(EngineContext context,
                                                                 std::shared_ptr<Session> session,
                                                                 AssembledRequest request);

/// SHA-256 over the tag, a zero byte and the canonical compact JSON of the value (object members
/// sorted by key at every depth), as lower-case hex; or the encoder's error text.
[[nodiscard]] std::expected<std::string, std::string> context_identity_digest(std::string_view tag,
                                                                              const nlohmann::json& value);
/// A copy with every object's members sorted by key, recursively.
[[nodiscard]] nlohmann::json canonicalize(const nlohmann::json& value);
/// The digest under "mirvak/context-strategy-environment/v1" of [system prompt, tool definitions].
[[nodiscard]] std::expected<std::string, std::string> strategy_environment_digest(
    std::string_view system_prompt, std::span<const model::ToolDef> tool_definitions);

/// Computes the overhead estimate and the environment digest of a request with this prompt and these
/// definitions, which both remember their answer: started ahead of a session's first request (while its
/// opening records are synced), it leaves that request less to do.
void prepare_request_environment(std::string_view system_prompt, std::span<const model::ToolDef> tool_definitions);

/// Protocol name reported in the capability snapshot for the content projection in use.
inline constexpr std::string_view kContentProjectionProtocol = "mirvak-content-projection-v1";

}  // namespace mirvak::kernel::engine
