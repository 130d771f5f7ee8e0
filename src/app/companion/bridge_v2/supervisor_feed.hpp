// The bridge loop's view of the session supervisor: the supervisor hands over each session's raw
// runtime envelopes, the loop feeds the gateway their engine events.
#pragma once

#include <memory>
#include <vector>

#include "app/companion/bridge_v2/hosted_session_feed.hpp"

namespace mirvak::app::companion::supervisor {
class CompanionSessionSupervisor;
}  // namespace mirvak::app::companion::supervisor

namespace mirvak::app::companion::bridge_v2 {

/// Thread safety: as the supervisor's; the loop task is its only caller.
class SupervisorSessionFeed final : public HostedSessionFeed {
 public:
  explicit SupervisorSessionFeed(std::shared_ptr<supervisor::CompanionSessionSupervisor> supervisor)
      : supervisor_(std::move(supervisor)) {}

  [[nodiscard]] std::vector<interaction::InteractionProjectionItem> drain_interaction_projections() override;
  [[nodiscard]] boost::asio::awaitable<std::vector<HostedSessionUpdate>> collect_session_updates() override;
  [[nodiscard]] gateway::PortResult<std::vector<gateway::SessionInteractionSnapshot>> interaction_snapshots() override;
  [[nodiscard]] bool relays_mcp_elicitation() const override;

 private:
  std::shared_ptr<supervisor::CompanionSessionSupervisor> supervisor_;
};

}  // namespace mirvak::app::companion::bridge_v2
