#include "frontends/repl/repl_task.hpp"

#include "app/workflow_run/workflow_conversation_router.hpp"
#include "app/workflow_run/workflow_report.hpp"
#include "frontends/repl/repl_terminal_sink.hpp"
#include "kernel/engine/turn/dispatch.hpp"
#include "kernel/runtime/runtime_steering.hpp"
#include "kernel/async/join_handle.hpp"
#include "kernel/async/race.hpp"
#include "kernel/text/whitespace.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace mirvak::frontends::repl {
namespace {

namespace rt = kernel::runtime;

// A line as a row names it: one line, at most this many characters.
constexpr std::size_t kLinePreviewChars = 180;

// What the sink shows of a command once the runtime applies it.
struct Shown {
  CommandAnswer answer = CommandAnswer::none;
  std::optional<std::string> echo;
};

// Says that a prompt reaches the model cut to its ends, as it is sent.
void tell_projection(const ReplTaskOutput& output, std::string_view prompt) {
  if (!output.projection || !output.reply) return;
  if (auto notice = projected_prompt_notice(*output.projection, prompt)) output.reply(*notice);
}

// What the user sees of an intent as it goes to the runtime, and what it is due once applied. A plain
// prompt that waits behind a running turn is marked as queued; a steer is echoed, or answered at once
// when the runtime is bound to refuse it; a side question is shown when the runtime takes it up.
Shown show_intent(const rt::RuntimeIntent& intent, const RoutingState& state, ReplTerminalSink& sink,
                  const ReplTaskOutput& output) {
  const NoticeWriter& reply = output.reply;
  if (const auto* prompt = std::get_if<rt::intent::Prompt>(&intent)) {
    if (kernel::text::is_blank(prompt->text) || sink.awaiting_reconciliation()) return {};
    if (sink.turn_in_progress()) (void)sink.echo_input(InputEcho::queued, prompt->text);
    tell_projection(output, prompt->text);
    sink.note_prompt_sent();
    return {};
  }
  if (const auto* steer = std::get_if<rt::intent::SteerTurn>(&intent)) {
    if (kernel::text::is_blank(steer->prompt)) {
      if (reply) reply("[steer] " + std::string(rt::kSteerEmpty));
    } else if (!state.active_turn) {
      if (reply) reply("[steer] " + std::string(rt::kSteerNoActiveTurn));
    } else {
      (void)sink.echo_input(InputEcho::steer, steer->prompt);
    }
    return {};
  }
  if (const auto* goal = std::get_if<rt::intent::Goal>(&intent)) {
    if (std::holds_alternative<rt::goal_intent::Show>(goal->goal)) return {};
    return {CommandAnswer::goal, std::nullopt};
  }
  if (const auto* chat = std::get_if<rt::intent::SideChat>(&intent)) {
    if (const auto* open = std::get_if<rt::side_chat_intent::Open>(&chat->side_chat)) {
      if (open->prompt && !kernel::text::is_blank(*open->prompt))
        return {CommandAnswer::none, sink.side_question_echo(*open->prompt)};
    } else if (const auto* message = std::get_if<rt::side_chat_intent::Prompt>(&chat->side_chat)) {
      if (!kernel::text::is_blank(message->prompt))
        return {CommandAnswer::none, sink.side_question_echo(message->prompt)};
    } else if (std::holds_alternative<rt::side_chat_intent::SelectMain>(chat->side_chat)) {
      return {CommandAnswer::main, std::nullopt};
    } else if (std::holds_alternative<rt::side_chat_intent::Close>(chat->side_chat)) {
      return {CommandAnswer::side_close, std::nullopt};
    }
  }
  return {};
}

// Every goal and side-chat command the runtime applies is answered by one refresh of the sink, in
// order: each gets an entry, the ones the runtime answers itself an empty one.
bool applied_with_refresh(const rt::RuntimeIntent& intent) {
  return std::holds_alternative<rt::intent::Goal>(intent) || std::holds_alternative<rt::intent::SideChat>(intent);
}

// Offers the intent, with the answer the sink owes it once applied, and keeps `ahead` in step with it.
// The intent comes back when the runtime's channel has no room for it, unsent and as it was.
std::expected<void, rt::RuntimeHandleError> offer_shown(const rt::RuntimeHandle& handle, rt::RuntimeIntent& intent,
                                                        const RoutingState& state, const ReplTaskOutput& output,
                                                        SelectionAhead& ahead) {
  if (!output.sink) {
    rt::RuntimeIntent copy = intent;
    return handle.send(std::move(copy));
  }
  const bool expected = applied_with_refresh(intent);
  if (expected) {
    // Goal and side-chat commands are shown without a side effect: only their answer is kept.
    Shown shown = show_intent(intent, state, *output.sink, output);
    output.sink->expect_command_answer(shown.answer, std::move(shown.echo));
  }
  SelectionAhead after = ahead;
  after.sent(intent, state);
  rt::RuntimeIntent copy = intent;
  auto sent = handle.send(std::move(copy));
  if (sent) {
    ahead = after;
  } else if (expected) {
    output.sink->forget_last_command_answer();
  }
  return sent;
}

// The state a line is routed by: the runtime's, with the side-chat commands it has not applied yet.
// Without a sink nothing tells when they are applied, and the runtime's state is taken as it is.
RoutingState routing_state(const rt::RuntimeHandle& handle, const ReplTaskOutput& output, SelectionAhead& ahead) {
  if (!output.sink || !output.sink->commands_in_flight()) ahead.forget();
  return ahead.over(routing_state_of(handle));
}

// The question a side-chat command asks, when it asks one.
std::optional<std::string> side_question(const rt::RuntimeIntent& intent) {
  const auto* chat = std::get_if<rt::intent::SideChat>(&intent);
  if (chat == nullptr) return std::nullopt;
  if (const auto* open = std::get_if<rt::side_chat_intent::Open>(&chat->side_chat)) {
    if (open->prompt && !kernel::text::is_blank(*open->prompt)) return *open->prompt;
  } else if (const auto* message = std::get_if<rt::side_chat_intent::Prompt>(&chat->side_chat)) {
    if (!kernel::text::is_blank(message->prompt)) return message->prompt;
  }
  return std::nullopt;
}

// The side chat waits for an answer, or may do so once the commands handed to the runtime are
// applied: a question asked now would be turned away.
bool side_answer_pending(const rt::RuntimeHandle& handle, const ReplTaskOutput& output) {
  if (output.sink && (output.sink->commands_in_flight() || output.sink->side_answer_due())) return true;
  const auto side = handle.side_chat_snapshot();
  return side && side->open && side->request_active;
}

// What the desk may still do while the phone controls the session: look at the goal.
bool allowed_to_observer(const rt::RuntimeIntent& intent) {
  const auto* goal = std::get_if<rt::intent::Goal>(&intent);
  return goal != nullptr && std::holds_alternative<rt::goal_intent::Show>(goal->goal);
}

// A line read and shown, waiting to be offered to the runtime: its channel is full, or it is a side
// question held until the answer before it has come.
struct Waiting {
  rt::RuntimeIntent intent;
  // The line as typed, for the row that says it was not sent.
  std::string line;
  // The question of a side-chat command that asks one.
  std::optional<std::string> question;
  // A side-chat command that must not overtake a question held before it ("/side close" would close
  // the chat the question then opens again).
  bool behind_questions = false;
  // The state the line was routed by.
  RoutingState state;
  // A side question typed while the answer before it was due.
  bool held = false;
};

// Side-chat commands that change the chat itself keep their place behind held questions; "/main" may
// go ahead, as the question still goes to the side chat.
bool keeps_behind_questions(const rt::RuntimeIntent& intent) {
  const auto* chat = std::get_if<rt::intent::SideChat>(&intent);
  return chat != nullptr && !std::holds_alternative<rt::side_chat_intent::SelectMain>(chat->side_chat);
}

// The row for a line that never reached the runtime.
std::string not_sent_row(const Waiting& waiting) {
  if (waiting.question)
    return "[side] not sent: " + kernel::engine::preview_for_turn_input(*waiting.question, kLinePreviewChars) + "\n";
  return "[mirvak] not sent: " + kernel::engine::preview_for_turn_input(waiting.line, kLinePreviewChars) + "\n";
}

// Completes after a short while: the runtime's channel had no room, and the runtime frees it as soon as
// it runs again.
boost::asio::awaitable<void> pause_for_room() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(20));
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

std::string phone_controls_notice(std::string_view line) {
  return "[mirvak] not sent, the phone controls this session: " +
         kernel::engine::preview_for_turn_input(line, kLinePreviewChars) +
         "\n[mirvak] /take-control takes control from the phone; then send the line again\n";
}

std::optional<std::string> projected_prompt_notice(const kernel::ports::ContentProjectionPolicy& policy,
                                                   std::string_view prompt) {
  if (prompt.size() <= policy.inline_max_bytes) return std::nullopt;
  const std::string ends = policy.prefix_bytes == policy.suffix_bytes
                               ? "first and last " + std::to_string(policy.prefix_bytes)
                               : "first " + std::to_string(policy.prefix_bytes) + " and last " +
                                     std::to_string(policy.suffix_bytes);
  return "[mirvak] this prompt is " + std::to_string(prompt.size()) + " bytes, more than the " +
         std::to_string(policy.inline_max_bytes) + " sent whole: the model sees its " + ends +
         " bytes and a reference to the rest, which is kept with the session";
}

boost::asio::awaitable<void> run_repl_task(PromptReceiver prompts, kernel::runtime::RuntimeHandle handle,
                                           StatusSender status, std::shared_ptr<std::atomic<bool>> new_session,
                                           ReplTaskOutput output,
                                           std::shared_ptr<const ReplCompanionControls> companion,
                                           std::shared_ptr<app::workflow_run::WorkflowConversationRouter> workflows) {
  const NoticeWriter& notice = output.notice;
  // The side-chat commands handed to the runtime and not applied yet.
  SelectionAhead ahead;
  // Lines read and shown but not handed to the runtime yet, oldest first, and the side-chat commands
  // among them: a line typed after them is routed as they will leave the chat.
  std::deque<Waiting> waiting;
  SelectionAhead waiting_ahead;
  bool input_ended = false;
  // Lines typed while a workflow run went on, shown as held and taken once it has ended.
  std::deque<std::string> typed_during_run;
  // A consumed line leaves the prompt idle unless a turn runs.
  // safe because the lambdas below live in this frame, beside what they name.
  const auto settle = [&] {
    if (!handle.active_turn()) (void)status.try_send(ReplStatusEvent::idle());
  };
  // The lease's refusal while the phone controls the session.
  const auto phone_controls = [&]() -> std::optional<std::string> {
    if (!companion || !companion->phone_controls) return std::nullopt;
    return companion->phone_controls();
  };
  // The state the next line is routed by: the runtime's, the commands it has not applied, then the
  // ones still waiting here.
  const auto next_line_state = [&] {
    if (waiting.empty()) waiting_ahead.forget();
    return waiting_ahead.over(routing_state(handle, output, ahead));
  };
  // Keeps a routed line in order behind what waits; `pump` offers it.
  const auto keep = [&](rt::RuntimeIntent intent, std::string line, const RoutingState& state, bool held) {
    auto question = side_question(intent);
    const bool behind = !question && keeps_behind_questions(intent);
    waiting_ahead.sent(intent, state);
    waiting.push_back(Waiting{std::move(intent), std::move(line), std::move(question), behind, state, held});
  };
  // Offers what waits, in order, until the runtime's channel is full; a held side question (and the
  // side-chat commands behind it) waits for the answer before it. Once the channel is closed what
  // waits is named as not sent.
  enum class Pumped { empty, waits_for_room, waits_for_answer, closed };
  const auto pump = [&]() -> Pumped {
    bool questions_wait = false;
    for (auto at = waiting.begin(); at != waiting.end();) {
      if (at->question || at->behind_questions) {
        if (questions_wait || side_answer_pending(handle, output)) {
          questions_wait = true;
          ++at;
          continue;
        }
      }
      RoutingState state = routing_state(handle, output, ahead);
      if (at->held && state.side_open && !state.side_selected) {
        // The main conversation is selected ("/main" after the question, say): the question still goes to
        // the side chat, and the lines that follow to the main conversation, as the user chose.
        at->intent = rt::intent::SideChat{rt::side_chat_intent::Prompt{*at->question, true}};
      }
      if (!at->question && !at->behind_questions) state = at->state;
      auto offered = offer_shown(handle, at->intent, state, output, ahead);
      if (!offered && offered.error() == rt::RuntimeHandleError::QueueFull) return Pumped::waits_for_room;
      if (!offered) {
        for (const auto& left : waiting) notice(not_sent_row(left));
        waiting.clear();
        return Pumped::closed;
      }
      at = waiting.erase(at);
    }
    if (waiting.empty()) return Pumped::empty;
    return Pumped::waits_for_answer;
  };
  for (;;) {
    const Pumped pumped = pump();
    if (pumped == Pumped::closed && input_ended) break;
    std::optional<std::string> line;
    if (!typed_during_run.empty()) {
      line = std::move(typed_during_run.front());
      typed_during_run.pop_front();
    } else if (waiting.empty()) {
      if (input_ended) break;
      line = co_await prompts.recv();
      if (!line) break;
    } else if (auto taken = input_ended ? std::expected<std::string, kernel::async::RecvEnd>(
                                              std::unexpected(kernel::async::RecvEnd::senders_gone))
                                        : prompts.try_recv()) {
      line = std::move(*taken);
    } else {
      if (taken.error() == kernel::async::RecvEnd::senders_gone) input_ended = true;
      if (input_ended && output.sink && output.sink->closed()) {
        // The input ended and the session closed first: what waits is named, not lost.
        for (const auto& left : waiting) notice(not_sent_row(left));
        waiting.clear();
        break;
      }
      // Named before the co_await.
      std::vector<boost::asio::awaitable<void>> wakes;
      if (!input_ended) wakes.push_back(prompts.ready());
      if (output.sink) wakes.push_back(output.sink->side_changes().wait());
      if (pumped == Pumped::waits_for_room || !output.sink) wakes.push_back(pause_for_room());
      auto woken = kernel::async::race(std::move(wakes));
      co_await std::move(woken);
      continue;
    }
    if (auto answer = unknown_command_answer(*line)) {
      if (output.reply) output.reply(*answer);
      // A turn that runs meanwhile keeps its state on the bar.
      settle();
      continue;
    }
    const RoutingState state = next_line_state();
    auto intent = repl_intent_for_input(state, *line);
    if (!is_plain_input(intent)) {
      if (!allowed_to_observer(intent) && phone_controls()) {
        // A steer, a goal or a side-chat command is the controller's to give, as a plain line is.
        notice(phone_controls_notice(*line));
        settle();
        continue;
      }
      if (auto question = side_question(intent);
          question && output.sink &&
          (std::ranges::any_of(waiting, [](const Waiting& w) { return w.question || w.behind_questions; }) ||
           side_answer_pending(handle, output))) {
        (void)output.sink->echo_input(InputEcho::side_queued, *question);
        keep(std::move(intent), *line, state, /*held=*/true);
        settle();
        continue;
      }
      // A steer shows what it became as it is typed.
      if (output.sink && std::holds_alternative<rt::intent::SteerTurn>(intent))
        (void)show_intent(intent, state, *output.sink, output);
      keep(std::move(intent), *line, state, /*held=*/false);
      continue;
    }
    if (auto text = handle_repl_input(*line, *new_session, notice, companion.get())) {
      if (auto refused = phone_controls()) {
        // Refused before a workflow request could run in the session, in the words of the lease.
        notice("companion local input failed: " + *refused + "\n");
        notice(phone_controls_notice(*text));
        settle();
        continue;
      }
      if (workflows) {
        // The run goes on as a task of its own: a line typed meanwhile is read, shown as held, and
        // taken once the run has ended, in the order typed.
        auto executor = co_await boost::asio::this_coro::executor;
        auto run = kernel::async::spawn(executor, workflows->run_line(*text));
        while (!run.is_finished()) {
          if (input_ended) {
            auto ending = run.finished();
            co_await std::move(ending);
            break;
          }
          // Named before the co_await.
          auto woken = kernel::async::race_of(run.finished(), prompts.ready());
          co_await std::move(woken);
          for (;;) {
            auto typed = prompts.try_recv();
            if (!typed) {
              if (typed.error() == kernel::async::RecvEnd::senders_gone) input_ended = true;
              break;
            }
            if (output.sink) (void)output.sink->echo_input(InputEcho::held, *typed);
            typed_during_run.push_back(std::move(*typed));
          }
        }
        auto taken = run.try_take();
        if (!taken || !*taken) {
          notice("workflow input rejected: the run ended abnormally\n");
          (void)status.try_send(ReplStatusEvent::idle());
          continue;
        }
        auto ran = std::move(**taken);
        if (!ran || *ran == app::workflow_run::WorkflowRequestHandling::Handled) {
          if (!ran)
            notice(app::workflow_run::terminal_safe("workflow input rejected: " + ran.error().message()) + "\n");
          (void)status.try_send(ReplStatusEvent::idle());
          continue;
        }
      }
      if (companion && companion->offer_local) {
        // With a companion attached, the line is the desktop's input to the session's arbiter.
        if (!kernel::text::is_blank(*text)) tell_projection(output, *text);
        auto offering = companion->offer_local(*text);
        const auto offered = co_await std::move(offering);
        if (!offered) {
          notice("companion local input failed: " + offered.error().text + "\n");
          // Named in its row rather than put back on the prompt row, where the command typed next
          // (/take-control, /approve) would be joined to it.
          if (offered.error().phone_controls) notice(phone_controls_notice(*text));
        }
        // The line was consumed here: the prompt goes back to idle unless a turn took it up.
        settle();
        continue;
      }
      const RoutingState now = next_line_state();
      auto prompt = repl_intent_for_input(now, *text);
      if (output.sink) (void)show_intent(prompt, now, *output.sink, output);
      keep(std::move(prompt), *text, now, /*held=*/false);
    } else if (handled_control_ends_turn(*line)) {
      (void)status.try_send(ReplStatusEvent::idle());
    }
  }
  // A run the phone started writes into this session: the session ends after it, while the handle
  // still keeps the runtime.
  if (workflows) {
    auto closing = workflows->close_and_wait();
    co_await std::move(closing);
  }
}

}  // namespace mirvak::frontends::repl
