// The runtime task. Turns and side answers run as child tasks observed through their handles, so
// waiting for an intent never cancels them; the task picks among the ready sources from a random start.
#include "kernel/runtime/runtime_session.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <random>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "kernel/async/join_handle.hpp"
#include "kernel/async/race.hpp"
#include "kernel/engine/events/hub.hpp"
#include "kernel/engine/turn/dispatch.hpp"
#include "kernel/engine/turn/loop.hpp"
#include "kernel/engine/turn/loop_engine.hpp"
#include "kernel/engine/events/event_writer.hpp"
#include "kernel/engine/events/events.hpp"
#include "kernel/engine/turn/loop_write.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/events/subscriber.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/ports/output_sink.hpp"
#include "kernel/ports/subprocess_runner.hpp"
#include "kernel/runtime/runtime_goals.hpp"
#include "kernel/runtime/runtime_side_chat.hpp"
#include "kernel/runtime/runtime_steering.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/diagnostics.hpp"
#include "kernel/util/saturating.hpp"

namespace mirvak::kernel::runtime {

namespace {

namespace asio = boost::asio;
using engine::AgentError;
using engine::TurnOutcome;

// Hands the entries published on one hub to another: the spawner writes on the hub of the composition
// root, which the runtime replaces with its own.
class HubRelay final : public engine::Subscriber {
 public:
  explicit HubRelay(std::weak_ptr<engine::MessageHub> to) : to_(std::move(to)) {}
  void on_entry(const model::JournalEntryFull& entry) override {
    if (auto hub = to_.lock()) hub->publish(entry);
  }

 private:
  std::weak_ptr<engine::MessageHub> to_;
};

/// What a turn hands back: the statistics and the number of the next step.
struct TurnProgress {
  TurnOutcome stats;
  std::uint32_t next_step = 0;
};
using TurnResult = std::expected<TurnProgress, AgentError>;

struct TurnArgs {
  engine::EngineContext context;
  std::string prompt;
  std::optional<std::string> message_txn;
  TurnOutcome stats;
  std::shared_ptr<engine::Session> session;
  model::ToolRegistry registry;
  std::shared_ptr<RuntimeLiveState> live;
  std::uint32_t first_step = 0;
  bool user = true;
};

asio::awaitable<TurnResult> run_prompt_turn(TurnArgs args) {
  if (args.context.cancel.is_cancelled()) {
    // Interrupted before the turn began: the prompt was never run, which is no success.
    TurnOutcome stats = args.stats;
    stats.termination = engine::TurnTermination::cancelled;
    stats.final_status = model::FinalStatus::Incomplete;
    co_return TurnProgress{stats, args.first_step};
  }
  if (args.user) {
    auto beginning = engine::begin_turn(args.context, args.session, args.prompt, args.message_txn);
    auto begun = co_await std::move(beginning);
    if (!begun) co_return std::unexpected(begun.error());
    auto draining = engine::emit_drained_tool_calls(args.context, args.session, args.first_step);
    co_await std::move(draining);
  }
  TurnOutcome stats = args.stats;
  stats.model_error.reset();
  stats.durable_content_unreadable = false;
  if (stats.termination == engine::TurnTermination::repeated_cycle) {
    stats.termination = engine::TurnTermination::completed;
    stats.final_status = model::FinalStatus::Completed;
  }
  std::uint32_t n = args.first_step;
  args.live->set_turn_first_step(n);
  bool first = true;
  for (;;) {
    args.live->set_active_turn(n);
    std::optional<std::string> text = first ? std::optional<std::string>(args.prompt) : std::nullopt;
    first = false;
    auto stepping =
        engine::execute_one_turn_inner(args.context, args.session, args.registry, stats, n, std::move(text));
    auto stepped = co_await std::move(stepping);
    if (!stepped) {
      auto refreshing = engine::refresh_sink_state(args.context, args.session);
      co_await std::move(refreshing);
      co_return std::unexpected(stepped.error());
    }
    stats = stepped->outcome;
    const std::uint32_t next = kernel::util::saturating_add_u32(n, 1);
    auto steering = apply_steers_after_step(args.context, *args.session, *args.live, n, next, stepped->continue_turn);
    auto steered = co_await std::move(steering);
    if (!steered) co_return std::unexpected(steered.error());
    n = next;
    const bool stopped = args.context.cancel.is_cancelled();
    if (stopped) {
      // No step of this turn reads them now: the next request carries them, which is said here.
      for (const auto& text : *steered) {
        auto replying = reply(args.context, "[steer] taken by the stopped turn; the model sees it with the next prompt: " +
                                                engine::preview_for_turn_input(text, 180));
        co_await std::move(replying);
      }
      break;
    }
    // An applied steer gets a step of its own, even after a final answer.
    if (!(stepped->continue_turn || !steered->empty())) break;
  }
  args.live->set_active_turn(std::nullopt);
  auto refreshing = engine::refresh_sink_state(args.context, args.session);
  co_await std::move(refreshing);
  co_return TurnProgress{stats, n};
}

using SideResult = std::expected<void, AgentError>;

// The interrupt's observer: it loses nearly every race, and a lost race ends it quietly.
asio::awaitable<void> observe_stop(async::CancellationToken stop) {
  auto waiting = stop.cancelled_or_abandoned();
  (void)co_await std::move(waiting);
}

// What the model can change about a goal; the accounting of tokens and time is not such a change.
bool same_goal_state(const std::optional<model::SessionGoal>& a, const std::optional<model::SessionGoal>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->goal_id == b->goal_id && a->objective == b->objective && a->status == b->status &&
         a->token_budget == b->token_budget;
}

/// A child task the runtime waits on. Aborted when dropped unfinished (the runtime task itself
/// dropped, a side chat closed), so nothing is written after.
template <class T>
struct Running {
  std::optional<async::JoinHandle<T>> handle;
  Running() = default;
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;
  ~Running() { drop(); }
  void drop() {
    if (handle && !handle->is_finished()) handle->abort();
    handle.reset();
  }
};

// A prompt as the history keeps it: a long one is a projection of its stored blob, whose opening is
// what was typed.
struct StoredPrompt {
  std::string typed;
  // The whole prompt's size when `typed` is only its opening.
  std::optional<std::uint64_t> bytes;
};

StoredPrompt stored_prompt(std::string stored) {
  if (!stored.starts_with('{') || stored.find("\"content_blob_projection\"") == std::string::npos) {
    return StoredPrompt{std::move(stored), std::nullopt};
  }
  const auto tree = nlohmann::json::parse(stored, nullptr, /*allow_exceptions=*/false);
  if (!tree.is_object()) return StoredPrompt{std::move(stored), std::nullopt};
  const auto kind = tree.find("kind");
  const auto prefix = tree.find("prefix");
  const auto blob = tree.find("blob");
  if (kind == tree.end() || *kind != "content_blob_projection" || prefix == tree.end() || !prefix->is_object() ||
      blob == tree.end() || !blob->is_object()) {
    return StoredPrompt{std::move(stored), std::nullopt};
  }
  const auto text = prefix->find("utf8_lossy");
  const auto bytes = blob->find("bytes");
  if (text == prefix->end() || !text->is_string() || bytes == blob->end() || !bytes->is_number_unsigned()) {
    return StoredPrompt{std::move(stored), std::nullopt};
  }
  return StoredPrompt{text->get<std::string>(), bytes->get<std::uint64_t>()};
}

bool same_prompt(const StoredPrompt& stored, std::string_view typed) {
  if (!stored.bytes) return stored.typed == typed;
  return typed.size() == *stored.bytes && typed.starts_with(stored.typed);
}

// Said when a prompt whose turn ended without an answer leaves the model's view.
std::string prompt_left_out_text(const StoredPrompt& prompt) {
  return "[mirvak] the model no longer sees your earlier prompt \"" +
         engine::preview_for_turn_input(prompt.typed, 60) +
         "\": its turn ended without an answer; type it again to ask it";
}

// The row naming a line left in the channel when the runtime ends, for the intents that carry one.
std::optional<std::string> unsent_line_text(const RuntimeIntent& intent) {
  if (const auto* prompt = std::get_if<intent::Prompt>(&intent); prompt && !text::is_blank(prompt->text))
    return "[mirvak] not sent: " + engine::preview_for_turn_input(prompt->text, 180);
  if (const auto* steer = std::get_if<intent::SteerTurn>(&intent); steer && !text::is_blank(steer->prompt))
    return "[mirvak] not sent: " + engine::preview_for_turn_input(steer->prompt, 180);
  if (const auto* chat = std::get_if<intent::SideChat>(&intent)) {
    std::optional<std::string> question;
    if (const auto* open = std::get_if<side_chat_intent::Open>(&chat->side_chat)) question = open->prompt;
    if (const auto* asked = std::get_if<side_chat_intent::Prompt>(&chat->side_chat)) question = asked->prompt;
    if (question && !text::is_blank(*question))
      return "[side] not sent: " + engine::preview_for_turn_input(*question, 180);
  }
  return std::nullopt;
}

// A side-chat command that asks the model a question.
bool asks_side_question(const SideChatIntent& command) {
  if (const auto* open = std::get_if<side_chat_intent::Open>(&command)) {
    return open->prompt && !text::is_blank(*open->prompt);
  }
  if (const auto* prompt = std::get_if<side_chat_intent::Prompt>(&command)) return !text::is_blank(prompt->prompt);
  return false;
}

asio::awaitable<RuntimeResult> run_runtime(engine::EngineContext context, std::shared_ptr<engine::Session> session,
                                           model::ToolRegistry registry, async::QueueReceiver<RuntimeIntent> receiver,
                                           std::shared_ptr<RuntimeLiveState> live,
                                           std::optional<std::string> initial_prompt,
                                           std::optional<std::string> cannot_continue_advice) {
  // Held locally so that the channel closes as soon as the task ends, before its frame goes away.
  std::optional<async::QueueReceiver<RuntimeIntent>> rx(std::move(receiver));
  const auto executor = co_await asio::this_coro::executor;

  {
    auto opening = engine::open_session_records(context);
    auto opened = co_await std::move(opening);
    if (!opened) {
      rx.reset();
      live->mark_ended();
      co_return std::unexpected(opened.error());
    }
  }

  std::deque<intent::Prompt> pending;
  if (initial_prompt && !initial_prompt->empty()) pending.push_back(intent::Prompt{*initial_prompt, std::nullopt});
  std::optional<std::string> last_prompt;
  // Steers a previous run accepted but never applied: each gets a recovery turn.
  std::deque<model::AcceptedSteer> recoveries;
  for (auto& steer : session->pending_steers()) recoveries.push_back(std::move(steer));
  std::vector<std::string> recovering;
  Running<TurnResult> turn;
  Running<SideResult> side;
  const auto side_cut_told = std::make_shared<SideChatCutTold>();
  TurnOutcome stats;
  std::uint32_t step = 0;
  std::uint32_t turn_first_step = 0;
  std::uint64_t tokens_at_turn_start = 0;
  const auto monotonic = context.monotonic_clock();
  auto turn_started = monotonic->now();
  bool finish_requested = false;
  bool channel_open = true;
  // Intents taken from the channel, published with the backlog between steps.
  std::uint64_t taken = 0;
  // A continuation turn that called no tool and left the goal as it was: the model has nothing more
  // to do, so no further continuation starts until the user speaks or changes the goal.
  bool goal_settled = false;
  bool continuing_goal = false;
  std::optional<model::SessionGoal> goal_at_turn_start;
  std::uint32_t tool_calls_at_turn_start = 0;
  const async::CancellationToken& stop = live->stop();
  std::minstd_rand rng{std::random_device{}()};
  // The error of the turn after which the session could no longer ask the model, when the runtime
  // stays for its front end.
  std::optional<AgentError> blocked;
  // Why the session may not ask the model now, when the runtime stays for its front end: once a turn
  // left it unable to, the turn has ended and only waits to be collected, or a tool of the running step
  // was cut with its outcome unknown. A tool still under way leaves an execution open too, so while a
  // step runs only a receipted one counts.
  auto cannot_continue = [&]() -> std::optional<std::string> {
    if (!cannot_continue_advice) return std::nullopt;
    if (blocked || (turn.handle && turn.handle->is_finished())) return session->validate_context_projection();
    // A step still running: a tool whose receipt already says its outcome is unknown will fail it.
    return session->receipted_unknown_outcome();
  };
  auto refuse = [&](std::string reason) -> asio::awaitable<void> {
    auto replying = reply(context, cannot_continue_text(reason, *cannot_continue_advice));
    co_await std::move(replying);
  };

  // A runtime that ends in an error still stops the session's background processes; it writes no
  // session_end, so the session reads as interrupted.
  auto fail = [&](AgentError error) -> asio::awaitable<RuntimeResult> {
    live->set_active_turn(std::nullopt);
    side.drop();
    rx.reset();
    live->mark_ended();
    auto draining = engine::drain_events(context);
    co_await std::move(draining);
    auto cleaning = engine::cleanup_subprocesses(context);
    co_await std::move(cleaning);
    co_return std::unexpected(std::move(error));
  };

  auto start_turn = [&](std::string prompt, bool user, std::optional<std::string> message_txn) {
    tokens_at_turn_start = stats.stats.total_tokens;
    tool_calls_at_turn_start = stats.stats.tool_calls;
    goal_at_turn_start = session->goal_snapshot();
    continuing_goal = false;
    if (user) goal_settled = false;
    turn_started = monotonic->now();
    turn_first_step = step;
    TurnArgs args{context, std::move(prompt), std::move(message_txn), stats, session, registry, live, step, user};
    turn.handle = async::spawn(executor, run_prompt_turn(std::move(args)));
  };

  // The result of a finished side answer: an error ends the runtime.
  auto collect_side = [&]() -> std::optional<AgentError> {
    auto taken = side.handle->try_take();
    side.handle.reset();
    if (!taken || !*taken) return AgentError::session("runtime side answer ended abnormally");
    if (!**taken) return (**taken).error();
    return std::nullopt;
  };

  auto start_side = [&](std::string side_chat_id) -> asio::awaitable<std::expected<void, AgentError>> {
    // One answer at a time: a previous one has already committed its answer and only finishes writing.
    if (side.handle) {
      auto finishing = side.handle->finished();
      co_await std::move(finishing);
      if (auto error = collect_side()) co_return std::unexpected(std::move(*error));
    }
    side.handle = async::spawn(executor, answer_side_request(context, session, std::move(side_chat_id), side_cut_told));
    co_return std::expected<void, AgentError>{};
  };

  auto apply_command = [&](RuntimeIntent intent) -> asio::awaitable<std::expected<void, AgentError>> {
    using Applied = std::expected<void, AgentError>;
    if (auto* prompt = std::get_if<intent::Prompt>(&intent)) {
      if (!text::is_blank(prompt->text)) pending.push_back(std::move(*prompt));
    } else if (auto* steer = std::get_if<intent::SteerTurn>(&intent)) {
      const auto reason = text::is_blank(steer->prompt) ? std::nullopt : cannot_continue();
      auto steering = apply_steer_command(context, *session, *live, *steer, reason.has_value());
      auto fate = co_await std::move(steering);
      if (!fate) co_return std::unexpected(fate.error());
      if (*fate == SteerFate::late) {
        // The turn it was typed for ended first: the line keeps its place among the prompts, and says so.
        auto replying = reply(context, late_steer_text(steer->prompt));
        co_await std::move(replying);
        pending.push_back(intent::Prompt{std::move(steer->prompt), std::nullopt});
      } else if (*fate == SteerFate::refused) {
        // No step will read it: it is answered, and recorded as refused.
        auto refusing = refuse(*reason);
        co_await std::move(refusing);
        auto emitting = emit(context, model::events::TurnSteerRejected{steer->steer_id, steer->expected_turn,
                                                                       live->active_turn(), *reason});
        co_await std::move(emitting);
      }
    } else if (auto* goal = std::get_if<intent::Goal>(&intent)) {
      // The user's word on the goal: continuations may run again, whatever the running one does.
      if (std::holds_alternative<goal_intent::Set>(goal->goal) ||
          std::holds_alternative<goal_intent::Resume>(goal->goal)) {
        goal_settled = false;
        continuing_goal = false;
      }
      auto applying = apply_goal_command(context, *session, std::move(goal->goal));
      auto applied = co_await std::move(applying);
      if (applied) {
        // The goal a front end shows follows the command, whether a turn runs or not.
        auto refreshing = engine::refresh_sink_interaction_state(context, session);
        co_await std::move(refreshing);
      }
      co_return applied;
    } else if (auto* chat = std::get_if<intent::SideChat>(&intent)) {
      if (const auto reason = cannot_continue(); reason && asks_side_question(chat->side_chat)) {
        // A side answer is a model request too. The refresh still follows, as after every side command.
        auto refusing = refuse(*reason);
        co_await std::move(refusing);
        auto refreshing = engine::refresh_sink_interaction_state(context, session);
        co_await std::move(refreshing);
        co_return Applied{};
      }
      auto applying = apply_side_chat_command(context, *session, std::move(chat->side_chat));
      auto follow_up = co_await std::move(applying);
      if (!follow_up) co_return std::unexpected(follow_up.error());
      {
        auto refreshing = engine::refresh_sink_interaction_state(context, session);
        co_await std::move(refreshing);
      }
      if (follow_up->drop_running) side.drop();
      if (follow_up->answer_for) {
        auto starting = start_side(std::move(*follow_up->answer_for));
        co_return co_await std::move(starting);
      }
    } else if (std::holds_alternative<intent::CancelCurrentTurn>(intent)) {
      // The handle cancelled the token when it queued this; with no step running there is nothing
      // to cancel, and the next turn must start clean.
      if (!live->active_turn()) context.cancel.reset();
    } else if (std::holds_alternative<intent::RetryLastTurn>(intent)) {
      // Asked again, the prompt is a message of its own.
      if (last_prompt) pending.push_back(intent::Prompt{*last_prompt, std::nullopt});
    } else if (std::holds_alternative<intent::Finish>(intent)) {
      finish_requested = true;
    } else {
      // PauseAfterCurrentTool, Resume, ApproveToolCall and RejectToolCall are not implemented: no
      // effect and no reply, only a trace of what was asked.
      diagnostics::warn("runtime command is not implemented; skipping", "cmd=" + debug(intent));
    }
    co_return Applied{};
  };

  // Turn completion: statistics, recovered steers, goal accounting.
  auto complete_turn = [&](TurnProgress progress) -> asio::awaitable<std::expected<void, AgentError>> {
    stats = progress.stats;
    step = progress.next_step;
    for (auto& steer_id : recovering) {
      auto marking = mark_steer_applied(context, *session, std::move(steer_id), step);
      auto marked = co_await std::move(marking);
      if (!marked) co_return std::unexpected(marked.error());
    }
    recovering.clear();
    // A steer accepted just as its step ended (the turn had already looked for steers) is still
    // pending; it gets a recovery turn rather than waiting for the next run.
    for (auto& steer : session->pending_steers()) {
      const bool in_turn = steer.expected_turn >= turn_first_step && steer.expected_turn < step;
      const bool queued = std::any_of(recoveries.begin(), recoveries.end(),
                                      [&](const model::AcceptedSteer& s) { return s.steer_id == steer.steer_id; });
      if (in_turn && !queued) recoveries.push_back(std::move(steer));
    }
    const std::uint64_t used = stats.stats.total_tokens;
    const std::uint64_t token_delta = used > tokens_at_turn_start ? used - tokens_at_turn_start : 0;
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(monotonic->now() - turn_started).count();
    auto accounting =
        account_goal_progress(context, *session, token_delta, elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0);
    auto accounted = co_await std::move(accounting);
    if (!accounted) co_return accounted;
    if (continuing_goal && stats.model_error) {
      // Another continuation now would run the same tools into the same failure, turn after turn.
      auto pausing = pause_goal_after_failure(context, *session, *stats.model_error);
      auto paused = co_await std::move(pausing);
      if (paused) {
        // The turn's own refresh came before the pause: what a front end shows follows the goal.
        auto refreshing = engine::refresh_sink_state(context, session);
        co_await std::move(refreshing);
      }
      co_return paused;
    }
    if (continuing_goal && stats.stats.tool_calls == tool_calls_at_turn_start &&
        same_goal_state(goal_at_turn_start, session->goal_snapshot())) {
      goal_settled = true;
    }
    co_return accounted;
  };

  enum class Source { turn, side, channel, stop };

  for (;;) {
    if (stop.is_cancelled()) side.drop();
    // Work start.
    if (!turn.handle && !stop.is_cancelled() && (!pending.empty() || !recoveries.empty())) {
      if (const auto reason = cannot_continue()) {
        // Nothing may ask the model: every prompt is answered at once, nothing else starts.
        recoveries.clear();
        while (!pending.empty()) {
          pending.pop_front();
          auto refusing = refuse(*reason);
          co_await std::move(refusing);
        }
      }
    }
    if (!turn.handle && !stop.is_cancelled()) {
      if (!pending.empty()) {
        intent::Prompt prompt = std::move(pending.front());
        pending.pop_front();
        last_prompt = prompt.text;
        // From this prompt on the model view hides the one before it, which had no answer: said once, here.
        if (auto unanswered = session->unanswered_prompt()) {
          const StoredPrompt left = stored_prompt(std::move(*unanswered));
          if (!same_prompt(left, prompt.text)) {
            auto replying = reply(context, prompt_left_out_text(left));
            co_await std::move(replying);
          }
        }
        start_turn(std::move(prompt.text), /*user=*/true, std::move(prompt.message_txn));
      } else if (!recoveries.empty()) {
        model::AcceptedSteer steer = std::move(recoveries.front());
        recoveries.pop_front();
        recovering.push_back(steer.steer_id);
        // A turn no prompt asked for: what it resumes is said first.
        auto replying = reply(context, "[steer] a turn resumes the steer an interrupted turn took and never applied: " +
                                           engine::preview_for_turn_input(steer.content, 180));
        co_await std::move(replying);
        start_turn(steer_recovery_prompt(steer.expected_turn), /*user=*/false, std::nullopt);
      } else if (!finish_requested && channel_open && !rx->senders_gone() && !goal_settled && !blocked) {
        // Once the front end is gone (end of input), the goal waits for the next run.
        if (auto continuation = next_goal_continuation(*session)) {
          // The continuation goes on without a prompt whose turn ended unanswered: said once, here.
          if (auto unanswered = session->unanswered_prompt()) {
            auto replying = reply(context, prompt_left_out_text(stored_prompt(std::move(*unanswered))));
            co_await std::move(replying);
          }
          auto requested = commit_fact(*session, model::GoalContinuationRequested{fresh_id(), continuation->goal_id,
                                                                                  continuation->prompt, now_epoch()});
          if (!requested) {
            auto failing = fail(requested.error());
            co_return co_await std::move(failing);
          }
          start_turn(std::move(continuation->prompt), /*user=*/false, std::nullopt);
          continuing_goal = true;
        }
      }
    }
    if (!turn.handle && !side.handle && (finish_requested || !channel_open || stop.is_cancelled())) break;
    live->publish_backlog(taken, pending.size() + recoveries.size(), turn.handle || side.handle);

    // Wait for whichever source is ready, scanning from a random start.
    std::vector<Source> sources;
    if (turn.handle) sources.push_back(Source::turn);
    if (side.handle) sources.push_back(Source::side);
    if (channel_open) sources.push_back(Source::channel);
    if (!stop.is_cancelled()) sources.push_back(Source::stop);
    std::optional<Source> ready;
    std::optional<RuntimeIntent> intent;
    for (;;) {
      const std::size_t start = rng() % sources.size();
      for (std::size_t k = 0; k < sources.size() && !ready; ++k) {
        const Source source = sources[(start + k) % sources.size()];
        if (source == Source::turn && turn.handle->is_finished()) ready = source;
        if (source == Source::side && side.handle->is_finished()) ready = source;
        if (source == Source::stop && stop.is_cancelled()) ready = source;
        if (source == Source::channel) {
          auto got = rx->try_recv();
          if (got) {
            intent = std::move(*got);
            ++taken;
            ready = source;
          } else if (got.error() == async::RecvEnd::senders_gone) {
            ready = source;
          }
        }
      }
      if (ready) break;
      std::vector<asio::awaitable<void>> observers;
      for (const Source source : sources) {
        if (source == Source::turn) observers.push_back(turn.handle->finished());
        if (source == Source::side) observers.push_back(side.handle->finished());
        if (source == Source::channel) observers.push_back(rx->ready());
        if (source == Source::stop) observers.push_back(observe_stop(stop));
      }
      auto waiting = async::race(std::move(observers));
      auto woken = co_await std::move(waiting);
      (void)woken;
    }

    if (*ready == Source::stop) continue;

    if (*ready == Source::channel) {
      if (!intent) {
        channel_open = false;
        continue;
      }
      auto applying = apply_command(std::move(*intent));
      auto applied = co_await std::move(applying);
      if (!applied) {
        auto failing = fail(applied.error());
        co_return co_await std::move(failing);
      }
      continue;
    }

    if (*ready == Source::side) {
      if (auto error = collect_side()) {
        auto failing = fail(std::move(*error));
        co_return co_await std::move(failing);
      }
      continue;
    }

    // Turn completion.
    {
      // A finished or cancelled turn's events are all written before anything follows it, even
      // before the turn reads as no longer active.
      auto draining = engine::drain_events(context);
      co_await std::move(draining);
    }
    auto taken = turn.handle->try_take();
    turn.handle.reset();
    live->set_active_turn(std::nullopt);
    if (!taken || !*taken) {
      auto failing = fail(AgentError::session("runtime turn ended abnormally"));
      co_return co_await std::move(failing);
    }
    TurnResult result = std::move(**taken);
    if (!result && cannot_continue_advice && session->validate_context_projection()) {
      // The session can no longer ask the model; its front end stays and is told so on each prompt.
      blocked = result.error();
      if (context.cancel.is_cancelled()) context.cancel.reset();
      // A steer taken while the failed turn still ran will never be applied: it is answered too.
      if (const auto reason = cannot_continue()) {
        for (const auto& steer : session->pending_steers()) {
          if (steer.expected_turn < turn_first_step) continue;
          auto refusing = refuse(*reason);
          co_await std::move(refusing);
        }
      }
      continue;
    }
    if (!result) {
      auto failing = fail(result.error());
      co_return co_await std::move(failing);
    }
    auto completing = complete_turn(std::move(*result));
    auto completed = co_await std::move(completing);
    if (!completed) {
      auto failing = fail(completed.error());
      co_return co_await std::move(failing);
    }
    if (stats.durable_content_unreadable && cannot_continue_advice) {
      // Every later request stops at the same content: the way out, on a row of its own.
      auto replying = reply(context, *cannot_continue_advice);
      co_await std::move(replying);
    }
    if (context.cancel.is_cancelled()) context.cancel.reset();
  }

  if (blocked) {
    // As any runtime that ends in an error: no session end is written, the session reads as
    // interrupted.
    auto failing = fail(std::move(*blocked));
    co_return co_await std::move(failing);
  }
  live->set_active_turn(std::nullopt);
  // What the user sent and no turn took up (an interrupt leaves it) is named, not dropped in silence.
  std::vector<std::string> unsent;
  for (auto& prompt : pending) unsent.push_back("[mirvak] not sent: " + engine::preview_for_turn_input(prompt.text, 180));
  pending.clear();
  for (auto left = rx->try_recv(); left; left = rx->try_recv()) {
    if (auto line = unsent_line_text(*left)) unsent.push_back(std::move(*line));
  }
  rx.reset();
  live->mark_ended();
  for (const auto& row : unsent) {
    auto replying = reply(context, row);
    co_await std::move(replying);
  }
  auto closing = engine::close_session_records(context, stats);
  auto closed = co_await std::move(closing);
  if (!closed) co_return std::unexpected(closed.error());
  co_return stats;
}

}  // namespace

std::string cannot_continue_text(std::string_view reason, std::string_view advice) {
  return "this session cannot continue: " + std::string(reason) + "; " + std::string(advice);
}

std::string ended_unable_to_continue_text(std::string_view turn_error, std::string_view reason,
                                          std::string_view advice) {
  const std::string state = cannot_continue_text(reason, advice);
  if (turn_error.empty()) return state;
  const std::size_t at = turn_error.find(reason);
  if (at == std::string_view::npos) return std::string(turn_error) + "; " + state;
  // What the turn's error says after the reason (the failure of the call whose outcome is unknown)
  // follows the reason; that the session cannot continue is said once.
  const std::string_view more = turn_error.substr(at + reason.size());
  if (more.empty() || more == "; the session cannot continue") return state;
  return cannot_continue_text(std::string(reason) + std::string(more), advice);
}

RuntimeSession create_runtime_session(engine::EngineContext context, std::shared_ptr<ports::OutputSink> sink,
                                      bool audit, const model::ToolRegistry& registry, RuntimeOptions options) {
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
  auto events = std::make_shared<RuntimeEventFeed>(context.event_store, options.executor);

  auto hub = std::make_shared<engine::MessageHub>();
  hub->subscribe(std::make_shared<engine::SessionSubscriber>(shared));
  hub->subscribe(std::make_shared<engine::OutputSinkSubscriber>(sink));

  auto audit_dir = std::make_shared<const std::filesystem::path>(
      audit && context.event_store ? context.event_store->session_dir() : std::filesystem::path(kAuditDisabledDir));

  // Facts written beside the engine (a sub-agent's fork and merge) are applied to this session too.
  if (context.hub) context.hub->subscribe(std::make_shared<HubRelay>(hub));
  engine::EngineContext copy = std::move(context);
  copy.system_prompt = std::move(options.system_prompt);
  copy.hub = hub;
  engine::attach_wal_interaction_writer(copy.write_context(), *shared);
  // The session's one event writer. Its task runs on the runtime's strand, whenever the engine waits
  // (for the model's next bytes, a tool): a task on a strand of its own handed every event to another
  // thread and, on a loaded machine, ran a streamed answer at half the speed.
  copy.event_writer = std::make_shared<engine::EventWriter>(copy.event_store, copy.output_sink);

  auto live = std::make_shared<RuntimeLiveState>();
  RuntimeHandle handle(copy.session_id, sender, events, copy.cancel, live, shared);
  auto task = run_runtime(copy, shared, registry, std::move(receiver), live, std::move(options.initial_prompt),
                          std::move(options.cannot_continue_advice));
  return RuntimeSession{std::move(handle), shared, hub, std::move(audit_dir), std::move(task)};
}

}  // namespace mirvak::kernel::runtime
