#include "frontends/repl/repl_task.hpp"

namespace mirvak::frontends::repl {

boost::asio::awaitable<void> run_repl_task(PromptReceiver prompts, kernel::runtime::RuntimeHandle handle,
                                           StatusSender status, std::shared_ptr<std::atomic<bool>> new_session,
                                           NoticeWriter notice,
                                           std::shared_ptr<const ReplCompanionControls> companion) {
  for (;;) {
    auto line = co_await prompts.recv();
    if (!line) break;
    auto intent = repl_intent_for_input(routing_state_of(handle), *line);
    if (!is_plain_input(intent)) {
      (void)handle.send(std::move(intent));
      continue;
    }
    if (auto text = handle_repl_input(*line, *new_session, notice, companion.get())) {
      (void)handle.send(repl_intent_for_input(routing_state_of(handle), *text));
    } else if (handled_control_ends_turn(*line)) {
      (void)status.try_send(ReplStatusEvent::idle());
    }
  }
}

}  // namespace mirvak::frontends::repl
