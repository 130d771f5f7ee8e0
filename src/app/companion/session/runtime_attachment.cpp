// The common attach, the turn-boundary step and the tasks that deliver companion prompts.
#include "app/companion/session/runtime_attachment.hpp"

#include <charconv>
#include <cstdio>
#include <exception>
#include <set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/fs_wal.hpp"
#include "app/companion/projection/activity_projection.hpp"
#include "kernel/async/race.hpp"
#include "kernel/engine/events/hub.hpp"
#include "kernel/model/event.hpp"
#include "kernel/util/sha256.hpp"
#include "kernel/util/uuid.hpp"
#include "kernel/ports/terminal_text.hpp"

namespace mirvak::app::companion::session {

namespace asio = boost::asio;
namespace mp = frontends::mobile_projection;
namespace ev = kernel::model::events;

std::string payload_sha256(std::string_view bytes) { return kernel::util::sha256_hex(bytes); }

asio::awaitable<std::expected<bool, app::Error>> CompanionInputHandle::deliver(
    std::string prompt, std::optional<std::string> message_txn, RouteDropped dropped) const {
  auto routing = router->route(std::move(prompt), message_txn, std::move(dropped));
  auto routed = co_await std::move(routing);
  if (!routed) co_return fail_with(ErrorCode::Refused, std::move(routed.error()));
  if (!*routed) co_return false;
  if (auto sent = runtime.send(kernel::runtime::intent::Prompt{std::move(**routed), std::move(message_txn)}); !sent) {
    co_return fail_with(ErrorCode::Failed, std::string(kernel::runtime::to_string(sent.error())));
  }
  co_return true;
}

namespace {

/// A phone input that was handed on and will not run: its receipt says so, the phone is told why
/// when it was refused, and the arbiter lets it go.
void fail_handed_on(const std::shared_ptr<SharedArbiter>& arbiter, FileCompanionReceiptStore& receipts,
                    CompanionProjectionSubscriber& subscriber, const InputCandidate& candidate, const app::Error& error) {
  if (!candidate.is_local()) {
    // Best effort: the observation below still marks it failed for this attachment.
    (void)receipts.append(CompanionReceiptFact{receipt::Failed{candidate.id, error.message()}});
    // A refused input is the phone's to read: it is told why, as the desk is, whenever it was handed on.
    if (error.code() == ErrorCode::Refused) {
      const auto seq = subscriber.next_fact_seq();
      subscriber.project(mp::ProjectionFact::command_error("command-error-" + candidate.id + "-" + std::to_string(seq),
                                                           seq, candidate.id, candidate.payload_digest,
                                                           error.message()));
    }
  }
  std::lock_guard lock(arbiter->mu);
  arbiter->arbiter.observe_wal(WalObservation::failed(candidate.key(), error.message()));
}

}  // namespace

asio::awaitable<std::expected<void, app::Error>> hand_on(CompanionInputHandle input,
                                                         std::shared_ptr<FileCompanionReceiptStore> receipts,
                                                         std::shared_ptr<CompanionProjectionSubscriber> subscriber,
                                                         InputCandidate candidate) {
  std::expected<void, app::Error> outcome;
  // A phone input's message is known by the transaction it is handed on to take, never by its words.
  std::optional<std::string> message_txn;
  if (!candidate.is_local()) message_txn = kernel::util::random_uuid_v4();
  {
    std::lock_guard lock(input.arbiter->mu);
    // The session is ending: a phone input keeps its Pending receipt and runs where it is hosted next.
    if (input.arbiter->closed) co_return std::expected<void, app::Error>{};
    input.arbiter->phone_handed_on = candidate.is_local() ? std::nullopt : std::optional(candidate.key());
    if (message_txn) input.arbiter->arbiter.note_message_txn(candidate.key(), *message_txn);
  }
  if (!candidate.is_local()) {
    outcome = receipts->append(CompanionReceiptFact{
        receipt::Dispatched{*candidate.origin, candidate.id, subscriber->last_entry_txn(), message_txn}});
  }
  if (outcome) {
    // The router may take the input and drop it later (the session closed before it could run): the
    // phone hears that as it hears a refusal.
    auto dropped = [arbiter = input.arbiter, receipts, subscriber, candidate](std::string why) {
      fail_handed_on(arbiter, *receipts, *subscriber, candidate, app::Error(ErrorCode::Refused, std::move(why)));
    };
    auto delivering = input.deliver(candidate.prompt, message_txn, std::move(dropped));
    auto delivered = co_await std::move(delivering);
    if (!delivered) {
      outcome = std::unexpected(std::move(delivered.error()));
    } else if (!*delivered) {
      // The router took it: the runtime runs no turn for it.
      std::lock_guard lock(input.arbiter->mu);
      if (input.arbiter->phone_handed_on == candidate.key()) input.arbiter->phone_handed_on.reset();
    }
  }
  if (outcome) co_return outcome;
  fail_handed_on(input.arbiter, *receipts, *subscriber, candidate, outcome.error());
  co_return outcome;
}

namespace {

/// Applies the turn-boundary step; returns a candidate released by a turn end.
std::optional<InputCandidate> turn_boundary(SharedArbiter& shared, const kernel::model::CoreEvent& event) {
  std::lock_guard lock(shared.mu);
  if (const auto* started = std::get_if<ev::TurnStarted>(&event.value())) {
    shared.arbiter.begin_turn(std::to_string(started->turn));
  } else if (const auto* finished = std::get_if<ev::TurnFinished>(&event.value())) {
    shared.arbiter.finish_turn(std::to_string(finished->turn));
    return shared.arbiter.dispatch_next();
  }
  return std::nullopt;
}

/// Delivers restored inputs one after the other, in the order they were offered.
asio::awaitable<void> deliver_restored(CompanionInputHandle input, std::shared_ptr<FileCompanionReceiptStore> receipts,
                                       std::shared_ptr<CompanionProjectionSubscriber> subscriber,
                                       std::vector<InputCandidate> candidates) {
  for (auto& candidate : candidates) {
    // A failure is recorded with the input.
    auto delivering = hand_on(input, receipts, subscriber, std::move(candidate));
    (void)co_await std::move(delivering);
  }
}

asio::awaitable<void> run_live_events(kernel::async::BroadcastReceiver<kernel::runtime::SharedEnvelope> feed,
                                      CompanionInputHandle input,
                                      std::shared_ptr<CompanionProjectionSubscriber> subscriber,
                                      std::shared_ptr<FileCompanionReceiptStore> receipts,
                                      std::filesystem::path workspace, kernel::async::CancellationToken session_end) {
  for (;;) {
    auto receiving = feed.recv();
    auto got = co_await std::move(receiving);
    if (got.is_closed()) co_return;
    if (!got.is_item() || !*got.item) continue;  // a lagging receiver goes on with the next event
    const auto& event = (*got.item)->event;
    auto released = turn_boundary(*input.arbiter, event);
    project_activity(*subscriber, event, workspace);
    // The runtime's last event: everything it did before is projected now.
    if (std::holds_alternative<ev::SessionEnd>(event.value())) session_end.cancel();
    if (released) {
      auto delivering = hand_on(input, receipts, subscriber, std::move(*released));
      (void)co_await std::move(delivering);
    }
  }
}

void restore_from_receipts(SessionInputArbiter& arbiter, const std::vector<CompanionReceiptFact>& facts) {
  for (const auto& fact : facts) {
    std::visit(
        [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, receipt::Pending>) {
            auto candidate = InputCandidate::mobile(f.device_id, f.command_id, f.prompt, f.payload_sha256);
            candidate.lease_version = f.lease_version;
            arbiter.restore_pending(std::move(candidate));
          } else if constexpr (std::is_same_v<F, receipt::Dispatched>) {
            arbiter.restore_dispatched(CandidateKey{f.device_id, f.command_id}, f.after_txn_id, f.message_txn_id);
          } else if constexpr (std::is_same_v<F, receipt::Committed>) {
            // The line names the command alone: it is the earliest of that id still open.
            const auto key = arbiter.resolve(f.command_id);
            if (!key) return;
            arbiter.clear_pending(*key, /*advance=*/true);
            // The digest is the one the candidate was registered with.
            std::string digest;
            if (auto known = arbiter.candidates().find(*key); known != arbiter.candidates().end()) {
              digest = known->second.digest;
            }
            arbiter.observe_wal(WalObservation::committed(*key, f.txn_id, digest, f.seq));
          } else if constexpr (std::is_same_v<F, receipt::Failed>) {
            const auto key = arbiter.resolve(f.command_id);
            if (!key) return;
            arbiter.observe_wal(WalObservation::failed(*key, f.error));
            arbiter.clear_pending(*key, /*advance=*/false);
          }
        },
        static_cast<const CompanionReceiptFactVariant&>(fact));
  }
}

void log_task_end(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    kernel::ports::write_stderr_notice(std::string("[mirvak] companion attachment task failed: ") + e.what() + "\n");
  } catch (...) {
    std::fprintf(stderr, "[mirvak] companion attachment task failed\n");
  }
}

asio::awaitable<void> logged(asio::awaitable<void> task) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // an abort, not a failure
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  log_task_end(error);
}

}  // namespace

std::expected<std::unique_ptr<CompanionRuntimeAttachment>, app::Error> CompanionRuntimeAttachment::attach(
    AttachInputs inputs, asio::any_io_executor executor) {
  const auto session_id = inputs.runtime.session_id();
  auto attachment = std::unique_ptr<CompanionRuntimeAttachment>(new CompanionRuntimeAttachment());
  auto& a = *attachment;
  a.runtime_.emplace(inputs.runtime);
  a.router_ = inputs.router ? inputs.router : std::make_shared<PassthroughPromptRouter>();
  a.approvals_ = inputs.approvals;
  a.arbiter_ = std::make_shared<SharedArbiter>(session_id);
  a.pending_ = std::make_shared<ProjectionQueue>();
  a.receipts_ =
      a.approvals_ ? a.approvals_->receipts() : std::make_shared<FileCompanionReceiptStore>(inputs.session_folder);

  // 1-2. The arbiter as the receipts left it.
  auto facts = a.receipts_->load();
  if (!facts) return std::unexpected(std::move(facts.error()));
  {
    std::lock_guard lock(a.arbiter_->mu);
    restore_from_receipts(a.arbiter_->arbiter, *facts);
  }

  // 3. Projections of committed messages, after the session's own subscribers.
  a.subscriber_ = std::make_shared<CompanionProjectionSubscriber>(session_id, a.arbiter_, a.pending_, a.receipts_);
  if (inputs.hub) inputs.hub->subscribe(a.subscriber_);

  // 4. The session header.
  a.subscriber_->project(mp::ProjectionFact::session_header(
      "session-header-" + session_id, a.subscriber_->next_fact_seq(), session_header_body(inputs.workspace)));

  // 5. The journal. A message is a restored input's when that input's Committed receipt names its
  // transaction, or, for an input handed on before a kill cut its Committed receipt off, when it is the
  // first message with its words after the entry its Dispatched receipt names (committed now). An input
  // that never ran is run below.
  const auto replayed_past = [&](std::optional<std::string_view> txn) {
    std::lock_guard lock(a.arbiter_->mu);
    a.arbiter_->arbiter.replayed_past(txn);
  };
  replayed_past(std::nullopt);
  std::error_code ec;
  if (std::filesystem::exists(inputs.session_folder / "journal.jsonl", ec)) {
    auto entries = adapters::FsWal::load_entries(inputs.session_folder);
    if (!entries) return fail_with(ErrorCode::InvalidRecord, entries.error().to_string());
    for (const auto& entry : *entries) {
      a.subscriber_->on_entry(entry);
      replayed_past(entry.txn_id);
    }
  }
  {
    std::lock_guard lock(a.arbiter_->mu);
    a.arbiter_->arbiter.end_replay();
  }

  const auto input = a.input_handle();
  // 6. Restored inputs that never reached the journal are delivered once, in the order they were
  // offered: those already handed on before the stop, then the one still waiting.
  std::vector<InputCandidate> restored;
  {
    std::lock_guard lock(a.arbiter_->mu);
    restored = a.arbiter_->arbiter.take_stranded();
    if (auto waiting = a.arbiter_->arbiter.dispatch_next()) restored.push_back(std::move(*waiting));
  }
  if (!restored.empty()) {
    a.restored_task_.emplace(kernel::async::spawn(
        executor, logged(deliver_restored(input, a.receipts_, a.subscriber_, std::move(restored)))));
  }

  // 7. Stored events: turn state and activity; a candidate a replayed turn end releases is not delivered.
  // The session is live: a session end among them is an earlier runtime's, not news for the phone.
  for (const auto& envelope : inputs.replay.stored) {
    if (std::holds_alternative<ev::SessionEnd>(envelope.event.value())) continue;
    (void)turn_boundary(*a.arbiter_, envelope.event);
    project_activity(*a.subscriber_, envelope.event, inputs.workspace);
  }
  // A turn the stored events leave open, while this runtime runs none, ended with the process that ran
  // it (killed mid-turn): no end will come for it, and inputs must not queue behind it for good.
  {
    std::lock_guard lock(a.arbiter_->mu);
    const auto open_turn = a.arbiter_->arbiter.active_turn();
    if (open_turn && !inputs.runtime.active_turn()) a.arbiter_->arbiter.finish_turn(*open_turn);
  }

  // From here on an answer follows its step's working status; the history above keeps its own order.
  a.subscriber_->follow_turns(inputs.runtime.live_state());

  // 8. Live events.
  if (inputs.replay.live) {
    a.live_task_.emplace(
        kernel::async::spawn(executor, logged(run_live_events(std::move(*inputs.replay.live), input, a.subscriber_,
                                                              a.receipts_, inputs.workspace, a.session_end_handled_))));
  }
  return attachment;
}

std::expected<std::unique_ptr<CompanionRuntimeAttachment>, app::Error> CompanionRuntimeAttachment::attach_hosted(
    kernel::runtime::RuntimeHandle runtime, std::shared_ptr<kernel::engine::MessageHub> hub,
    std::filesystem::path session_folder, std::filesystem::path workspace,
    std::shared_ptr<CompanionApprovalCoordinator> approvals, AttachReplay replay, asio::any_io_executor executor) {
  return attach(AttachInputs{std::move(runtime), std::move(hub), std::move(session_folder), std::move(workspace),
                             std::move(approvals), std::make_shared<PassthroughPromptRouter>(), std::move(replay)},
                std::move(executor));
}

CompanionRuntimeAttachment::~CompanionRuntimeAttachment() {
  if (live_task_) live_task_->abort();
  if (restored_task_) restored_task_->abort();
  if (bridge_task_) bridge_task_->abort();
}

std::optional<kernel::model::CoreEvent> CompanionRuntimeAttachment::runtime_ended(const RuntimeEnd& end) {
  std::optional<kernel::model::CoreEvent> ended;
  if (end.open_turn) {
    kernel::model::CoreEvent event(ev::TurnFinished{*end.open_turn, end.turn_status, 0, 0, 0});
    // Nothing queued behind the turn can run: the runtime that would run it is gone.
    (void)turn_boundary(*arbiter_, event);
    project_activity(*subscriber_, event, {});
    ended = std::move(event);
  }
  subscriber_->project(mp::ProjectionFact::status(
      "session-stopped", subscriber_->next_fact_seq(),
      end.awaiting_reconciliation
          ? "Awaiting reconciliation: a command's outcome is unknown, so this session cannot continue. Start a new "
            "session."
          : "Session stopped. Start a new session."));
  return ended;
}

asio::awaitable<void> CompanionRuntimeAttachment::projections_acknowledged(std::chrono::milliseconds quiet) const {
  // How often the queue is looked at: an acknowledgement takes at least one send tick.
  constexpr std::chrono::milliseconds kLook{50};
  const auto owed_now = [this] {
    std::set<std::string> owed;
    for (const auto& item : pending_->snapshot()) {
      if (item.fact_txn_id) owed.insert(*item.fact_txn_id);
    }
    return owed;
  };
  auto owed = owed_now();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Each acknowledgement gives the phone another `quiet` for the next: a phone that takes them one
  // by one is waited for, however slow, and the wait ends with the last one owed.
  auto deadline = std::chrono::steady_clock::now() + quiet;
  while (!owed.empty() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(kLook);
    co_await timer.async_wait(asio::use_awaitable);
    const auto still = owed_now();
    if (std::erase_if(owed, [&](const std::string& id) { return !still.contains(id); }) > 0) {
      deadline = std::chrono::steady_clock::now() + quiet;
    }
  }
}

bool CompanionRuntimeAttachment::close_input() {
  {
    std::lock_guard lock(arbiter_->mu);
    arbiter_->closed = true;
  }
  // This attachment's handles keep the runtime's intent channel open: it ends once its work is done.
  const auto sent = runtime_->send(kernel::runtime::intent::Finish{});
  return sent || sent.error() == kernel::runtime::RuntimeHandleError::ChannelClosed;
}

bool CompanionRuntimeAttachment::phone_turn_running() const {
  const bool busy = runtime_->active_turn().has_value();
  std::lock_guard lock(arbiter_->mu);
  const auto& handed_on = arbiter_->phone_handed_on;
  if (!handed_on) return false;
  if (busy) return true;
  // Handed on and not in the journal yet: the runtime has still to run it.
  const auto known = arbiter_->arbiter.candidates().find(*handed_on);
  return known != arbiter_->arbiter.candidates().end() && known->second.state == CandidateState::Dispatched;
}

asio::awaitable<void> CompanionRuntimeAttachment::runtime_end_handled(std::chrono::milliseconds quiet) const {
  if (!live_task_) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, quiet);
  auto handled = session_end_handled_.cancelled();
  auto expired = timer.async_wait(asio::use_awaitable);
  auto racing = kernel::async::race_of(std::move(handled), std::move(expired));
  (void)co_await std::move(racing);
}

std::optional<std::uint32_t> CompanionRuntimeAttachment::open_turn() const {
  const auto turn = active_turn();
  std::uint32_t number = 0;
  if (!turn || std::from_chars(turn->data(), turn->data() + turn->size(), number).ec != std::errc{}) {
    return std::nullopt;
  }
  return number;
}

std::optional<std::string> CompanionRuntimeAttachment::active_turn() const {
  std::lock_guard lock(arbiter_->mu);
  return arbiter_->arbiter.active_turn();
}

std::uint64_t CompanionRuntimeAttachment::lease_version() const {
  std::lock_guard lock(arbiter_->mu);
  return arbiter_->arbiter.lease_version();
}

std::vector<mp::MobileProjection> CompanionRuntimeAttachment::drain_projections() { return pending_->drain(); }

CompanionInputHandle CompanionRuntimeAttachment::input_handle() const {
  return CompanionInputHandle{*runtime_, arbiter_, router_};
}

bool CompanionRuntimeAttachment::restored_delivery_done() const {
  return !restored_task_ || restored_task_->is_finished();
}

}  // namespace mirvak::app::companion::session
