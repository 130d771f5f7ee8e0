// The tool runtime's settings, the per-call runtime context, and the engine's view of a policy
// decision.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kernel/async/clock.hpp"
#include "kernel/engine/tool_runtime/config.hpp"
#include "kernel/model/config.hpp"
#include "kernel/model/feedback.hpp"
#include "kernel/model/tool.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/ports/content_blob.hpp"
#include "kernel/ports/policy.hpp"
#include "kernel/async/cancellation_token.hpp"
#include "kernel/util/uuid.hpp"

namespace mirvak::kernel::ports {
class ApprovalPort;
class Clock;
class EventStore;
class OutputSink;
}  // namespace mirvak::kernel::ports

namespace mirvak::kernel::engine {
class EventWriter;
class Session;
class ToolOutputCompressor;
}  // namespace mirvak::kernel::engine

namespace mirvak::kernel::engine::tool_runtime {

namespace policy {
struct Allow {
  friend bool operator==(const Allow&, const Allow&) = default;
};
struct Deny {
  std::string reason;
  friend bool operator==(const Deny&, const Deny&) = default;
};
/// The boundary the action would have had to keep.
struct Reject {
  model::ToolActionBoundary boundary;
  friend bool operator==(const Reject&, const Reject&) = default;
};
}  // namespace policy

using PolicyDecision = std::variant<policy::Allow, policy::Deny, policy::Reject>;

/// A policy that can also refuse an action with the boundary it crossed. The plain port can only
/// allow or deny; a policy that names boundaries implements this as well.
class ActionPolicyPort : public ports::PolicyPort {
 public:
  [[nodiscard]] virtual PolicyDecision decide_action(const std::string& tool_name,
                                                     const nlohmann::json& arguments) const = 0;
  /// The plain answer: no objection for Allow, a denial (with the boundary's code) otherwise.
  [[nodiscard]] std::optional<ports::PolicyDecision> decide(const ports::ProposedToolAction& action) const override;
};

/// Asks the policy about one action: an `ActionPolicyPort` answers in full; a plain port's
/// "no objection" or allowing decision is Allow, its refusal Deny with its reason.
[[nodiscard]] PolicyDecision decide_policy(const ports::PolicyPort& policy, const std::string& session_id,
                                           std::uint32_t turn, const std::string& tool_name,
                                           const nlohmann::json& arguments);

/// Everything one call needs besides the call and the tool context; built by the tool path for
/// each call. Cheap to copy: the ports are shared.
struct ToolRuntimeCtx {
  ToolRuntimeConfig config;
  std::uint32_t turn = 0;
  util::Uuid correlation_id;
  std::string session_id;
  model::ToolRegistry registry;
  std::shared_ptr<const ports::PolicyPort> policy;
  std::shared_ptr<ports::ApprovalPort> approval;
  async::CancellationToken cancel;
  std::shared_ptr<const ToolOutputCompressor> compressor;
  std::shared_ptr<ports::ContentBlobStore> blob_store;
  std::optional<ports::ContentProjectionPolicy> projection_policy;
  std::shared_ptr<ports::EventStore> event_store;
  std::shared_ptr<ports::OutputSink> sink;
  /// The session's ordered writer of the two ports above; without one `emit` writes them itself.
  std::shared_ptr<EventWriter> event_writer;
  /// Time-outs, progress ticks and latencies; a steady clock when absent.
  std::shared_ptr<async::MonotonicClock> monotonic;
  /// The approval request's epoch label; the system clock when absent.
  std::shared_ptr<const ports::Clock> wall_clock;
  std::optional<model::PreparedToolAction> prepared_action;
  std::optional<PolicyDecision> fixed_decision;
  /// The engine's session, whose history (which the tools' view of it leaves out) the follow-up
  /// route check reads; without one no route applies.
  std::shared_ptr<const Session> history;

  /// Binds the context to a prepared action and its fixed decision (replacing any earlier one):
  /// the schema check is skipped, the policy port is not asked, and the tool runs through
  /// `dispatch_prepared_json`.
  [[nodiscard]] ToolRuntimeCtx with_prepared_action(model::PreparedToolAction action, PolicyDecision decision) &&;
};

}  // namespace mirvak::kernel::engine::tool_runtime
