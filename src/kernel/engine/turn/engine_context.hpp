// The bundle of ports and settings every engine operation receives.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/async/clock.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/engine/turn/retry.hpp"
#include "kernel/engine/tool_runtime/config.hpp"
#include "kernel/model/capabilities.hpp"
#include "kernel/ports/content_blob.hpp"
#include "kernel/ports/reasoning_policy.hpp"
#include "kernel/async/cancellation_token.hpp"

namespace mirvak::kernel::ports {
class ApprovalPort;
class Clock;
class ContextManager;
class EventStore;
class LlmProvider;
class OutputSink;
class PolicyPort;
class SubprocessRunner;
class Wal;
}  // namespace mirvak::kernel::ports

namespace mirvak::kernel::tools {
class WorkspaceFolder;
}

namespace mirvak::kernel::engine {

class EventWriter;
class MessageHub;
class ToolCallPath;

/// Built by the composition root and copied into the runtime session; copies share every port.
struct EngineContext {
  std::string session_id;
  std::filesystem::path workspace;
  /// The workspace folder, opened once when the session was built; the file tools resolve every
  /// path from it.
  std::shared_ptr<const tools::WorkspaceFolder> workspace_folder;
  std::string model;
  std::string approval_mode = "yolo";
  std::string system_prompt;
  RetryPolicy retry_policy = RetryPolicy::defaults();
  ports::ReasoningPolicy reasoning_policy;
  ports::Capabilities capabilities;
  std::optional<ports::ContentProjectionPolicy> content_projection_policy;
  std::shared_ptr<ports::ContentBlobStore> content_blob_store;
  /// Remembers beside the session's records a blob a request found damaged or gone (the request's
  /// failure text), so that a later start leaves the session rather than resume it to stop there again;
  /// the error's text when it cannot. Without it nothing is remembered.
  std::function<std::expected<void, std::string>(std::string_view)> remember_content_damage;
  /// The configured maximum of output tokens; wins over the provider's own limit.
  std::optional<std::uint32_t> max_output_tokens;
  /// The session's audit folder, the handle argument offload writes under; without it the step
  /// offloads nothing.
  std::optional<std::filesystem::path> audit_log;
  tool_runtime::ToolRuntimeConfig tool_config;
  /// The largest tool output kept inline (the tool runtime's cap).
  std::uint64_t tool_output_cap_bytes = 16384;

  std::shared_ptr<ports::LlmProvider> llm;
  std::shared_ptr<const ports::ContextManager> context_manager;
  std::shared_ptr<ports::EventStore> event_store;
  std::shared_ptr<ports::OutputSink> output_sink;
  /// The session's ordered writer of `event_store` and `output_sink`; without one every event is
  /// appended and shown before the emitting call returns.
  std::shared_ptr<EventWriter> event_writer;
  std::shared_ptr<ports::SubprocessRunner> subprocess_runner;
  std::shared_ptr<ports::Wal> wal;
  std::shared_ptr<ports::Clock> clock;
  /// Elapsed times of steps and attempts; the steady clock when none is set.
  std::shared_ptr<async::MonotonicClock> monotonic;
  std::shared_ptr<ports::PolicyPort> policy;
  std::shared_ptr<ports::ApprovalPort> approval;
  /// Where the tool calls of an answer go; a stand-in that answers every call as unavailable when
  /// none is installed.
  std::shared_ptr<ToolCallPath> tool_path;
  std::shared_ptr<MessageHub> hub;
  async::CancellationToken cancel;

  /// Refuses "content projection requires both policy and blob store" when exactly one of the two
  /// is set, the policy's own refusal, or "content projection inline maximum exceeds the Tool output
  /// cap".
  [[nodiscard]] std::expected<void, std::string> validate_content_projection() const;

  /// The members the journal write path reads.
  [[nodiscard]] LoopWriteContext write_context() const;
  /// `monotonic`, or a shared steady clock.
  [[nodiscard]] std::shared_ptr<async::MonotonicClock> monotonic_clock() const;
};

}  // namespace mirvak::kernel::engine
