/*
 * Moves the activity gathered since the last tick from the feed into the gateway, in three passes:
 * drained interaction items, per-session updates, then interaction snapshots. The passes run one
 * after another in the caller's task, and the first refusal by the gateway ends the run with its
 * error. The bridge loop answers such an error by ending the current connection.
 */
#include "app/companion/bridge_v2/activity_collect.hpp"

#include "app/companion/bridge_v2/hosted_session_feed.hpp"
#include "app/companion/gateway/mobile_gateway.hpp"

namespace mirvak::app::companion::bridge_v2 {
// The multi-session loop owns both, and awaits the collection at once.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<std::expected<void, Error>> collect_hosted_activity(gateway::MirvakMobileGateway& gateway,
                                                                           HostedSessionFeed& feed) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  for (const auto& item : feed.drain_interaction_projections()) {
    if (auto ingested = gateway.ingest_interaction_projection(item); !ingested)
      co_return std::unexpected(std::move(ingested.error()));
  }
  auto collecting = feed.collect_session_updates();
  const auto updates = co_await std::move(collecting);
  for (const auto& update : updates) {
    // When only the lease changed, both lists of the update are empty and this is the one call
    // made for the session.
    if (auto ingested = gateway.ingest_controller_state(update.session_id, update.controller); !ingested) {
      co_return std::unexpected(std::move(ingested.error()));
    }
    for (const auto& item : update.projections) {
      if (auto ingested = gateway.ingest_session_projection(item); !ingested)
        co_return std::unexpected(std::move(ingested.error()));
    }
    for (const auto& event : update.events) {
      if (auto ingested = gateway.observe_core_event(update.session_id, event); !ingested)
        co_return std::unexpected(std::move(ingested.error()));
    }
  }
  auto reading = feed.interaction_snapshots();
  auto snapshots = co_await std::move(reading);
  // A failed read is reported as success, because an error here would cost the phone its
  // connection.
  if (!snapshots) co_return std::expected<void, Error>{};
  for (const auto& snapshot : *snapshots) {
    if (auto ingested = gateway.ingest_interaction_snapshot(snapshot); !ingested)
      co_return std::unexpected(std::move(ingested.error()));
  }
  co_return std::expected<void, Error>{};
}

}  // namespace mirvak::app::companion::bridge_v2
