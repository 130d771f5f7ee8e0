// The bridge loop of the multi-session protocol: one WebSocket to the relay bridge, MLS pairing with
// the phone, phone commands handed to the mobile gateway, the gateway's projections sealed and sent,
// and the hosted sessions' activity collected every 100 ms.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/companion/bridge_v1/single_session_runtime.hpp"
#include "app/companion/bridge_v2/guarded_task.hpp"
#include "app/error/error.hpp"

namespace mirvak::app::companion::gateway {
class MirvakMobileGateway;
}  // namespace mirvak::app::companion::gateway

namespace mirvak::app::companion::bridge_v2 {

class HostedSessionFeed;

inline constexpr std::chrono::milliseconds kV2SendTick{50};
inline constexpr std::chrono::milliseconds kV2CollectTick{100};
inline constexpr std::chrono::milliseconds kV2ReconnectPause{500};
inline constexpr std::chrono::milliseconds kV2ResendAfter{1000};

/// The companion table, the home and the runtime lock: the same settings as the single-session loop
/// (`session::single_session_settings` builds them from the serve command's inputs).
using MultiSessionSettings = session::SingleSessionSettings;

/// Holds only the loop task; dropping the runtime aborts it (the connection and endpoint go with it).
class MirvakCompanionRuntimeV2 {
 public:
  /// Checks the plan, takes the home's runtime lock unless the settings carry it, loads the desktop
  /// token and builds the descriptor, then spawns the loop on `executor`. Each failure is returned
  /// as its text and nothing is spawned.
  [[nodiscard]] static std::expected<std::unique_ptr<MirvakCompanionRuntimeV2>, Error> attach(
      std::shared_ptr<gateway::MirvakMobileGateway> gateway, std::shared_ptr<HostedSessionFeed> feed,
      MultiSessionSettings settings, boost::asio::any_io_executor executor);

  ~MirvakCompanionRuntimeV2();
  MirvakCompanionRuntimeV2(const MirvakCompanionRuntimeV2&) = delete;
  MirvakCompanionRuntimeV2& operator=(const MirvakCompanionRuntimeV2&) = delete;

  /// Aborts the loop and waits until it has let go of the gateway, the feed and the lock.
  [[nodiscard]] boost::asio::awaitable<void> stop();

 private:
  explicit MirvakCompanionRuntimeV2(GuardedTask task) : task_(std::move(task)) {}

  GuardedTask task_;
};

}  // namespace mirvak::app::companion::bridge_v2
