#include "frontends/repl/repl_task.hpp"

#include "app/workflow_run/workflow_conversation_router.hpp"
#include "app/workflow_run/workflow_report.hpp"

namespace mirvak::frontends::repl {

boost::asio::awaitable<void> run_repl_task(PromptReceiver prompts, kernel::runtime::RuntimeHandle handle,
                                           StatusSender status, std::shared_ptr<std::atomic<bool>> new_session,
                                           ReplTaskOutput output,
                                           std::shared_ptr<const ReplCompanionControls> companion,
                                           std::shared_ptr<app::workflow_run::WorkflowConversationRouter> workflows) {
  const NoticeWriter& notice = output.notice;
  for (;;) {
    auto line = co_await prompts.recv();
    if (!line) break;
    if (auto answer = unknown_command_answer(*line)) {
      if (output.reply) output.reply(*answer);
      // A turn that runs meanwhile keeps its state on the bar.
      if (!handle.active_turn()) (void)status.try_send(ReplStatusEvent::idle());
      continue;
    }
    auto intent = repl_intent_for_input(routing_state_of(handle), *line);
    if (!is_plain_input(intent)) {
      (void)handle.send(std::move(intent));
      continue;
    }
    if (auto text = handle_repl_input(*line, *new_session, notice, companion.get())) {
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
        auto offering = companion->offer_local(*text);
        const auto offered = co_await std::move(offering);
        if (!offered) notice("companion local input failed: " + offered.error() + "\n");
        // The line was consumed here: the prompt goes back to idle unless a turn took it up.
        if (!handle.active_turn()) (void)status.try_send(ReplStatusEvent::idle());
        continue;
      }
      (void)handle.send(repl_intent_for_input(routing_state_of(handle), *text));
    } else if (handled_control_ends_turn(*line)) {
      (void)status.try_send(ReplStatusEvent::idle());
    }
  }
}

}  // namespace mirvak::frontends::repl
