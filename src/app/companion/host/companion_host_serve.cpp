#include "app/companion/host/companion_host_serve.hpp"

#include <cstdio>
#include <memory>

#include "app/companion/bridge_v2/multi_session_runtime.hpp"
#include "app/companion/bridge_v2/supervisor_feed.hpp"
#include "app/companion/gateway/gateway_wal.hpp"
#include "app/companion/gateway/mobile_gateway.hpp"
#include "app/companion/host/companion_host.hpp"
#include "app/companion/supervisor/session_supervisor.hpp"
#include "kernel/ports/terminal_text.hpp"

namespace mirvak::app::companion::host {

namespace asio = boost::asio;

namespace {

struct HostLoop {
  std::shared_ptr<gateway::MirvakMobileGateway> mobile;
  std::unique_ptr<bridge_v2::MirvakCompanionRuntimeV2> runtime;
};

// The gateway over its log and the bridge loop over the gateway; the supervisor is built already,
// so the caller can shut it down whatever fails here.
std::expected<HostLoop, Error> attach_host_loop(const std::shared_ptr<supervisor::CompanionSessionSupervisor>& sessions,
                                                const std::filesystem::path& home,
                                                bridge_v2::MultiSessionSettings settings,
                                                const asio::any_io_executor& executor) {
  auto log = gateway::FileMirvakGatewayWal::open(home / gateway::kGatewayLogRelativePath);
  if (!log) return std::unexpected(std::move(log.error()));
  auto mobile = gateway::MirvakMobileGateway::create(sessions, std::move(*log));
  if (!mobile) return std::unexpected(std::move(mobile.error()));
  auto runtime = bridge_v2::MirvakCompanionRuntimeV2::attach(
      *mobile, std::make_shared<bridge_v2::SupervisorSessionFeed>(sessions), std::move(settings), executor);
  if (!runtime) return std::unexpected(std::move(runtime.error()));
  return HostLoop{std::move(*mobile), std::move(*runtime)};
}

}  // namespace

asio::awaitable<std::expected<std::string, Error>> serve_companion_host(HeadlessOpts options,
                                                                        std::filesystem::path home,
                                                                        asio::any_io_executor executor,
                                                                        kernel::async::BlockingHandle blocking) {
  // Installed first: a signal during start-up waits for the wait below.
  auto listener = install_terminate_listener(executor);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  if (!options.companion) co_return fail_with(ErrorCode::Failed, kHostNeedsCompanion);
  const auto companion = *options.companion;
  // One bridge loop per home, taken before anything under the home is opened.
  auto runtime_lock = session::lock_companion_runtime(home);
  if (!runtime_lock) co_return std::unexpected(std::move(runtime_lock.error()));
  auto settings = session::single_session_settings(home, companion, {}, std::move(*runtime_lock));
  // Someone runs serve to watch it work: the link's state changes are said as they happen.
  settings.status = [](std::string_view text) { kernel::ports::write_stderr_notice(text); };

  auto created = supervisor::CompanionSessionSupervisor::create({home, std::move(options), executor, blocking});
  if (!created) co_return std::unexpected(std::move(created.error()));
  const auto sessions = std::move(*created);
  auto attached = attach_host_loop(sessions, home, std::move(settings), executor);
  if (attached) {
    co_await wait_for_terminate(**listener);
    // The loop is the only caller of the supervisor: once it has stopped no command can host a
    // session while the sessions are shut down.
    co_await attached->runtime->stop();
    attached->runtime.reset();
  }
  // Never merely dropped: hosted runtimes get their cancel and their bounded wait, and their locks back.
  co_await sessions->shutdown();
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  // Questions the shutdown abandoned: the gateway logs them, so the phone learns of them after the
  // next start instead of keeping cards nobody waits for.
  for (const auto& item : sessions->drain_interaction_projections()) {
    if (auto ingested = attached->mobile->ingest_interaction_projection(item); !ingested) {
      kernel::ports::write_stderr_notice("[mirvak] companion gateway: " + ingested.error().message() + "\n");
    }
  }
  co_return std::string("companion Host stopped");
}

}  // namespace mirvak::app::companion::host
