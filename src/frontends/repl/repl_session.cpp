#include "frontends/repl/repl_session.hpp"

#include "adapters/session_lock.hpp"
#include "app/compose/compose_session.hpp"
#include "app/compose/kernel_builder.hpp"
#include "app/compose/session_files.hpp"
#include "app/sub_agent/sub_agent_spawner.hpp"
#include "app/workflow_run/stage_run_settings.hpp"
#include "app/workflow_run/workflow_conversation_router.hpp"
#include "app/workflow_run/workflow_report.hpp"
#include "frontends/repl/input/closing_notice.hpp"
#include "frontends/repl/input/input_reader.hpp"
#include "frontends/repl/line_stream.hpp"
#include "frontends/repl/repl_companion.hpp"
#include "frontends/repl/repl_task.hpp"
#include "frontends/repl/session_replay.hpp"
#include "frontends/repl/session_signals.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/runtime/runtime_session.hpp"
#include "kernel/runtime/runtime_side_chat.hpp"
#include "kernel/text/whitespace.hpp"
#include "kernel/util/memory_release.hpp"
#include "kernel/ports/notice_route.hpp"
#include "kernel/ports/terminal_text.hpp"

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

namespace mirvak::frontends::repl {
namespace {

void write_stderr(std::string_view text) { kernel::ports::write_stderr_notice(text); }

std::string runtime_error_text(const kernel::runtime::RuntimeResult& result) { return result.error().to_string(); }

constexpr std::string_view kNewSessionAdvice = "/new starts a new session";
constexpr std::string_view kNextStartAdvice = "the next mirvak starts a new session";
constexpr std::string_view kSideSelectedAtStart =
    "[mirvak] the side chat is selected: lines go to it until /main selects the main conversation\n";

// The companion's coordinator and stored events, made before the tools and the runtime. The context is the
// composition's and `out` run_locked's, which awaits the composition.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<std::expected<void, std::string>> prepare_companion(kernel::engine::EngineContext& context,
                                                                           std::filesystem::path folder,
                                                                           std::shared_ptr<ReplCompanion>& out) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto preparing = ReplCompanion::prepare(context, folder);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  out = std::move(*prepared);
  co_return std::expected<void, std::string>{};
}

// Where a workflow run's report goes: its lines, not the terminal underneath the chrome.
struct WorkflowReportStreams {
  WorkflowReportStreams(LineStream::LineWriter out_lines, LineStream::LineWriter err_lines)
      : out(std::move(out_lines)), err(std::move(err_lines)) {}
  LineStream out;
  LineStream err;
};

// The session with its lock held.
boost::asio::awaitable<std::expected<ReplSessionEnd, std::string>> run_locked(
    app::HeadlessOpts opts, std::filesystem::path home, std::filesystem::path folder, bool resume,
    std::optional<app::ReopenedSession> reopened, boost::asio::any_io_executor executor,
    kernel::async::BlockingHandle blocking) {
  const std::string& id = opts.session_id;
  // Installed before anything is composed: a termination request that comes early waits for the
  // session instead of ending the process with its records open.
  const auto signals = SessionSignals::create(executor);
  app::ComposeOptions how;
  how.spawners = app::sub_agent::spawner_factory();
  // A session that can no longer ask the model keeps the REPL: each prompt is answered, /new works.
  how.cannot_continue_advice = std::string(kNewSessionAdvice);

  // With a companion table: the coordinator and the stored events, before the runtime exists.
  std::shared_ptr<ReplCompanion> companion;
  if (opts.companion) {
    // safe because `companion` and `folder` outlive the composition, which is awaited below.
    how.prepare = [&companion, &folder](kernel::engine::EngineContext& context) {
      return prepare_companion(context, folder, companion);
    };
  }

  // The start's notices: written once it is known where the transcript goes. Above a chrome they are
  // rows of the transcript, at its foot, or its first rows would scroll them away.
  std::string start_notices;
  if (resume) {
    // safe because `reopened`, `folder` and `start_notices` outlive the composition, which is awaited below.
    how.conversation =
        [&reopened, &folder, &start_notices,
         &id](const kernel::engine::EngineContext& context) -> std::expected<kernel::engine::Session, std::string> {
      // The check's reading serves unless someone changed the records before the lock was taken.
      if (!reopened || reopened->session.workspace() != context.workspace ||
          !app::stored_session_unchanged(*reopened, folder)) {
        reopened.reset();
        auto read = replay_session(folder, id, context.workspace);
        if (!read) return std::unexpected(read.error());
        reopened = std::move(*read);
      }
      if (auto committed = app::commit_reopened_session(*reopened, *context.wal, folder); !committed) {
        return std::unexpected("resume session " + id + ": " + committed.error().message());
      }
      auto session = std::move(reopened->session);
      const bool side_question_ended = reopened->side_question_ended;
      reopened.reset();
      start_notices += "[mirvak] resumed latest session, " + std::to_string(session.snapshot_messages().size()) +
                       " messages loaded\n";
      if (side_question_ended) {
        start_notices += "[mirvak] the side question was " + std::string(kernel::runtime::kSideQuestionNotAnswered) +
                         "; main selected\n";
      } else if (const auto side = session.side_chat_snapshot(); side && side->open && side->selected) {
        // Left so the last time: the lines typed now go to the side chat, which has no tools.
        start_notices += std::string(kSideSelectedAtStart);
      }
      return session;
    };
  }

  std::shared_ptr<SharedTerminal> terminal;
  auto status_queue = kernel::async::make_queue<ReplStatusEvent>(kStatusChannelCapacity);
  auto& status_tx = status_queue.first;
  auto& status_rx = status_queue.second;
  std::shared_ptr<ReplTerminalSink> sink;
  bool is_tty = false;
  const bool dumb = dumb_terminal(std::getenv("TERM"));
  std::optional<TerminalSize> size;
  std::string first_info_bar;
  NoticeWriter notice;
  std::optional<kernel::ports::ContentProjectionPolicy> projection;
  std::filesystem::path workspace;
  // Workflow requests from this terminal and from the phone: one at a time, answered in this
  // session's history.
  auto workflow_failed = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<app::workflow_run::WorkflowHistory> history;
  std::shared_ptr<app::workflow_run::WorkflowConversationRouter> workflows;
  // The terminal side, once the conversation is known and before the runtime takes the sink.
  // safe because every local it fills outlives the composition, which is awaited below.
  how.before_runtime = [&](kernel::engine::EngineContext& context,
                           const kernel::engine::Session& session) -> std::expected<void, std::string> {
    terminal = std::make_shared<SharedTerminal>();
    sink = std::make_shared<ReplTerminalSink>(terminal, terminal->detect_width(), status_tx);
    sink->set_model_server(opts.base_url, opts.base_url_file, opts.base_url_built_in);
    is_tty = terminal->is_tty();
    size = terminal->size();
    if (!wants_raw_chrome(is_tty, dumb, size) && !start_notices.empty()) {
      write_stderr(std::exchange(start_notices, {}));
    }
    if (wants_raw_chrome(is_tty, dumb, size)) {
      sink->mark_startup_rendered();
    } else {
      (void)sink->write_assistant_now(" session=" + id + " | model=" + model_display_name(opts.model) +
                                      " | type / for commands ");
    }
    first_info_bar = sink->render_info_bar_text(session, static_cast<std::uint32_t>(session.dropped_messages()));
    // Notices go to standard error; while the chrome is drawn on that same terminal they are rows of
    // the transcript, or they would land on the prompt row.
    notice = [sink = sink](std::string_view text) {
      if (sink->raw_chrome_enabled() && ::isatty(STDERR_FILENO) == 1) {
        (void)sink->print_local(text);
      } else {
        write_stderr(text);
      }
    };

    workspace = context.workspace;
    projection = context.content_projection_policy;
    history = std::make_shared<app::workflow_run::WorkflowHistory>(context.wal, context.hub);
    app::workflow_run::WorkflowRequestEnv workflow_env;
    workflow_env.workspace = workspace;
    workflow_env.home = home;
    workflow_env.parent_session_id = id;
    workflow_env.history = history;
    workflow_env.failed = workflow_failed;
    workflow_env.stage_settings = [spec = app::kernel_spec_from(opts), home, blocking] {
      return app::workflow_run::stage_run_settings(spec, home, blocking);
    };
    // A run draws through the sink: its progress and report are rows above the chrome, and the bar
    // shows the run's figures.
    // Every attempt's answer shows as the model writes it: the report's copy of the answers is not
    // shown again.
    auto report = std::make_shared<WorkflowReportStreams>(
        [](std::string_view) {}, [notice = notice](std::string_view line) { notice(std::string(line) + "\n"); });
    workflow_env.out = &report->out;
    workflow_env.err = &report->err;
    workflow_env.watch.started = [sink = sink, report](std::string_view request) {
      (void)sink->echo_input(InputEcho::workflow, request);
      sink->begin_workflow();
    };
    workflow_env.watch.answer = [sink = sink](std::string_view piece) { (void)sink->write_stage_answer(piece); };
    workflow_env.watch.answer_ended = [sink = sink] { (void)sink->end_stage_answer(); };
    workflow_env.watch.attempt = [sink = sink](const app::workflow_run::StageAttemptProgress& progress) {
      (void)sink->print_local(progress.line());
      sink->update_workflow(WorkflowFigures{progress.requests, progress.tool_calls});
    };
    workflow_env.watch.ended = [sink = sink] { sink->end_workflow(); };
    workflows = std::make_shared<app::workflow_run::WorkflowConversationRouter>(std::move(workflow_env), executor,
                                                                                blocking, notice);
    context.output_sink = sink;
    return {};
  };

  auto composing = app::compose_session(opts, home, std::move(how), executor, blocking);
  auto composed = co_await std::move(composing);
  if (!composed) co_return std::unexpected(composed.error().message());
  // A notice that comes at any moment (a failed event-log append) takes the REPL's path too.
  const kernel::ports::NoticeRoute routed_notices(notice);
  auto& runtime = composed->runtime;
  // What reading a stored session took goes back before the prompt waits for input.
  if (resume) kernel::util::release_free_memory();
  const kernel::runtime::RuntimeInterrupt interrupt = runtime.handle.interrupter();
  if (companion) companion->show_approvals(notice, sink);
  // Ctrl-C, a termination request and a hang-up stop the running turn and a workflow run alike.
  const std::function<void()> stop = [interrupt, workflows, companion] {
    if (companion) companion->stopping(workflows && workflows->phone_run_in_progress());
    interrupt();
    if (workflows) workflows->cancel();
  };
  kernel::async::CancellationToken session_over;
  if (signals) signals->watch(stop, session_over, terminal);

  if (workflows) {
    workflows->write_between_turns([live = runtime.handle.live_state()] { return live->active_turn().has_value(); });
  }
  if (companion) {
    auto attached = companion->attach(*opts.companion, home, runtime, folder, workspace, workflows, executor, notice);
    if (!attached) co_return std::unexpected(std::move(attached.error()));
    if (auto guidance = app::workflow_run::workflow_guidance(workspace, home)) {
      if (auto published = app::workflow_run::publish_workflow_guidance_once(*history, folder, *guidance); !published) {
        notice("[mirvak] workflow guidance: " + published.error().message() + "\n");
      }
    }
  }

  auto new_session = std::make_shared<std::atomic<bool>>(false);
  auto [prompt_tx, prompt_rx] = kernel::async::make_queue<std::string>(kPromptChannelCapacity);
  ReplTaskOutput task_output{notice, [sink](std::string_view text) { (void)sink->print_local(text); }, sink,
                             projection};
  auto repl_task = run_repl_task(std::move(prompt_rx), std::move(runtime.handle), status_tx, new_session,
                                 std::move(task_output), companion ? companion->controls() : nullptr, workflows);
  // The attachment holds runtime handles too: once the input side is done it lets the runtime's
  // command loop end after the work it runs, which the phone still sees.
  boost::asio::co_spawn(
      executor,
      [](boost::asio::awaitable<void> task, std::shared_ptr<ReplCompanion> attached) -> boost::asio::awaitable<void> {
        co_await std::move(task);
        if (attached) attached->input_ended();
      }(std::move(repl_task), companion),
      boost::asio::detached);

  // While the session closes the readers say what it waits for: a run the phone started is named so,
  // and said once, not again by the router.
  ReaderNotices notices = reader_notices(sink);
  if (workflows) {
    notices.running = [workflows, sink_running = notices.running]() -> std::optional<std::string> {
      if (workflows->phone_run_in_progress()) return "the workflow run sent from the phone";
      return sink_running();
    };
    notices.acknowledged = [workflows] {
      if (workflows->phone_run_in_progress()) workflows->waiting_told();
    };
  }
  RuntimeRawInputSpawner spawner(blocking);
  auto [reader_end, reader_link] = RawReaderEnd::make();
  auto raw_guard =
      start_input_reader(is_tty, dumb, size,
                         InputReaderParts{terminal, sink, std::move(prompt_tx), std::move(status_rx),
                                          std::move(first_info_bar), stop, std::move(reader_link), std::move(notices)},
                         spawner);
  if (raw_guard) watch_window_size(executor, terminal, session_over);
  if (!start_notices.empty()) notice(start_notices);

  auto ran = co_await std::move(runtime.task);
  // Lines still waiting in the REPL task when the runtime ended are named by it at its next look,
  // a few milliseconds away: that comes before the session lets go of the terminal.
  for (int looks = 0; looks < 100 && sink->lines_queued() > 0; ++looks) {
    boost::asio::steady_timer pause(executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  // An interrupt ends the runtime without the REPL task: a run from the phone still ends first.
  if (workflows) co_await workflows->close_and_wait();
  if (companion) {
    SessionClose how;
    how.phone_run_stopped = workflows && workflows->phone_run_stopped();
    how.phone_run_waited = workflows && workflows->phone_run_outlived_input();
    how.records_closed = ran.has_value();
    how.awaiting_reconciliation = runtime.session->has_unresolved_tool_executions();
    auto stopping = companion->wait_stopped(how);
    co_await std::move(stopping);
  }
  // A run stopped with the session writes where it stopped before the session lets go of its records.
  if (workflows && workflows->cancelled()) co_await workflows->finished();
  // Until here the reader took Ctrl-C for what the session waited for; it returns before the
  // terminal is given back, so no key is left for the next session to read.
  reader_end.stop();
  {
    auto returning = reader_end.ended();
    co_await std::move(returning);
  }
  // What was typed for this REPL and never read would reach the shell once it ends: it is read here
  // and named instead. After "/new" it is the next session's.
  if (!new_session->load()) {
    for (const auto& unread : take_unread_typed_lines(STDIN_FILENO)) (void)sink->print_local(not_sent_at_end(unread));
  }

  sink->close();
  const char* farewell = new_session->load() ? "Starting new session." : "Goodbye.";
  (void)sink->print_farewell(farewell);
  raw_guard.reset();
  session_over.cancel();
  if (!ran) {
    const auto reason = runtime.session->validate_context_projection();
    if (!reason) co_return std::unexpected(runtime_error_text(ran));
    // The session was told it cannot continue: "/new" goes on as usual; any other way out says so once
    // more, with what the next start does.
    if (!new_session->load()) {
      co_return std::unexpected(
          kernel::runtime::ended_unable_to_continue_text(runtime_error_text(ran), *reason, kNextStartAdvice));
    }
    ReplSessionEnd ended;
    ended.outcome.termination = kernel::engine::TurnTermination::runtime_error;
    ended.outcome.final_status = kernel::model::FinalStatus::Incomplete;
    ended.new_session = true;
    ended.workflow_failed = workflow_failed->load();
    co_return ended;
  }
  co_return ReplSessionEnd{*ran, new_session->load(), workflow_failed->load()};
}

}  // namespace

std::string model_display_name(std::string_view model) {
  if (const auto slash = model.rfind('/'); slash != std::string_view::npos) model.remove_prefix(slash + 1);
  return std::string(kernel::text::trim(model));
}

boost::asio::awaitable<std::expected<ReplSessionEnd, std::string>> run_session(
    app::HeadlessOpts opts, std::filesystem::path home, bool resume, std::optional<app::ReopenedSession> reopened,
    std::optional<adapters::detail::Fd> held_lock, boost::asio::any_io_executor executor,
    kernel::async::BlockingHandle blocking) {
  const std::string id = opts.session_id;
  const auto folder = app::session_dir(home, id);
  if (auto made = app::create_private_session_dir(folder); !made) co_return std::unexpected(made.error().message());

  std::unique_ptr<kernel::ports::LockGuard> guard;
  if (held_lock) {
    guard = std::make_unique<adapters::FsLockGuard>(std::move(*held_lock), blocking);
  } else {
    adapters::FsLock lock(folder / "session.lock", blocking);
    auto acquired = co_await lock.acquire(kernel::ports::LockMode::Exclusive);
    if (!acquired) {
      std::string text = "session " + id + " is unavailable: " + acquired.error().to_string();
      if (acquired.error() == kernel::ports::LockError::contended()) {
        text += " (another mirvak holds this session; /new there, or mirvak in another folder, starts a fresh one)";
      }
      co_return std::unexpected(std::move(text));
    }
    guard = std::move(*acquired);
  }

  auto result = co_await run_locked(opts, home, folder, resume, std::move(reopened), executor, blocking);

  co_await guard->release();
  co_return result;
}

}  // namespace mirvak::frontends::repl
