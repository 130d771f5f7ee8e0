/*
 * Keeps one desktop session connected to a phone over an encrypted channel. After prepare() has
 * checked the settings, run() makes a link, restores the channel and serves it until a step asks
 * for a new link or a stop. While it serves, a reader and two tickers feed one queue, and a single
 * loop hands its events to the handlers. Phone commands reach the session through the arbiter, the
 * receipts and the approvals. Session events go out as projections, which stay pending until the
 * phone acknowledges them or a replay replaces the list.
 */
#include "app/companion/bridge_v1/single_session_runtime.hpp"

#include <variant>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/companion/projection/activity_projection.hpp"
#include "app/companion/transport/frames.hpp"
#include "app/companion/transport/mls_state.hpp"
#include "app/companion/wire/mobile_wire_command.hpp"
#include "kernel/async/join_handle.hpp"
#include "kernel/async/mpsc_queue.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::app::companion::session {

namespace asio = boost::asio;
namespace mp = frontends::mobile_projection;
namespace tr = transport;
namespace v1 = wire::v1;

namespace {

// Holds a frame or the error that ended the link, so a lost link reaches the loop through the same
// queue, behind the frames that came before it.
struct SingleLoopFrame {
  std::expected<tr::CiphertextFrame, app::Error> frame;
};
struct SingleLoopSendTick {};
struct SingleLoopActivityTick {};
using SingleLoopEvent = std::variant<SingleLoopFrame, SingleLoopSendTick, SingleLoopActivityTick>;

asio::awaitable<void> single_loop_sleep(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> single_loop_yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Frames in arrival order; the error that ends the link is the last item.
asio::awaitable<void> single_loop_read(std::shared_ptr<tr::OutboundCompanionConnection> link,
                                       kernel::async::QueueSender<SingleLoopEvent> events) {
  for (;;) {
    auto receiving = link->receive_ciphertext();
    auto frame = co_await std::move(receiving);
    const bool failed = !frame.has_value();
    auto sending = events.send(SingleLoopFrame{std::move(frame)});
    if (!(co_await std::move(sending)) || failed) co_return;
  }
}

// A tick the loop has not taken yet is skipped, not queued twice.
template <class Tick>
asio::awaitable<void> single_loop_tick(std::chrono::milliseconds every,
                                       kernel::async::QueueSender<SingleLoopEvent> events) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Deadlines advance by a fixed step, so small delays do not add up. After a long one the missed
  // ticks are dropped: with every = 100 ms and a deadline at 100, waking at 350 makes next 200,
  // which is past, so it becomes 450.
  auto next = std::chrono::steady_clock::now() + every;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    next += every;
    if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + every;
    // The result of the try_send below is ignored: a tick that finds the queue full is dropped,
    // and the ticker does not wait for a busy loop.
    if (events.is_closed()) co_return;
    (void)events.try_send(Tick{});
  }
}

bool single_loop_blank(std::string_view text) { return kernel::text::trim(text).empty(); }

}  // namespace

// Checks the address, the token and the descriptor before any connection is tried. settings is
// moved only in the last statement, since the steps before it still read it.
std::expected<std::shared_ptr<SingleSessionRuntime>, app::Error> SingleSessionRuntime::prepare(
    SingleSessionSettings settings, SingleSessionParts parts) {
  auto plan = tr::CompanionConnectionPlan::make(settings.bridge_url, settings.host_id);
  if (!plan) return std::unexpected(std::move(plan.error()));
  const tr::FileCompanionIdentityStore store(settings.home / "secrets" / "companion");
  // A token no header can carry would fail every connection alike: it is told once, here.
  auto token = tr::load_desktop_token(store, settings.desktop_token_key_id);
  if (!token) return std::unexpected(std::move(token.error()));
  auto descriptor = tr::make_runtime_descriptor(tr::RuntimeProtocol::SingleSession, settings.home,
                                                settings.desktop_endpoint_id, /*mcp_elicitation=*/false);
  if (!descriptor) return std::unexpected(std::move(descriptor.error()));
  // Taken last: what the log holds up to this point is skipped, and only later events become
  // activity for the phone.
  auto tail = EventLogTail::at_end(parts.session_folder);
  return std::shared_ptr<SingleSessionRuntime>(new SingleSessionRuntime(std::move(settings), std::move(parts),
                                                                        std::move(*plan), std::move(*token),
                                                                        std::move(*descriptor), std::move(tail)));
}

// phone_ and link_ are built from settings_, not from the parameter, which has been moved from by
// then. So settings_ must be declared before them in the class.
SingleSessionRuntime::SingleSessionRuntime(SingleSessionSettings settings, SingleSessionParts parts,
                                           tr::CompanionConnectionPlan plan, tr::Secret token,
                                           tr::CodingAgentRuntimeDescriptor descriptor, EventLogTail tail)
    : settings_(std::move(settings)),
      parts_(std::move(parts)),
      plan_(std::move(plan)),
      token_(std::move(token)),
      descriptor_(std::move(descriptor)),
      tail_(std::move(tail)),
      phone_(tr::PhoneChannelSettings{
          settings_.home, settings_.host_id, settings_.desktop_endpoint_id, settings_.mobile_endpoint_id,
          tr::single_session_mls_state_key(settings_.host_id, settings_.desktop_endpoint_id), settings_.notice,
          settings_.bridge_url}),
      link_(settings_.status) {}

// Retries without limit at a constant pause. Only Step::Stop ends it normally, and that comes from
// a failed seal in on_send_tick; each other result leads to a new connection.
asio::awaitable<void> SingleSessionRuntime::run() {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    link_.connecting();
    auto connecting = tr::OutboundCompanionConnection::connect(executor, plan_, settings_.desktop_endpoint_id,
                                                               settings_.mobile_endpoint_id, token_, settings_.limits);
    auto connected = co_await std::move(connecting);
    if (!connected) {
      link_.unreachable(connected.error().message(), kReconnectPause);
      co_await single_loop_sleep(kReconnectPause);
      continue;
    }
    link_.connected();
    std::shared_ptr<tr::OutboundCompanionConnection> link(std::move(*connected));
    phone_.close();
    Step step = Step::Continue;
    auto restoring = phone_.restore(*link, descriptor_, link_);
    if (!(co_await std::move(restoring))) {
      // serve_connection makes its own pause before it returns Reconnect, so this one covers just
      // the failed restore, and no path pauses twice.
      co_await single_loop_sleep(kReconnectPause);
      step = Step::Reconnect;
    }
    if (step == Step::Continue) step = co_await serve_connection(link);
    phone_.close();
    link.reset();
    if (step == Step::Stop) co_return;
  }
}

asio::awaitable<SingleSessionRuntime::Step> SingleSessionRuntime::serve_connection(
    std::shared_ptr<tr::OutboundCompanionConnection> link) {
  auto executor = co_await asio::this_coro::executor;
  auto [events_tx, events_rx] = kernel::async::make_queue<SingleLoopEvent>(8);
  auto reader = kernel::async::spawn(executor, single_loop_read(link, events_tx));
  auto sender = kernel::async::spawn(executor, single_loop_tick<SingleLoopSendTick>(kSendTick, events_tx));
  auto activity = kernel::async::spawn(executor, single_loop_tick<SingleLoopActivityTick>(kActivityTick, events_tx));
  Step step = Step::Continue;
  while (step == Step::Continue) {
    // The next event is taken only after the handler is done, so a handler may suspend without a
    // second one changing the channel under it. A slow one holds back frames and ticks alike.
    auto next = co_await events_rx.recv();
    if (!next) break;
    if (auto* frame = std::get_if<SingleLoopFrame>(&*next)) {
      if (!frame->frame) {
        step = Step::Reconnect;
      } else {
        step = co_await on_frame(*link, std::move(*frame->frame));
      }
    } else if (std::holds_alternative<SingleLoopSendTick>(*next)) {
      step = co_await on_send_tick(*link);
    } else {
      on_activity_tick();
    }
  }
  // The reader owns its share of the link and ends on its own once aborted; the ticks are awaited.
  reader.abort();
  sender.abort();
  activity.abort();
  (void)co_await sender.wait();
  (void)co_await activity.wait();
  if (step == Step::Reconnect) co_await single_loop_sleep(kReconnectPause);
  co_return step;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): serve_connection's link, held to its end
asio::awaitable<SingleSessionRuntime::Step> SingleSessionRuntime::on_frame(tr::OutboundCompanionConnection& link,
                                                                           tr::CiphertextFrame frame) {
  // Frames and commands that cannot be read are dropped without an answer, and the link stays up.
  // A new connection is asked for only when the channel reports Failed or an input cannot be
  // delivered.
  const auto kind = tr::frame_kind(frame);
  if (!kind) co_return Step::Continue;
  const auto payload = tr::frame_payload(frame);
  switch (phone_.admit(frame)) {
    case tr::PhoneChannel::Frame::KeyPackage: {
      auto pairing = phone_.pair(link, payload, descriptor_, link_);
      co_return (co_await std::move(pairing)) == tr::PhoneChannel::Outcome::Failed ? Step::Reconnect : Step::Continue;
    }
    case tr::PhoneChannel::Frame::Message:
      break;
    case tr::PhoneChannel::Frame::Dropped:  // a revoked phone's messages never reach the session
    case tr::PhoneChannel::Frame::Unexpected:
      co_return Step::Continue;
  }
  const auto opened = phone_.open(payload);
  if (opened.outcome != tr::PhoneChannel::Outcome::Done) {
    co_return opened.outcome == tr::PhoneChannel::Outcome::Failed ? Step::Reconnect : Step::Continue;
  }
  auto command = v1::read_mobile_wire_command(
      std::string_view(reinterpret_cast<const char*>(opened.bytes.data()), opened.bytes.size()));
  if (!command) co_return Step::Continue;
  if (auto* input = std::get_if<v1::MobileInput>(&*command)) {
    // The digest is computed again from the prompt, so the one carried on into the offer and the
    // receipt belongs to this text. A prompt of exactly kMaxMobilePromptBytes passes.
    if (input->session_id != parts_.session_id || single_loop_blank(input->prompt) ||
        input->prompt.size() > kMaxMobilePromptBytes || input->payload_sha256 != payload_sha256(input->prompt)) {
      co_return Step::Continue;
    }
    co_return co_await on_mobile_input(std::move(*input));
  }
  if (auto* decision = std::get_if<v1::ApprovalDecision>(&*command)) {
    if (decision->session_id == parts_.session_id) co_await on_approval(std::move(*decision));
    co_return Step::Continue;
  }
  if (auto* ack = std::get_if<v1::ProjectionAck>(&*command)) {
    if (ack->session_id == parts_.session_id && !ack->fact_txn_id.empty() && ack->fact_txn_id.size() <= 256) {
      on_ack(*ack);
    }
    co_return Step::Continue;
  }
  // std::get throws on another alternative, so this relies on the replay request being the last
  // kind left. A new command kind needs its own branch above.
  const auto& replay = std::get<v1::ProjectionReplayRequest>(*command);
  if (replay.session_id == parts_.session_id && replay.epoch.size() <= 128) on_replay(replay);
  co_return Step::Continue;
}

void SingleSessionRuntime::project_command_error(const std::string& command_id, const std::string& digest,
                                                 const std::string& text) {
  // The sequence number is part of the fact id: for command "c1" at sequence 7 it is
  // "command-error-c1-7", so a later error for the same command gets an id of its own.
  const auto seq = parts_.subscriber->next_fact_seq();
  parts_.subscriber->project(mp::ProjectionFact::command_error(
      "command-error-" + command_id + "-" + std::to_string(seq), seq, command_id, digest, text));
}

// Offers the prompt to the arbiter, records it, tells the phone, then dispatches. The receipt
// comes before the status and the dispatch, so no input is announced or handed on from here
// without a record of it.
asio::awaitable<SingleSessionRuntime::Step> SingleSessionRuntime::on_mobile_input(v1::MobileInput command) {
  // The phone drives the session only while it holds the controller lease.
  if (parts_.approvals) {
    auto& lease = parts_.approvals->lease();
    // Passing the lease's current version makes this a check of who holds it. The version the
    // phone expects is given to offer_mobile instead.
    auto held = lease.authorize_mobile(settings_.mobile_endpoint_id, lease.snapshot().controller_version);
    if (!held) {
      project_command_error(command.command_id, command.payload_sha256, held.error().message());
      co_return Step::Continue;
    }
  }
  auto candidate =
      InputCandidate::mobile(settings_.mobile_endpoint_id, command.command_id, command.prompt, command.payload_sha256);
  std::optional<InputCandidate> remembered_local;
  InputAdmission admission{};
  std::optional<std::string> displaced;
  std::uint64_t version = 0;
  {
    // The offer, the displaced input and the version are read under one lock so that they belong
    // to the same state. The guard ends before any co_await, as a mutex must not stay locked over
    // a suspension.
    std::lock_guard lock(parts_.input.arbiter->mu);
    auto& arbiter = parts_.input.arbiter->arbiter;
    // Kept for the rollback below, as the offer may displace it.
    if (arbiter.pending() && arbiter.pending()->is_local()) remembered_local = arbiter.pending();
    admission = arbiter.offer_mobile(candidate, command.expected_lease_version);
    if (admission == InputAdmission::Preempted) displaced = arbiter.last_displaced_local();
    version = arbiter.offered_version(candidate.key()).value_or(0);
  }
  if (admission == InputAdmission::DuplicatePending) co_return Step::Continue;
  if (admission == InputAdmission::ConflictDigest || admission == InputAdmission::ConflictEpoch) {
    project_command_error(command.command_id, command.payload_sha256,
                          "Input conflict; refresh the session before retrying");
    co_return Step::Continue;
  }
  receipt::Pending pending{
      settings_.mobile_endpoint_id, command.command_id, command.payload_sha256, command.prompt, version, displaced};
  // Without a record the offer is undone. The local input comes back only when nothing else is
  // pending after the rollback, so one entered in the meantime is not overwritten.
  if (!parts_.receipts->append(CompanionReceiptFact{std::move(pending)})) {
    std::lock_guard lock(parts_.input.arbiter->mu);
    auto& arbiter = parts_.input.arbiter->arbiter;
    arbiter.rollback_offer(candidate.key());
    if (remembered_local && !arbiter.pending()) arbiter.restore_pending(std::move(*remembered_local));
    co_return Step::Continue;
  }
  if (displaced) parts_.subscriber->project_preemption(*displaced, command.command_id);
  const bool queued = admission == InputAdmission::QueuedForNextBoundary;
  const auto seq = parts_.subscriber->next_fact_seq();
  parts_.subscriber->project(mp::ProjectionFact::command_status(
      "command-state-" + command.command_id + "-" + std::to_string(seq), seq, command.command_id,
      queued ? "Queued at desktop safe boundary" : "Received by desktop"));
  if (queued) co_return Step::Continue;
  co_await single_loop_yield();
  std::optional<InputCandidate> taken;
  {
    std::lock_guard lock(parts_.input.arbiter->mu);
    // After the yield another taker may have been faster; then there is nothing to hand on.
    taken = parts_.input.arbiter->arbiter.dispatch_next();
  }
  if (!taken) co_return Step::Continue;
  // A failure is recorded with the input.
  auto delivering = hand_on(parts_.input, parts_.receipts, parts_.subscriber, std::move(*taken));
  auto delivered = co_await std::move(delivering);
  // An input refused for its words was told to the phone; the link is sound.
  co_return delivered || delivered.error().code() == ErrorCode::Refused ? Step::Continue : Step::Reconnect;
}

asio::awaitable<void> SingleSessionRuntime::on_approval(v1::ApprovalDecision command) {
  co_await single_loop_yield();
  if (!parts_.approvals) co_return;
  auto& lease = parts_.approvals->lease();
  auto held = lease.authorize_mobile(settings_.mobile_endpoint_id, lease.snapshot().controller_version);
  if (!held) co_return;  // refusals are silent
  (void)parts_.approvals->decide(command.correlation_id, command.decision_id, command.allow,
                                 "mobile:" + settings_.mobile_endpoint_id, held->controller_version);
}

// Clears the send time along with the fact; otherwise the map would keep an entry for a fact that
// is no longer pending.
void SingleSessionRuntime::on_ack(const v1::ProjectionAck& command) {
  parts_.pending->remove_fact(command.fact_txn_id);
  auto& sent = phone_.sent();
  if (auto it = sent.find(command.fact_txn_id); it != sent.end()) sent.erase(it);
}

void SingleSessionRuntime::on_replay(const v1::ProjectionReplayRequest& command) {
  const std::string snapshot_id = "snapshot-" + std::to_string(parts_.subscriber->next_fact_seq());
  auto history = parts_.subscriber->replay();
  std::stable_sort(history.begin(), history.end(),
                   [](const mp::MobileProjection& a, const mp::MobileProjection& b) { return a.seq < b.seq; });
  auto& projector = parts_.subscriber->projector();
  // Sequence numbers are compared only within one epoch; on another epoch, or when asked, the
  // whole history goes out. With after_seq 5, items 3 and 5 are dropped and 6 stays.
  if (!command.full_snapshot && command.epoch == projector.checkpoint().epoch) {
    std::erase_if(history, [&](const mp::MobileProjection& item) { return item.seq <= command.after_seq; });
  }
  std::vector<mp::MobileProjection> answer;
  answer.reserve(history.size() + 2);
  // The reset and the checkpoint share snapshot_id and enclose the items, hence the two extra
  // places reserved.
  auto reset = projector.snapshot_reset(snapshot_id, parts_.session_id);
  reset.session_id = parts_.session_id;
  answer.push_back(std::move(reset));
  std::uint64_t highest = 0;
  for (auto& item : history) {
    item.session_id = parts_.session_id;
    highest = std::max(highest, item.seq);
    answer.push_back(std::move(item));
  }
  answer.push_back(mp::MobileSessionProjector::snapshot_checkpoint(snapshot_id, parts_.session_id, highest));
  // The answer takes the place of the whole pending list, and clearing the send times lets its
  // items go out without waiting for kResendAfter.
  parts_.pending->replace(std::move(answer));
  phone_.sent().clear();
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): as on_frame
asio::awaitable<SingleSessionRuntime::Step> SingleSessionRuntime::on_send_tick(tr::OutboundCompanionConnection& link) {
  if (phone_.drop_if_revoked() || !phone_.paired()) co_return Step::Continue;
  const auto now = std::chrono::steady_clock::now();
  auto& sent = phone_.sent();
  // Sends at most one item per tick: the first in the list that was not sent within kResendAfter.
  // An item without an id is passed over, since no acknowledgement could name it.
  for (const auto& item : parts_.pending->snapshot()) {
    if (!item.fact_txn_id) continue;
    if (auto it = sent.find(*item.fact_txn_id); it != sent.end() && now - it->second < kResendAfter) continue;
    std::string text;
    try {
      text = mp::to_json_text(item);
    } catch (...) {
      continue;  // a record that does not serialise is skipped
    }
    const auto sealed = phone_.seal(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Failed ends run() altogether; any other outcome leaves the item for a later tick.
    if (sealed.outcome != tr::PhoneChannel::Outcome::Done) {
      co_return sealed.outcome == tr::PhoneChannel::Outcome::Failed ? Step::Stop : Step::Continue;
    }
    auto sending = link.send_ciphertext(
        tr::wrap_frame(static_cast<std::uint8_t>(tr::FrameKind::ApplicationMessage), sealed.bytes));
    if (!(co_await std::move(sending))) co_return Step::Reconnect;
    // Noted only after the send succeeded, so an item whose send failed is still due on the next
    // connection.
    sent[*item.fact_txn_id] = std::chrono::steady_clock::now();
    co_return Step::Continue;
  }
  co_return Step::Continue;
}

void SingleSessionRuntime::on_activity_tick() {
  // Events are projected in log order; a tick without new complete lines does nothing.
  for (const auto& envelope : tail_.read_new()) project_activity(*parts_.subscriber, envelope.event, parts_.workspace);
}

}  // namespace mirvak::app::companion::session
