#include "frontends/repl/repl_task.hpp"

#include "app/workflow_run/workflow_conversation_router.hpp"
#include "app/workflow_run/workflow_report.hpp"
#include "frontends/repl/repl_terminal_sink.hpp"
#include "kernel/engine/turn/dispatch.hpp"
#include "kernel/runtime/runtime_steering.hpp"
#include "kernel/async/race.hpp"
#include "kernel/text/whitespace.hpp"

#include <deque>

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

// Sends the intent, shown as `show_intent` says, and keeps `ahead` in step with it.
void send_shown(const rt::RuntimeHandle& handle, rt::RuntimeIntent intent, const RoutingState& state,
                const ReplTaskOutput& output, SelectionAhead& ahead) {
  if (!output.sink) {
    (void)handle.send(std::move(intent));
    return;
  }
  Shown shown = show_intent(intent, state, *output.sink, output);
  const bool expected = applied_with_refresh(intent);
  if (expected) output.sink->expect_command_answer(shown.answer, std::move(shown.echo));
  SelectionAhead after = ahead;
  after.sent(intent, state);
  if (handle.send(std::move(intent))) {
    ahead = after;
  } else if (expected) {
    output.sink->forget_last_command_answer();
  }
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
  if (output.sink && output.sink->commands_in_flight()) return true;
  const auto side = handle.side_chat_snapshot();
  return side && side->open && side->request_active;
}

// What the desk may still do while the phone controls the session: look at the goal.
bool allowed_to_observer(const rt::RuntimeIntent& intent) {
  const auto* goal = std::get_if<rt::intent::Goal>(&intent);
  return goal != nullptr && std::holds_alternative<rt::goal_intent::Show>(goal->goal);
}

// A side question held until the answer before it has come.
struct HeldSideQuestion {
  rt::RuntimeIntent intent;
  std::string text;
};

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
  SelectionAhead ahead;
  // Side questions typed while the side chat waits for an answer, oldest first: each goes once the
  // answer before it has come, as a prompt typed during a turn waits for it.
  std::deque<HeldSideQuestion> held;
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
  for (;;) {
    while (!held.empty() && !side_answer_pending(handle, output)) {
      HeldSideQuestion next = std::move(held.front());
      held.pop_front();
      const RoutingState state = routing_state(handle, output, ahead);
      if (state.side_open && !state.side_selected) {
        // The main conversation is selected ("/main" after the question, say): the question still goes to
        // the side chat, and the lines that follow to the main conversation, as the user chose.
        next.intent = rt::intent::SideChat{rt::side_chat_intent::Prompt{std::move(next.text), true}};
      }
      send_shown(handle, std::move(next.intent), state, output, ahead);
    }
    std::optional<std::string> line;
    if (held.empty()) {
      line = co_await prompts.recv();
      if (!line) break;
    } else if (auto taken = prompts.try_recv()) {
      line = std::move(*taken);
    } else if (taken.error() == kernel::async::RecvEnd::senders_gone) {
      // The input ended: what is held still goes once the answer before it has come, unless the
      // session closed first.
      if (output.sink->closed()) {
        for (const auto& question : held) {
          notice("[side] not sent: " + kernel::engine::preview_for_turn_input(question.text, kLinePreviewChars) +
                 "\n");
        }
        break;
      }
      auto waiting = output.sink->side_changes().wait();
      co_await std::move(waiting);
      continue;
    } else {
      // Named before the co_await.
      auto waiting = kernel::async::race_of(prompts.ready(), output.sink->side_changes().wait());
      co_await std::move(waiting);
      continue;
    }
    if (auto answer = unknown_command_answer(*line)) {
      if (output.reply) output.reply(*answer);
      // A turn that runs meanwhile keeps its state on the bar.
      settle();
      continue;
    }
    const RoutingState state = routing_state(handle, output, ahead);
    auto intent = repl_intent_for_input(state, *line);
    if (!is_plain_input(intent)) {
      if (!allowed_to_observer(intent) && phone_controls()) {
        // A steer, a goal or a side-chat command is the controller's to give, as a plain line is.
        notice(phone_controls_notice(*line));
        settle();
        continue;
      }
      if (auto question = side_question(intent);
          question && output.sink && (!held.empty() || side_answer_pending(handle, output))) {
        (void)output.sink->echo_input(InputEcho::side_queued, *question);
        held.push_back(HeldSideQuestion{std::move(intent), std::move(*question)});
        settle();
        continue;
      }
      send_shown(handle, std::move(intent), state, output, ahead);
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
        auto running = workflows->run_line(*text);
        auto ran = co_await std::move(running);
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
      const RoutingState now = routing_state(handle, output, ahead);
      send_shown(handle, repl_intent_for_input(now, *text), now, output, ahead);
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
