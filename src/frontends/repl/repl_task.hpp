// The REPL task: takes each line from the prompt channel and hands it to the runtime session.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "frontends/repl/input/input_routing.hpp"
#include "frontends/repl/input/raw_input.hpp"
#include "frontends/repl/repl_status_event.hpp"
#include "kernel/ports/content_blob.hpp"
#include "kernel/runtime/runtime_handle.hpp"

namespace mirvak::app::workflow_run {
class WorkflowConversationRouter;
}  // namespace mirvak::app::workflow_run

namespace mirvak::frontends::repl {

class ReplTerminalSink;

/// Where the REPL task's own texts go: `notice` for the desktop-control and workflow messages,
/// `reply` for the answer to an unknown command (a row of the transcript); `sink`, when given,
/// echoes what a line typed while a turn runs became, answers conversation commands that the
/// runtime applies without a word, and tells when the runtime has applied the side-chat commands
/// routing runs ahead of. `projection` is the session's rule for long texts: a prompt longer than
/// it keeps whole is answered with what the model sees of it.
struct ReplTaskOutput {
  NoticeWriter notice;
  NoticeWriter reply;
  std::shared_ptr<ReplTerminalSink> sink;
  std::optional<kernel::ports::ContentProjectionPolicy> projection = std::nullopt;
};

/// What the REPL says of a desk line refused because the phone controls the session, after the
/// refusal's own row: that `line` was not sent, naming it, then, on a row of its own, how to take
/// control.
[[nodiscard]] std::string phone_controls_notice(std::string_view line);

/// "[mirvak] this prompt is {n} bytes, more than the {max} sent whole: the model sees its first and
/// last {k} bytes and a reference to the rest, which is kept with the session", for a prompt longer
/// than `policy` keeps whole; none otherwise.
[[nodiscard]] std::optional<std::string> projected_prompt_notice(const kernel::ports::ContentProjectionPolicy& policy,
                                                                 std::string_view prompt);

/// Handles lines one after another until the channel is closed and empty, then, with `workflows`,
/// closes them and waits for a run the phone started, and ends; the runtime handle it owns goes with
/// it, which lets the runtime's command loop end. A line is kept, in order, until the runtime's
/// channel has room for it; one the runtime can no longer take is named as not sent. An unknown
/// "/command" is answered here and never sent. With `workflows`, a workflow request runs to its end
/// before the next line is taken; lines typed meanwhile are shown as held.
[[nodiscard]] boost::asio::awaitable<void> run_repl_task(
    PromptReceiver prompts, kernel::runtime::RuntimeHandle handle, StatusSender status,
    std::shared_ptr<std::atomic<bool>> new_session, ReplTaskOutput output,
    std::shared_ptr<const ReplCompanionControls> companion = nullptr,
    std::shared_ptr<app::workflow_run::WorkflowConversationRouter> workflows = nullptr);

}  // namespace mirvak::frontends::repl
