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
  // A workflow request: run once everything before it is done and the runtime has settled.
  bool workflow = false;
  // A plain line for the companion's arbiter, offered when its turn in the queue comes.
  bool offer = false;
  // A line for the main conversation (plain text or "/steer"), routed by the state when its turn
  // comes: it steers the turn running then, or starts one.
  bool main_line = false;
  // That line is "/steer": it waits for the prompt typed before it to start, and steers its turn.
  bool steer_command = false;
  // Its row was shown as it was read.
  bool shown = false;
};

// What stops a goal: acted on at once, whatever waits before it.
bool stops_goal(const rt::RuntimeIntent& intent) {
  const auto* goal = std::get_if<rt::intent::Goal>(&intent);
  return goal != nullptr && (std::holds_alternative<rt::goal_intent::Pause>(goal->goal) ||
                             std::holds_alternative<rt::goal_intent::Clear>(goal->goal));
}

// A goal that starts turns of its own until it is paused, cleared or done.
bool goal_going(const rt::RuntimeHandle& handle) {
  const auto goal = handle.goal_snapshot();
  return goal && goal->status == kernel::model::GoalStatus::Active;
}

// Side-chat commands that change the chat itself keep their place behind held questions; "/main" may
// go ahead, as the question still goes to the side chat.
bool keeps_behind_questions(const rt::RuntimeIntent& intent) {
  const auto* chat = std::get_if<rt::intent::SideChat>(&intent);
  return chat != nullptr && !std::holds_alternative<rt::side_chat_intent::SelectMain>(chat->side_chat);
}

bool selects_main(const rt::RuntimeIntent& intent) {
  const auto* chat = std::get_if<rt::intent::SideChat>(&intent);
  return chat != nullptr && std::holds_alternative<rt::side_chat_intent::SelectMain>(chat->side_chat);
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
  using app::workflow_run::WorkflowConversationRouter;
  const NoticeWriter& notice = output.notice;
  // The side-chat commands handed to the runtime and not applied yet.
  SelectionAhead ahead;
  // Every line read and not handed on yet, oldest first, each once classified as what it is: nothing
  // overtakes a line before it. The side-chat commands among them route the lines typed after them.
  std::deque<Waiting> waiting;
  SelectionAhead waiting_ahead;
  bool input_ended = false;
  // The runtime's channel is closed: every line from now on is named as not sent.
  bool closed = false;
  // What a closing names as still to run: the lines waiting here and the prompts the runtime holds.
  const auto waiting_here = std::make_shared<std::atomic<std::size_t>>(0);
  if (output.sink) {
    output.sink->set_lines_queued(
        [waiting_here, live = handle.live_state()] { return waiting_here->load() + live->prompts_held(); });
  }
  // A prompt was sent and the runtime has not taken it up yet: a line typed after it waits for its
  // turn to start, and then steers it.
  bool prompt_unstarted = false;
  const auto prompt_started = [&] {
    if (prompt_unstarted && !handle.prompts_ahead()) prompt_unstarted = false;
    return !prompt_unstarted;
  };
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
  // Keeps a routed line in order behind what waits.
  const auto keep = [&](rt::RuntimeIntent intent, std::string line, const RoutingState& state, bool held) {
    auto question = side_question(intent);
    const bool behind = !question && keeps_behind_questions(intent);
    waiting_ahead.sent(intent, state);
    Waiting kept;
    kept.intent = std::move(intent);
    kept.line = std::move(line);
    kept.question = std::move(question);
    kept.behind_questions = behind;
    kept.state = state;
    kept.held = held;
    waiting.push_back(std::move(kept));
  };
  const auto name_waiting = [&] {
    for (const auto& left : waiting) notice(not_sent_row(left));
    waiting.clear();
  };
  // Something the user sent is still to be taken up before a line typed now.
  const auto something_ahead = [&] { return !waiting.empty() || handle.prompts_ahead(); };
  // Routes a line for the main conversation by the state when its turn comes: a running turn is
  // steered, otherwise the line starts one. A plain line behind a prompt not yet started is a prompt
  // of its own, typed for after that one. A "/steer" whose turn has ended goes as a prompt, told so.
  const auto route_main_line = [&](Waiting& at) {
    at.main_line = false;
    const RoutingState now = routing_state(handle, output, ahead);
    // The line was read for the main conversation.
    RoutingState main = now;
    main.side_selected = false;
    if (!at.steer_command && !prompt_started()) main.active_turn.reset();
    auto intent = repl_intent_for_input(main, at.line);
    if (const auto* steer = std::get_if<rt::intent::SteerTurn>(&intent)) {
      if (!main.active_turn && !kernel::text::is_blank(steer->prompt)) {
        if (output.reply) output.reply(rt::late_steer_text(steer->prompt));
        intent = rt::intent::Prompt{steer->prompt, std::nullopt};
      } else if (!at.shown && output.sink) {
        (void)show_intent(intent, main, *output.sink, output);
      }
    }
    at.state = main;
    at.intent = std::move(intent);
  };
  // Offers what waits, in order, until a line must wait: for room in the runtime's channel, for the side
  // answer before a side question, for the prompts typed before a side question to start, or for the
  // runtime to settle before a workflow request runs. Once the channel is closed what waits is named.
  enum class Pumped { empty, waits_for_room, waits, closed, workflow_ready, offer_ready };
  const auto pump = [&]() -> Pumped {
    while (!waiting.empty()) {
      if (handle.ended()) {
        name_waiting();
        return Pumped::closed;
      }
      Waiting& at = waiting.front();
      if (at.workflow) {
        const bool busy = !handle.settled() || (output.sink && (output.sink->commands_in_flight() ||
                                                                output.sink->side_answer_due()));
        if (busy && input_ended && goal_going(handle)) {
          // Nobody is left to pause the goal: the request would wait for ever.
          notice(not_sent_row(at));
          waiting.pop_front();
          continue;
        }
        return busy ? Pumped::waits : Pumped::workflow_ready;
      }
      if (at.main_line) {
        if (at.steer_command && !prompt_started()) return Pumped::waits;
        route_main_line(at);
      }
      if (at.offer) return Pumped::offer_ready;
      if (((at.question || at.behind_questions) && side_answer_pending(handle, output)) ||
          (at.question && handle.prompts_ahead())) {
        // "/main" typed behind held side questions goes ahead of them when the chat is open: they
        // still go to the side chat. A question that opens the chat selects it, so "/main" waits for
        // it. Lines for the main conversation go ahead too: nothing of the side chat holds them.
        for (auto next = waiting.begin() + 1; next != waiting.end();) {
          if (selects_main(next->intent) && routing_state(handle, output, ahead).side_open) {
            auto offered = offer_shown(handle, next->intent, routing_state(handle, output, ahead), output, ahead);
            if (!offered) break;
            next = waiting.erase(next);
          } else if (next->main_line && (!next->steer_command || prompt_started())) {
            route_main_line(*next);
            auto offered = offer_shown(handle, next->intent, next->state, output, ahead);
            if (!offered) break;
            if (const auto* prompt = std::get_if<rt::intent::Prompt>(&next->intent);
                prompt && !kernel::text::is_blank(prompt->text)) {
              if (output.sink) output.sink->note_prompt_sent();
              prompt_unstarted = true;
            }
            next = waiting.erase(next);
          } else if (next->question || next->behind_questions) {
            ++next;
          } else {
            break;
          }
        }
        return Pumped::waits;
      }
      RoutingState state = routing_state(handle, output, ahead);
      if (at.held && state.side_open && !state.side_selected) {
        // The main conversation is selected ("/main" after the question, say): the question still goes to
        // the side chat, and the lines that follow to the main conversation, as the user chose.
        at.intent = rt::intent::SideChat{rt::side_chat_intent::Prompt{*at.question, true}};
      }
      if (!at.question && !at.behind_questions) state = at.state;
      auto offered = offer_shown(handle, at.intent, state, output, ahead);
      if (!offered && offered.error() == rt::RuntimeHandleError::QueueFull) return Pumped::waits_for_room;
      if (!offered) {
        name_waiting();
        return Pumped::closed;
      }
      if (std::holds_alternative<rt::intent::Prompt>(at.intent) &&
          !kernel::text::is_blank(std::get<rt::intent::Prompt>(at.intent).text)) {
        if (output.sink) output.sink->note_prompt_sent();
        prompt_unstarted = true;
      }
      waiting.pop_front();
    }
    return Pumped::empty;
  };
  // A line for the main conversation that waits, to be routed by the state when its turn comes.
  const auto wait_main_line = [&](const std::string& line, bool steer_command, bool shown, const RoutingState& state) {
    Waiting kept;
    kept.line = line;
    kept.main_line = true;
    kept.steer_command = steer_command;
    kept.shown = shown;
    kept.state = state;
    waiting.push_back(std::move(kept));
  };
  // Classifies a line as it is read, shows where it goes and keeps it in order. `during_run`: a
  // workflow run is under way, which every line waits for.
  const auto take_line = [&](std::string line, bool during_run) {
    if (auto answer = unknown_command_answer(line)) {
      if (output.reply) output.reply(*answer);
      // A turn that runs meanwhile keeps its state on the bar.
      settle();
      return;
    }
    if (is_local_control(line)) {
      // The desk's controls act at once, whatever waits: an approval may be what the turn waits for.
      (void)handle_repl_input(line, *new_session, notice, companion.get());
      if (handled_control_ends_turn(line)) settle();
      return;
    }
    if (closed) {
      notice("[mirvak] not sent: " + kernel::engine::preview_for_turn_input(line, kLinePreviewChars) + "\n");
      return;
    }
    const auto echo = [&](InputEcho kind, std::string_view text) {
      if (output.sink) (void)output.sink->echo_input(during_run ? InputEcho::held : kind, text);
    };
    // A conversation command is what it names, whatever its text holds.
    const bool command = is_conversation_command(line);
    if (workflows && !command) {
      auto kind = WorkflowConversationRouter::classify(line);
      if (kind.kind == WorkflowConversationRouter::LineKind::refused) {
        notice(app::workflow_run::terminal_safe("workflow input rejected: " + kind.refusal) + "\n");
        settle();
        return;
      }
      if (kind.kind == WorkflowConversationRouter::LineKind::request) {
        if (auto refused = phone_controls()) {
          // Refused before a workflow request could run in the session, in the words of the lease.
          notice("companion local input failed: " + *refused + "\n");
          notice(phone_controls_notice(line));
          settle();
          return;
        }
        // Never written into a turn: it runs once what was typed before it is done.
        if (during_run || something_ahead() || !handle.settled()) echo(InputEcho::queued, line);
        if (goal_going(handle))
          notice("[mirvak] the workflow request waits until the goal is paused or done (/goal pause pauses it): " +
                 kernel::engine::preview_for_turn_input(line, kLinePreviewChars) + "\n");
        Waiting request;
        request.line = line;
        request.workflow = true;
        waiting.push_back(std::move(request));
        return;
      }
    }
    const RoutingState state = next_line_state();
    auto intent = repl_intent_for_input(state, line);
    // A line for the main conversation typed behind lines still waiting here (a "/steer" also behind
    // a prompt not yet taken up) is routed when its turn comes: it steers the turn running then.
    const bool steer_command = std::holds_alternative<rt::intent::SteerTurn>(intent) && command;
    const bool for_main = steer_command || (!command && !state.side_selected);
    const bool deferred = for_main && !kernel::text::is_blank(line) &&
                          (during_run || !waiting.empty() || (steer_command && !prompt_started()));
    if (!deferred && !command && !prompt_started() && std::holds_alternative<rt::intent::SteerTurn>(intent)) {
      // Typed behind a prompt that has not started: the line is for after that prompt.
      intent = rt::intent::Prompt{line, std::nullopt};
    }
    if (deferred && steer_command) {
      if (auto refused = phone_controls()) {
        notice(phone_controls_notice(line));
        settle();
        return;
      }
      // Shown when its turn comes, with the turn it steers; a run under way shows it held now.
      if (during_run && output.sink) (void)output.sink->echo_input(InputEcho::held, line);
      wait_main_line(line, /*steer_command=*/true, /*shown=*/during_run, state);
      return;
    }
    if (stops_goal(intent) && !phone_controls()) {
      // The desk's word on the goal acts at once, whatever waits before it.
      if (auto offered = offer_shown(handle, intent, state, output, ahead); !offered) {
        if (offered.error() != rt::RuntimeHandleError::QueueFull) {
          notice(not_sent_row(Waiting{intent, line, std::nullopt, false, state}));
          return;
        }
        Waiting first;
        first.intent = std::move(intent);
        first.line = line;
        first.state = state;
        waiting.push_front(std::move(first));
      }
      return;
    }
    if (deferred) intent = rt::intent::Prompt{line, std::nullopt};
    if (!is_plain_input(intent)) {
      if (!allowed_to_observer(intent) && phone_controls()) {
        // A steer, a goal or a side-chat command is the controller's to give, as a plain line is.
        notice(phone_controls_notice(line));
        settle();
        return;
      }
      if (auto question = side_question(intent);
          question && output.sink &&
          (during_run ||
           std::ranges::any_of(waiting,
                               [](const Waiting& w) {
                                 return w.question || w.behind_questions || w.workflow || w.offer ||
                                        std::holds_alternative<rt::intent::Prompt>(w.intent);
                               }) ||
           side_answer_pending(handle, output))) {
        echo(InputEcho::side_queued, *question);
        keep(std::move(intent), line, state, /*held=*/true);
        settle();
        return;
      }
      // A steer shows what it became as it is typed.
      if (output.sink && std::holds_alternative<rt::intent::SteerTurn>(intent)) {
        (void)show_intent(intent, state, *output.sink, output);
      } else if (during_run && output.sink) {
        (void)output.sink->echo_input(InputEcho::held, line);
      } else if (output.sink && keeps_behind_questions(intent) &&
                 (side_answer_pending(handle, output) ||
                  std::ranges::any_of(waiting, [](const Waiting& w) { return w.question.has_value(); }))) {
        // It waits for the side answer before it: shown now, applied once that answer is in.
        (void)output.sink->echo_input(InputEcho::side_queued, line);
      }
      keep(std::move(intent), line, state, /*held=*/false);
      return;
    }
    if (auto refused = phone_controls()) {
      notice("companion local input failed: " + *refused + "\n");
      notice(phone_controls_notice(line));
      settle();
      return;
    }
    // Counted before it is shown: a closing acknowledged right after the row names it.
    if (deferred) waiting_here->store(waiting.size() + 1);
    const bool blank = kernel::text::is_blank(line);
    if (!blank && !(output.sink && output.sink->awaiting_reconciliation())) {
      const bool behind = during_run || something_ahead() || (output.sink && output.sink->turn_in_progress()) ||
                          handle.active_turn().has_value();
      if (behind) echo(InputEcho::queued, line);
      tell_projection(output, line);
    }
    if (companion && companion->offer_local) {
      // With a companion attached, the line is the desktop's input to the session's arbiter.
      Waiting offered;
      offered.line = line;
      offered.offer = true;
      waiting.push_back(std::move(offered));
      return;
    }
    if (deferred) {
      wait_main_line(line, /*steer_command=*/false, /*shown=*/true, state);
      return;
    }
    keep(rt::intent::Prompt{line, std::nullopt}, line, state, /*held=*/false);
  };
  for (;;) {
    Pumped pumped = closed ? Pumped::empty : pump();
    waiting_here->store(waiting.size());
    if (pumped == Pumped::closed) closed = true;
    if (pumped == Pumped::workflow_ready) {
      Waiting request = std::move(waiting.front());
      waiting.pop_front();
      // The run goes on as a task of its own: a line typed meanwhile is read, shown as held, and
      // kept in order behind it.
      auto executor = co_await boost::asio::this_coro::executor;
      auto run = kernel::async::spawn(executor, workflows->run_line(request.line));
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
          take_line(std::move(*typed), /*during_run=*/!run.is_finished());
          waiting_here->store(waiting.size());
        }
      }
      auto taken = run.try_take();
      if (!taken || !*taken) {
        notice("workflow input rejected: the run ended abnormally\n");
      } else if (auto ran = std::move(**taken); !ran) {
        notice(app::workflow_run::terminal_safe("workflow input rejected: " + ran.error().message()) + "\n");
      }
      (void)status.try_send(ReplStatusEvent::idle());
      continue;
    }
    if (pumped == Pumped::offer_ready) {
      Waiting line = std::move(waiting.front());
      waiting.pop_front();
      auto offering = companion->offer_local(line.line);
      const auto offered = co_await std::move(offering);
      if (!offered) {
        notice("companion local input failed: " + offered.error().text + "\n");
        // Named in its row rather than put back on the prompt row, where the command typed next
        // (/take-control, /approve) would be joined to it.
        if (offered.error().phone_controls) notice(phone_controls_notice(line.line));
      }
      // The line was consumed here: the prompt goes back to idle unless a turn took it up.
      settle();
      continue;
    }
    if (input_ended && (waiting.empty() || closed)) break;
    if (input_ended && output.sink && output.sink->closed()) {
      // The input ended and the session closed first: what waits is named, not lost.
      name_waiting();
      break;
    }
    if (!input_ended) {
      if (auto typed = prompts.try_recv()) {
        take_line(std::move(*typed), false);
        waiting_here->store(waiting.size());
        continue;
      } else if (typed.error() == kernel::async::RecvEnd::senders_gone) {
        input_ended = true;
        continue;
      }
    }
    if (waiting.empty()) {
      auto line = co_await prompts.recv();
      if (!line) {
        input_ended = true;
        continue;
      }
      take_line(std::move(*line), false);
      waiting_here->store(waiting.size());
      continue;
    }
    // Named before the co_await.
    std::vector<boost::asio::awaitable<void>> wakes;
    if (!input_ended) wakes.push_back(prompts.ready());
    if (output.sink) wakes.push_back(output.sink->side_changes().wait());
    // Room, a turn's end and the runtime settling are looked at again shortly.
    wakes.push_back(pause_for_room());
    auto woken = kernel::async::race(std::move(wakes));
    co_await std::move(woken);
  }
  // A run the phone started writes into this session: the session ends after it, while the handle
  // still keeps the runtime.
  if (workflows) {
    auto closing = workflows->close_and_wait();
    co_await std::move(closing);
  }
}

}  // namespace mirvak::frontends::repl
