/*
 * Keeps one paired phone connected to the gateway: it connects, restores the phone's channel,
 * serves the link until something fails, pauses and connects again. While a link is up, a frame
 * reader and two tickers run as child tasks and put their events into one queue. A single consumer
 * takes these events one at a time, so the channel, the sent map and the calls into the gateway
 * need no lock among the handlers. Commands from the phone are answered at once, and other pending
 * projections leave on the send tick. Attaching does the checks that can fail before it starts the
 * loop.
 */
#include "app/companion/bridge_v2/multi_session_runtime.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <variant>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/companion/bridge_v2/activity_collect.hpp"
#include "app/companion/bridge_v2/guarded_task.hpp"
#include "app/companion/bridge_v2/hosted_session_feed.hpp"
#include "app/companion/gateway/mobile_gateway.hpp"
#include "app/companion/transport/frames.hpp"
#include "app/companion/transport/link_status.hpp"
#include "app/companion/transport/mls_state.hpp"
#include "app/companion/transport/outbound_connection.hpp"
#include "app/companion/transport/phone_channel.hpp"
#include "app/companion/transport/runtime_descriptor.hpp"
#include "app/companion/wire/wire_command.hpp"
#include "kernel/async/mpsc_queue.hpp"
#include "kernel/ports/terminal_text.hpp"

namespace mirvak::app::companion::bridge_v2 {

namespace asio = boost::asio;
namespace tr = transport;
using Clock = std::chrono::steady_clock;

namespace {

struct V2InboundFrame {
  std::expected<tr::CiphertextFrame, Error> frame;
};
struct V2SendTick {};
struct V2CollectTick {};
using V2LoopEvent = std::variant<V2InboundFrame, V2SendTick, V2CollectTick>;

// An abort during the wait is thrown out of this call as operation_aborted, which is how the
// endless loops below are left.
asio::awaitable<void> v2_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Frames in arrival order; the error that ends the link is the last item.
asio::awaitable<void> v2_read_frames(std::shared_ptr<tr::OutboundCompanionConnection> link,
                                     kernel::async::QueueSender<V2LoopEvent> events) {
  for (;;) {
    auto receiving = link->receive_ciphertext();
    auto frame = co_await std::move(receiving);
    const bool failed = !frame.has_value();
    auto sending = events.send(V2InboundFrame{std::move(frame)});
    // Ends after handing over an error, or when the queue no longer takes items because its
    // consumer is gone.
    if (!(co_await std::move(sending)) || failed) co_return;
  }
}

// Fires at once, then every period. While the loop has not taken the previous tick no other is
// queued: missed ticks are skipped, not made up.
template <class Tick>
asio::awaitable<void> v2_tick(std::chrono::milliseconds every, std::shared_ptr<std::atomic<bool>> waiting,
                              kernel::async::QueueSender<V2LoopEvent> events) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = Clock::now();
  for (;;) {
    if (events.is_closed()) co_return;
    // Only the call that turns the flag from false to true queues a tick. If the queue refuses it,
    // the flag is put back: the consumer clears it only on receiving a tick, so a flag left set
    // would silence this ticker for the rest of the connection.
    if (!waiting->exchange(true)) {
      if (!events.try_send(Tick{})) waiting->store(false);
    }
    next += every;
    // Keeps to the original grid unless a whole period was missed. Say the period is 100 ms and
    // the tick was due at 300: waking at 320 sets the next one to 400, but waking at 450 finds 400
    // already past and sets 550.
    if (const auto now = Clock::now(); next <= now) next = now + every;
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

tr::FileCompanionIdentityStore v2_companion_store(const std::filesystem::path& home) {
  return tr::FileCompanionIdentityStore(home / "secrets" / "companion");
}

// The loop's fixed context and its per-connection state; owned by the loop task alone.
class V2BridgeLoop {
 public:
  V2BridgeLoop(std::shared_ptr<gateway::MirvakMobileGateway> gateway, std::shared_ptr<HostedSessionFeed> feed,
               MultiSessionSettings settings, tr::CompanionConnectionPlan plan, kernel::ports::Secret token,
               tr::CodingAgentRuntimeDescriptor descriptor)
      : gateway_(std::move(gateway)),
        feed_(std::move(feed)),
        settings_(std::move(settings)),
        plan_(std::move(plan)),
        token_(std::move(token)),
        descriptor_(std::move(descriptor)),
        phone_(tr::PhoneChannelSettings{
            settings_.home, settings_.host_id, settings_.desktop_endpoint_id, settings_.mobile_endpoint_id,
            tr::multi_session_mls_state_key(settings_.host_id, settings_.desktop_endpoint_id), settings_.notice,
            settings_.bridge_url}),
        link_(settings_.status) {}

  // Has no normal end: a lost link or a failed connect leads to another round, and only an
  // exception, such as the one from an abort, leaves the loop. The pause follows both outcomes, so
  // a link that drops at once does not cause a tight reconnect loop.
  asio::awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
      link_.connecting();
      auto connecting = tr::OutboundCompanionConnection::connect(
          executor, plan_, settings_.desktop_endpoint_id, settings_.mobile_endpoint_id, token_, settings_.limits);
      auto connected = co_await std::move(connecting);
      if (connected) {
        link_.connected();
        std::shared_ptr<tr::OutboundCompanionConnection> link(std::move(*connected));
        co_await serve_connection(link);
        phone_.close();
        phone_.sent().clear();
      } else {
        link_.unreachable(connected.error().message(), kV2ReconnectPause);
      }
      co_await v2_sleep(kV2ReconnectPause);
    }
  }

 private:
  // Serves one connection until a handler fails.
  asio::awaitable<void> serve_connection(std::shared_ptr<tr::OutboundCompanionConnection> link) {
    phone_.close();
    // Send times belong to one connection. With the map empty, a durable projection still pending
    // from the last link goes out again without waiting for kV2ResendAfter.
    phone_.sent().clear();
    auto restoring = phone_.restore(*link, descriptor_, link_);
    // Returning here is fine without end_children, since no child task has been started yet.
    if (!(co_await std::move(restoring))) co_return;
    auto executor = co_await asio::this_coro::executor;
    // The three producers share these eight places. The waiting flags allow at most one queued
    // tick of each kind, so ticks cannot crowd out the frames.
    auto [events_tx, events_rx] = kernel::async::make_queue<V2LoopEvent>(8);
    // The flags are made anew for each connection: a tick left unread in an old queue would
    // otherwise leave its flag set and keep the next connection's ticker quiet.
    auto send_waiting = std::make_shared<std::atomic<bool>>(false);
    auto collect_waiting = std::make_shared<std::atomic<bool>>(false);
    // The children are kept in a member, not in a local: an abort thrown while waiting below skips
    // the end_children call at the bottom, and run_v2_bridge_loop must still be able to reach
    // them.
    children_.push_back(GuardedTask::spawn(executor, v2_read_frames(link, events_tx)));
    children_.push_back(GuardedTask::spawn(executor, v2_tick<V2SendTick>(kV2SendTick, send_waiting, events_tx)));
    children_.push_back(
        GuardedTask::spawn(executor, v2_tick<V2CollectTick>(kV2CollectTick, collect_waiting, events_tx)));
    bool healthy = true;
    while (healthy) {
      auto next = co_await events_rx.recv();
      if (!next) break;
      if (auto* inbound = std::get_if<V2InboundFrame>(&*next)) {
        if (!inbound->frame) {
          healthy = false;  // the connection is gone
        } else {
          healthy = co_await on_frame(*link, std::move(*inbound->frame));
        }
      } else if (std::holds_alternative<V2SendTick>(*next)) {
        // Cleared before the handler runs, so that a tick falling due during a slow write can be
        // queued and is handled afterwards.
        send_waiting->store(false);
        healthy = co_await on_send_tick(*link);
      } else {
        collect_waiting->store(false);
        (void)phone_.drop_if_revoked();  // a revocation takes effect even while the phone says nothing
        auto collecting = collect_hosted_activity(*gateway_, *feed_);
        healthy = (co_await std::move(collecting)).has_value();
      }
    }
    co_await end_children();
  }

 public:
  // The reader and the ticks of the current connection, aborted and awaited: none outlives the loop.
  asio::awaitable<void> end_children() {
    // All are told to stop before the first is awaited, so they wind down together. Clearing the
    // list makes a second call harmless, which matters because run_v2_bridge_loop calls this again
    // after serve_connection may have done so.
    for (auto& child : children_) child.stop();
    for (auto& child : children_) co_await child.finished();
    children_.clear();
  }

 private:
  // The link of each handler below is serve_connection's, held to its end, which awaits each at once.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
  asio::awaitable<bool> on_frame(tr::OutboundCompanionConnection& link, tr::CiphertextFrame frame) {
    // The result tells serve_connection whether to keep the link: true goes on to the next event,
    // false closes this connection and leads to a reconnect.
    switch (phone_.admit(frame)) {
      case tr::PhoneChannel::Frame::KeyPackage: {
        auto pairing = phone_.pair(link, tr::frame_payload(frame), descriptor_, link_);
        // Only Failed ends the link; a pairing that was dropped leaves it open for further frames.
        co_return (co_await std::move(pairing)) != tr::PhoneChannel::Outcome::Failed;
      }
      case tr::PhoneChannel::Frame::Message:
        co_return co_await on_command(link, tr::frame_payload(frame));
      case tr::PhoneChannel::Frame::Dropped:  // none of a revoked phone's commands reaches the gateway
        co_return true;
      case tr::PhoneChannel::Frame::Unexpected:
        co_return false;
    }
    co_return false;
  }

  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
  asio::awaitable<bool> on_command(tr::OutboundCompanionConnection& link, std::span<const std::uint8_t> payload) {
    const auto opened = phone_.open(payload);
    // Dropped: revoked meanwhile, the command is dropped unread.
    if (opened.outcome != tr::PhoneChannel::Outcome::Done)
      co_return opened.outcome == tr::PhoneChannel::Outcome::Dropped;
    // The view points into opened.bytes, which lives in this coroutine's frame until the command
    // has been answered.
    auto command = wire::MirvakAgentWireCommand::decode(
        std::string_view(reinterpret_cast<const char*>(opened.bytes.data()), opened.bytes.size()));
    if (!command) co_return false;
    auto handling = gateway_->handle_command(settings_.mobile_endpoint_id, std::move(*command));
    auto answered = co_await std::move(handling);
    if (!answered) co_return false;
    // Answers go out in the gateway's order without waiting for a send tick or checking the resend
    // time. The first failed send abandons the rest and ends the connection.
    for (const auto& projection : *answered) {
      if (!(co_await send_projection(link, projection))) co_return false;
    }
    co_return true;
  }

  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
  asio::awaitable<bool> on_send_tick(tr::OutboundCompanionConnection& link) {
    if (phone_.drop_if_revoked() || !phone_.paired()) co_return true;
    const auto now = Clock::now();
    for (const auto& projection : gateway_->pending_projections()) {
      // Durable projections stay pending after being sent, so recent ones are passed over to give
      // later ones a turn. Say kV2ResendAfter is 1000 ms, A went out 400 ms ago and B has not been
      // sent: this tick sends B. Once A is 1000 ms old and still pending, it is sent again.
      // Projections that are not durable skip this check.
      if (projection.durable) {
        auto it = phone_.sent().find(projection.projection_id);
        if (it != phone_.sent().end() && now - it->second < kV2ResendAfter) continue;
      }
      co_return co_await send_projection(link, projection);  // one per tick
    }
    co_return true;
  }

  // Sealed, the state saved, framed and written; then the gateway and the sent map learn of it.
  // NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
  asio::awaitable<bool> send_projection(tr::OutboundCompanionConnection& link, wire::MirvakAgentProjection projection) {
    if (!phone_.paired()) co_return true;  // the group was dropped (a revocation): nothing goes out
    auto text = projection.encode();
    if (!text) co_return false;
    const auto sealed =
        phone_.seal(mobile_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    // Dropped counts as handled and keeps the link, while a failure to seal ends it.
    if (sealed.outcome != tr::PhoneChannel::Outcome::Done)
      co_return sealed.outcome == tr::PhoneChannel::Outcome::Dropped;
    auto sending = link.send_ciphertext(
        tr::wrap_frame(static_cast<std::uint8_t>(tr::FrameKind::ApplicationMessage), sealed.bytes));
    if (!(co_await std::move(sending))) co_return false;
    // Reached only after a successful write. A failed one leaves the projection unmarked and
    // without a send time, so it is not held back after the reconnect.
    gateway_->mark_projection_sent(projection);
    phone_.sent()[projection.projection_id] = Clock::now();
    co_return true;
  }

  // Members are initialised in this order, and phone_ and link_ are built from settings_, so
  // settings_ must stay declared before them.
  std::shared_ptr<gateway::MirvakMobileGateway> gateway_;
  std::shared_ptr<HostedSessionFeed> feed_;
  MultiSessionSettings settings_;
  tr::CompanionConnectionPlan plan_;
  kernel::ports::Secret token_;
  tr::CodingAgentRuntimeDescriptor descriptor_;
  std::vector<GuardedTask> children_;
  tr::PhoneChannel phone_;
  tr::LinkStatus link_;
};

// Holds the loop by shared pointer, so the loop's state lives until the child tasks have ended,
// even if the runtime object is destroyed first. An abort is swallowed here as a normal end; other
// standard exceptions are written to standard error and end the bridge without a retry.
asio::awaitable<void> run_v2_bridge_loop(std::shared_ptr<V2BridgeLoop> loop) {
  bool aborted = false;
  try {
    co_await loop->run();
  } catch (const std::exception&) {
    const auto failure = tr::bridge_loop_failure(std::current_exception());
    // bridge_loop_failure gives no text for an abort. The flag carries this out of the catch
    // block, where co_await is not allowed.
    aborted = !failure;
    if (failure) kernel::ports::write_stderr_notice("[mirvak] companion bridge loop failed: " + *failure + "\n");
  }
  if (aborted) {
    // Cleared first, so that waiting for the connection's tasks is not cancelled again.
    co_await asio::this_coro::reset_cancellation_state();
  }
  co_await loop->end_children();
}

}  // namespace

// Nothing is spawned until each check has passed, so an error return leaves no task behind. A lock
// taken here is released with the settings on a later failure.
std::expected<std::unique_ptr<MirvakCompanionRuntimeV2>, Error> MirvakCompanionRuntimeV2::attach(
    std::shared_ptr<gateway::MirvakMobileGateway> gateway, std::shared_ptr<HostedSessionFeed> feed,
    MultiSessionSettings settings, asio::any_io_executor executor) {
  if (!gateway || !feed) return fail_with(ErrorCode::Failed, "companion gateway or session host missing");
  auto plan = tr::CompanionConnectionPlan::make(settings.bridge_url, settings.host_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  // One bridge loop per home: two would fight over the MLS state.
  if (!settings.runtime_lock) {
    auto lock = session::lock_companion_runtime(settings.home);
    if (!lock) return std::unexpected(std::move(lock.error()));
    // Stored in the settings, which move into the loop, so the lock is held as long as the loop
    // object exists.
    settings.runtime_lock = std::move(*lock);
  }
  // A token no header can carry would fail every connection alike: it is told once, here.
  auto token = tr::load_desktop_token(v2_companion_store(settings.home), settings.desktop_token_key_id);
  if (!token) return std::unexpected(std::move(token.error()));
  // The feed is asked about elicitation now, while this function still holds it; the loop takes it
  // over below.
  auto descriptor = tr::make_runtime_descriptor(tr::RuntimeProtocol::MultiSession, settings.home,
                                                settings.desktop_endpoint_id, feed->relays_mcp_elicitation());
  if (!descriptor) return std::unexpected(std::move(descriptor.error()));
  auto loop = std::make_shared<V2BridgeLoop>(std::move(gateway), std::move(feed), std::move(settings), std::move(*plan),
                                             std::move(*token), std::move(*descriptor));
  // The loop, its reader and its ticks share one strand: a stop's cancellation is then delivered
  // between their steps, never while one of them is installing its own cancellation handler.
  const asio::any_io_executor strand = asio::make_strand(executor);
  return std::unique_ptr<MirvakCompanionRuntimeV2>(
      new MirvakCompanionRuntimeV2(GuardedTask::spawn(strand, run_v2_bridge_loop(std::move(loop)))));
}

// Only requests the stop and does not wait, as a destructor cannot await. The task may still be
// winding down afterwards; call stop() first where its end matters.
MirvakCompanionRuntimeV2::~MirvakCompanionRuntimeV2() { task_.stop(); }

// Completes after the loop's reader and tickers have ended too, since the task awaits them as its
// last step. If the loop had not begun, its body is not run at all.
asio::awaitable<void> MirvakCompanionRuntimeV2::stop() {
  task_.stop();
  co_await task_.finished();
}

}  // namespace mirvak::app::companion::bridge_v2
