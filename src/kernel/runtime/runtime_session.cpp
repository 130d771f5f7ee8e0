// The runtime task. Turns run as child tasks observed through their handles, so waiting for an
// intent never cancels a turn; the task picks among the ready sources from a random start.
#include "kernel/runtime/runtime_session.hpp"

#include <deque>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "audit/envelope.hpp"
#include "kernel/async/join_handle.hpp"
#include "kernel/async/race.hpp"
#include "kernel/engine/hub.hpp"
#include "kernel/engine/loop.hpp"
#include "kernel/engine/loop_engine.hpp"
#include "kernel/engine/events.hpp"
#include "kernel/engine/loop_write.hpp"
#include "kernel/engine/session.hpp"
#include "kernel/engine/subscriber.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/ports/output_sink.hpp"
#include "kernel/ports/subprocess_runner.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::kernel::runtime {

namespace {

namespace asio = boost::asio;
using engine::AgentError;
using engine::TurnOutcome;

/// What a turn hands back: the statistics and the number of the next step.
struct TurnProgress {
  TurnOutcome stats;
  std::uint32_t next_step = 0;
};
using TurnResult = std::expected<TurnProgress, AgentError>;

struct TurnArgs {
  engine::EngineContext context;
  std::string prompt;
  TurnOutcome stats;
  std::shared_ptr<engine::Session> session;
  model::ToolRegistry registry;
  std::shared_ptr<RuntimeLiveState> live;
  std::uint32_t first_step = 0;
  bool user = true;
};

asio::awaitable<void> refresh_sink(engine::EngineContext context, std::shared_ptr<engine::Session> session) {
  if (!context.output_sink) co_return;
  auto refreshing = context.output_sink->refresh_derived_state(*session, 0);
  auto refreshed = co_await std::move(refreshing);
  (void)refreshed;
}

asio::awaitable<void> reply(engine::EngineContext context, std::string_view text) {
  if (!context.output_sink) co_return;
  auto writing = context.output_sink->write_assistant(std::string(text));
  auto written = co_await std::move(writing);
  (void)written;
}

asio::awaitable<TurnResult> run_prompt_turn(TurnArgs args) {
  if (args.context.cancel.is_cancelled()) co_return TurnProgress{args.stats, args.first_step};
  if (args.user) {
    auto beginning = engine::begin_turn(args.context, args.session, args.prompt);
    auto begun = co_await std::move(beginning);
    if (!begun) co_return std::unexpected(begun.error());
    auto draining = engine::emit_drained_tool_calls(args.context, args.session, args.first_step);
    co_await std::move(draining);
  }
  TurnOutcome stats = args.stats;
  if (stats.termination == engine::TurnTermination::repeated_cycle) {
    stats.termination = engine::TurnTermination::completed;
    stats.final_status = model::FinalStatus::Completed;
  }
  std::uint32_t n = args.first_step;
  bool first = true;
  for (;;) {
    args.live->set_active_turn(n);
    std::optional<std::string> text = first ? std::optional<std::string>(args.prompt) : std::nullopt;
    first = false;
    auto stepping = engine::execute_one_turn_inner(args.context, args.session, args.registry, stats, n, std::move(text));
    auto stepped = co_await std::move(stepping);
    if (!stepped) {
      auto refreshing = refresh_sink(args.context, args.session);
      co_await std::move(refreshing);
      co_return std::unexpected(stepped.error());
    }
    stats = stepped->outcome;
    n = engine::sat_add(n, 1);
    // Steers addressed to a step come with goals and steering; none can be pending yet.
    if (!stepped->continue_turn || args.context.cancel.is_cancelled()) break;
  }
  args.live->set_active_turn(std::nullopt);
  auto refreshing = refresh_sink(args.context, args.session);
  co_await std::move(refreshing);
  co_return TurnProgress{stats, n};
}

/// Aborts a still-running turn when the runtime task itself is dropped, so nothing is written after.
struct RunningTurn {
  std::optional<async::JoinHandle<TurnResult>> handle;
  RunningTurn() = default;
  RunningTurn(const RunningTurn&) = delete;
  RunningTurn& operator=(const RunningTurn&) = delete;
  ~RunningTurn() {
    if (handle && !handle->is_finished()) handle->abort();
  }
};

asio::awaitable<void> forward_event_feed(async::BroadcastReceiver<audit::Envelope> feed,
                                         std::shared_ptr<async::BroadcastSender<SharedEnvelope>> out) {
  for (;;) {
    auto receiving = feed.recv();
    auto got = co_await std::move(receiving);
    if (got.is_closed()) co_return;
    if (got.is_item()) out->send(std::make_shared<const audit::Envelope>(std::move(*got.item)));
  }
}

asio::awaitable<void> cleanup_subprocesses(engine::EngineContext context) {
  if (!context.subprocess_runner) co_return;
  auto cleaning = context.subprocess_runner->cleanup(context.session_id);
  co_await std::move(cleaning);
}

asio::awaitable<RuntimeResult> run_runtime(engine::EngineContext context, std::shared_ptr<engine::Session> session,
                                           model::ToolRegistry registry, async::QueueReceiver<RuntimeIntent> receiver,
                                           std::shared_ptr<RuntimeLiveState> live,
                                           std::optional<std::string> initial_prompt) {
  // Held locally so that the channel closes as soon as the task ends, before its frame goes away.
  std::optional<async::QueueReceiver<RuntimeIntent>> rx(std::move(receiver));
  const auto executor = co_await asio::this_coro::executor;

  {
    auto opening = engine::open_session_records(context);
    auto opened = co_await std::move(opening);
    if (!opened) {
      rx.reset();
      co_return std::unexpected(opened.error());
    }
  }

  std::deque<std::string> pending;
  if (initial_prompt && !initial_prompt->empty()) pending.push_back(*initial_prompt);
  std::optional<std::string> last_prompt;
  RunningTurn turn;
  TurnOutcome stats;
  std::uint32_t step = 0;
  bool finish_requested = false;
  bool channel_open = true;
  std::minstd_rand rng{std::random_device{}()};

  // A runtime that ends in an error still stops the session's background processes; it writes no
  // session_end, so the session reads as interrupted.
  auto fail = [&](AgentError error) -> asio::awaitable<RuntimeResult> {
    live->set_active_turn(std::nullopt);
    rx.reset();
    auto cleaning = cleanup_subprocesses(context);
    co_await std::move(cleaning);
    co_return std::unexpected(std::move(error));
  };

  auto apply_command = [&](RuntimeIntent intent) -> asio::awaitable<void> {
    if (auto* prompt = std::get_if<intent::Prompt>(&intent)) {
      if (!text::is_blank(prompt->text)) pending.push_back(std::move(prompt->text));
    } else if (std::holds_alternative<intent::SteerTurn>(intent)) {
      auto replying = reply(context, kSteeringUnavailable);
      co_await std::move(replying);
    } else if (std::holds_alternative<intent::Goal>(intent)) {
      auto replying = reply(context, kGoalsUnavailable);
      co_await std::move(replying);
    } else if (std::holds_alternative<intent::SideChat>(intent)) {
      auto replying = reply(context, kSideChatsUnavailable);
      co_await std::move(replying);
    } else if (std::holds_alternative<intent::CancelCurrentTurn>(intent)) {
      // The handle cancelled the token when it queued this; with no step running there is nothing
      // to cancel, and the next turn must start clean.
      if (!live->active_turn()) context.cancel.reset();
    } else if (std::holds_alternative<intent::RetryLastTurn>(intent)) {
      if (last_prompt) pending.push_back(*last_prompt);
    } else if (std::holds_alternative<intent::Finish>(intent)) {
      finish_requested = true;
    }
    // PauseAfterCurrentTool, Resume, ApproveToolCall and RejectToolCall are not implemented; they
    // have no effect and no reply.
  };

  for (;;) {
    // Work start.
    if (!turn.handle && !pending.empty()) {
      std::string prompt = std::move(pending.front());
      pending.pop_front();
      last_prompt = prompt;
      TurnArgs args{context, std::move(prompt), stats, session, registry, live, step, /*user=*/true};
      turn.handle = async::spawn(executor, run_prompt_turn(std::move(args)));
    }

    if (!turn.handle) {
      if (finish_requested || !channel_open) break;
      auto receiving = rx->recv();
      auto received = co_await std::move(receiving);
      if (!received) {
        channel_open = false;
        continue;
      }
      auto applying = apply_command(std::move(*received));
      co_await std::move(applying);
      continue;
    }

    // A turn runs: take whichever source is ready, scanning from a random start.
    std::optional<RuntimeIntent> intent;
    bool turn_done = false;
    for (;;) {
      const int sources = channel_open ? 2 : 1;
      const int start = sources == 1 ? 0 : static_cast<int>(rng() % 2);
      for (int k = 0; k < sources && !turn_done && !intent && channel_open == (sources == 2); ++k) {
        const int source = (start + k) % sources;
        if (source == 0) {
          turn_done = turn.handle->is_finished();
        } else {
          auto got = rx->try_recv();
          if (got) {
            intent = std::move(*got);
          } else if (got.error() == async::RecvEnd::senders_gone) {
            channel_open = false;
            break;
          }
        }
      }
      if (turn_done || intent) break;
      if (!channel_open) {
        // Only the turn is left to wait for.
        auto finishing = turn.handle->finished();
        co_await std::move(finishing);
        continue;
      }
      auto waiting = async::race_of(turn.handle->finished(), rx->ready());
      auto woken = co_await std::move(waiting);
      (void)woken;
    }

    if (intent) {
      auto applying = apply_command(std::move(*intent));
      co_await std::move(applying);
      continue;
    }

    // Turn completion.
    auto taken = turn.handle->try_take();
    turn.handle.reset();
    live->set_active_turn(std::nullopt);
    if (!taken || !*taken) {
      auto failing = fail(AgentError::session("runtime turn ended abnormally"));
      co_return co_await std::move(failing);
    }
    TurnResult result = std::move(**taken);
    if (!result) {
      auto failing = fail(result.error());
      co_return co_await std::move(failing);
    }
    stats = result->stats;
    step = result->next_step;
    if (context.cancel.is_cancelled()) context.cancel.reset();
  }

  live->set_active_turn(std::nullopt);
  rx.reset();
  auto closing = engine::close_session_records(context, stats);
  auto closed = co_await std::move(closing);
  if (!closed) co_return std::unexpected(closed.error());
  co_return stats;
}

}  // namespace

std::uint64_t now_epoch() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

RuntimeSession create_runtime_session(engine::EngineContext context, std::shared_ptr<ports::OutputSink> sink, bool audit,
                                      const model::ToolRegistry& registry, RuntimeOptions options) {
  auto session = engine::Session::new_session(context.session_id, context.workspace,
                                              engine::TaskStore::empty(context.session_id), /*resumed=*/false);
  return std::move(*create_runtime_session_with_session(std::move(context), std::move(sink), audit, registry,
                                                        std::move(options), std::move(session)));
}

std::expected<RuntimeSession, AgentError> create_runtime_session_with_session(
    engine::EngineContext context, std::shared_ptr<ports::OutputSink> sink, bool audit,
    const model::ToolRegistry& registry, RuntimeOptions options, engine::Session session) {
  auto shared = std::make_shared<engine::Session>(std::move(session));

  auto [sender, receiver] = async::make_queue<RuntimeIntent>(options.intent_capacity);
  auto events = std::make_shared<async::BroadcastSender<SharedEnvelope>>(
      async::make_broadcast<SharedEnvelope>(kEventBroadcastCapacity).first);

  if (context.event_store && options.executor) {
    asio::co_spawn(*options.executor, forward_event_feed(context.event_store->subscribe(), events), asio::detached);
  }

  auto hub = std::make_shared<engine::MessageHub>();
  hub->subscribe(std::make_shared<engine::SessionSubscriber>(shared));
  hub->subscribe(std::make_shared<engine::OutputSinkSubscriber>(sink));

  auto audit_dir = std::make_shared<const std::filesystem::path>(
      audit && context.event_store ? context.event_store->session_dir() : std::filesystem::path(kAuditDisabledDir));

  engine::EngineContext copy = std::move(context);
  copy.system_prompt = std::move(options.system_prompt);
  copy.hub = hub;
  engine::attach_wal_interaction_writer(copy.write_context(), *shared);

  auto live = std::make_shared<RuntimeLiveState>();
  RuntimeHandle handle(copy.session_id, sender, events, copy.cancel, live, shared);
  auto task = run_runtime(copy, shared, registry, std::move(receiver), live, std::move(options.initial_prompt));
  return RuntimeSession{std::move(handle), shared, hub, std::move(audit_dir), std::move(task)};
}

}  // namespace mirvak::kernel::runtime
