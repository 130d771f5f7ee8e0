// The bridge loop's collect tick: what the hosted sessions did since the last tick, fed to the gateway
// (the projections it queues leave on the send tick).
#pragma once

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/error/error.hpp"

namespace mirvak::app::companion::gateway {
class MirvakMobileGateway;
}  // namespace mirvak::app::companion::gateway

namespace mirvak::app::companion::bridge_v2 {

class HostedSessionFeed;

/// Interaction cards, then per changed session its controller state, history items and engine
/// events, then every session's interaction snapshot. The first gateway error is returned; a feed
/// that cannot give its snapshots leaves them for the next tick.
[[nodiscard]] boost::asio::awaitable<std::expected<void, Error>> collect_hosted_activity(
    gateway::MirvakMobileGateway& gateway, HostedSessionFeed& feed);

}  // namespace mirvak::app::companion::bridge_v2
