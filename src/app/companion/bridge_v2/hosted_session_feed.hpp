// What the multi-session bridge loop reads from the host of the phone's sessions on every collect
// tick: new interaction cards, each changed session's lease, history items and engine events, and
// every session's goal and side chat. `SupervisorSessionFeed` reads them from the session supervisor.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/companion/gateway/runtime_port.hpp"
#include "app/companion/interaction/companion_interaction_coordinator.hpp"
#include "app/companion/session/controller_lease.hpp"
#include "mobile_projection/mobile_projection.hpp"
#include "kernel/model/event.hpp"

namespace mirvak::app::companion::bridge_v2 {

/// One hosted session that changed since the last collect.
struct HostedSessionUpdate {
  std::string session_id;
  session::ControllerLeaseSnapshot controller;
  /// The attachment's committed-history items, in order.
  std::vector<frontends::mobile_projection::MobileProjection> projections;
  /// The engine events waiting on the session's receiver, in order.
  std::vector<kernel::model::CoreEvent> events;
};

/// Thread safety: called from the bridge loop's task only, but from any scheduler thread.
class HostedSessionFeed {
 public:
  virtual ~HostedSessionFeed() = default;

  /// The interaction coordinator's items since the last call, in order.
  [[nodiscard]] virtual std::vector<interaction::InteractionProjectionItem> drain_interaction_projections() = 0;
  /// Takes every hosted session's new history items and events and its lease (the sessions lock
  /// before the reported-versions lock; engine events without waiting for new ones); a session whose
  /// controller version is the one reported before and that has nothing new is left out. Sessions in
  /// map order.
  [[nodiscard]] virtual boost::asio::awaitable<std::vector<HostedSessionUpdate>> collect_session_updates() = 0;
  /// Every hosted session's goal and side chat.
  [[nodiscard]] virtual gateway::PortResult<std::vector<gateway::SessionInteractionSnapshot>>
  interaction_snapshots() = 0;
  /// Whether the host's MCP client relays elicitation requests to the phone.
  [[nodiscard]] virtual bool relays_mcp_elicitation() const = 0;
};

}  // namespace mirvak::app::companion::bridge_v2
