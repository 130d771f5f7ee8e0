/*
 * Passes the bridge loop's calls on to the session supervisor it shares ownership of. Three
 * answers are returned as they come; the collected sessions are rebuilt as updates that carry bare
 * engine events.
 */
#include "app/companion/bridge_v2/supervisor_feed.hpp"

#include "app/companion/supervisor/session_supervisor.hpp"
#include "kernel/model/envelope.hpp"

namespace mirvak::app::companion::bridge_v2 {

std::vector<interaction::InteractionProjectionItem> SupervisorSessionFeed::drain_interaction_projections() {
  return supervisor_->drain_interaction_projections();
}

boost::asio::awaitable<std::vector<HostedSessionUpdate>> SupervisorSessionFeed::collect_session_updates() {
  auto collecting = supervisor_->collect_session_updates();
  auto collected = co_await std::move(collecting);
  std::vector<HostedSessionUpdate> out;
  out.reserve(collected.size());
  for (auto& hosted : collected) {
    HostedSessionUpdate update{
        std::move(hosted.session_id), std::move(hosted.controller), std::move(hosted.projections), {}};
    update.events.reserve(hosted.events.size());
    // Only the event goes on, so whatever else an envelope carries ends here. Entries are
    // dereferenced unchecked and must not be null. The order of events within a session is kept.
    for (const auto& envelope : hosted.events) update.events.push_back(envelope->event);
    out.push_back(std::move(update));
  }
  co_return out;
}

gateway::PortResult<std::vector<gateway::SessionInteractionSnapshot>> SupervisorSessionFeed::interaction_snapshots() {
  return supervisor_->interaction_snapshots();
}

bool SupervisorSessionFeed::relays_mcp_elicitation() const { return supervisor_->mobile_elicitation_enabled(); }

}  // namespace mirvak::app::companion::bridge_v2
