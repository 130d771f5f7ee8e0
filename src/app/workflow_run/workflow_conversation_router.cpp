// Routing prompts past the workflow path.
#include "app/workflow_run/workflow_conversation_router.hpp"
#include "app/workflow_run/workflow_near_miss.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kernel/engine/workflow/workflow_entry.hpp"

namespace mirvak::app::workflow_run {

namespace {

constexpr std::string_view kClosing = "the session is closing";

boost::asio::awaitable<std::expected<WorkflowRequestHandling, Error>> run_under_lock(
    kernel::async::Semaphore lock, kernel::async::BlockingHandle blocking, WorkflowRequestEnv env, std::string line) {
  auto acquiring = lock.acquire();
  auto permit = co_await std::move(acquiring);
  auto job = [env = std::move(env), line = std::move(line)] { return run_workflow_request(env, line); };
  auto running = kernel::async::run_blocking(blocking, std::move(job));
  co_return co_await std::move(running);
}

}  // namespace

WorkflowConversationRouter::WorkflowConversationRouter(WorkflowRequestEnv env, boost::asio::any_io_executor executor,
                                                       kernel::async::BlockingHandle blocking,
                                                       std::function<void(std::string_view)> notice)
    : env_(std::move(env)),
      executor_(std::move(executor)),
      blocking_(std::move(blocking)),
      notice_(std::move(notice)) {}

WorkflowConversationRouter::LineClass WorkflowConversationRouter::classify(std::string_view line) {
  auto entry = kernel::engine::parse_entry(line);
  if (!entry) return {LineKind::refused, std::move(entry.error())};
  if (entry->kind == kernel::engine::WorkflowEntry::Kind::Workflow) return {LineKind::request, {}};
  if (auto miss = workflow_request_near_miss(line)) return {LineKind::refused, std::move(*miss)};
  return {};
}

boost::asio::awaitable<std::expected<WorkflowRequestHandling, Error>> WorkflowConversationRouter::run_line(
    std::string line) {
  // Only a workflow request waits for the lock: a plain line must reach the session while a workflow
  // started from the phone is still running.
  auto entry = kernel::engine::parse_entry(line);
  if (!entry) co_return fail_with(ErrorCode::Failed, entry.error());
  if (entry->kind != kernel::engine::WorkflowEntry::Kind::Workflow) {
    // A line that opens as a request does would otherwise run as a turn with every tool.
    if (auto miss = workflow_request_near_miss(line)) co_return fail_with(ErrorCode::Failed, *miss);
    co_return WorkflowRequestHandling::NotWorkflow;
  }
  auto running = run_under_lock(lock_, blocking_, env_, std::move(line));
  co_return co_await std::move(running);
}

boost::asio::awaitable<void> WorkflowConversationRouter::finished() {
  // A run holds the lock until it has written its last record.
  auto acquiring = lock_.acquire();
  auto permit = co_await std::move(acquiring);
}

boost::asio::awaitable<companion::session::RouteResult> WorkflowConversationRouter::route(
    std::string prompt, std::optional<std::string> message_txn, companion::session::RouteDropped dropped) {
  // A refused line is told on the desk as the desk's own is, and to the phone by its caller; it never
  // runs as a turn.
  const auto refuse = [this](std::string why) -> companion::session::RouteResult {
    if (notice_) notice_(terminal_safe("workflow input rejected: " + why) + "\n");
    return std::unexpected(std::move(why));
  };
  auto entry = kernel::engine::parse_entry(prompt);
  if (!entry) co_return refuse(entry.error());
  if (entry->kind != kernel::engine::WorkflowEntry::Kind::Workflow) {
    if (auto miss = workflow_request_near_miss(prompt)) co_return refuse(std::move(*miss));
    co_return companion::session::RouteResult{std::move(prompt)};
  }
  // Refused, not taken: the phone hears that nothing ran.
  if (phone_runs_->closed.load()) co_return refuse(std::string(kClosing));
  auto task = [](kernel::async::Semaphore lock, kernel::async::BlockingHandle blocking, WorkflowRequestEnv env,
                 std::string line, std::optional<std::string> line_txn, std::function<void(std::string_view)> notice,
                 std::shared_ptr<PhoneRuns> runs, companion::session::RouteDropped dropped) -> boost::asio::awaitable<void> {
    struct Ended {
      std::shared_ptr<PhoneRuns> runs;
      ~Ended() { runs->started.fetch_sub(1); }
    } ended{runs};
    auto acquiring = lock.acquire();
    auto permit = co_await std::move(acquiring);
    // Closed while it waited for the run before it: the session is going, nothing starts, and the
    // sender hears so as it would had the session been closing when it sent it.
    if (runs->closed.load()) {
      if (notice) notice("workflow input rejected: " + std::string(kClosing) + "\n");
      if (dropped) dropped(std::string(kClosing));
      co_return;
    }
    const kernel::async::CancellationToken cancel = env.cancel;
    auto job = [env = std::move(env), line = std::move(line), line_txn = std::move(line_txn)] {
      return run_workflow_request(env, line, line_txn);
    };
    auto running = kernel::async::run_blocking(blocking, std::move(job));
    auto ran = co_await std::move(running);
    if (cancel.is_cancelled()) runs->stopped.store(true);
    if (!ran && notice) notice(terminal_safe("workflow input rejected: " + ran.error().message()) + "\n");
  };
  WorkflowRequestEnv env = env_;
  if (turn_running_ && env.history) {
    env.history = std::make_shared<const WorkflowHistory>(env.history->between_turns(turn_running_));
  }
  phone_runs_->started.fetch_add(1);
  auto started = task(lock_, blocking_, std::move(env), std::move(prompt), std::move(message_txn), notice_, phone_runs_,
                      std::move(dropped));
  boost::asio::co_spawn(executor_, std::move(started), boost::asio::detached);
  co_return companion::session::RouteResult{std::nullopt};
}

boost::asio::awaitable<void> WorkflowConversationRouter::close_and_wait() {
  phone_runs_->closed.store(true);
  if (phone_runs_->started.load() == 0) co_return;
  phone_runs_->outlived.store(true);
  if (notice_ && !phone_runs_->waiting_told.exchange(true)) {
    notice_("[mirvak] waiting for the workflow run sent from the phone to end; Ctrl-C stops it now\n");
  }
  // A run holds the lock to its end; the runs still waiting for it find the router closed.
  auto acquiring = lock_.acquire();
  auto permit = co_await std::move(acquiring);
}

}  // namespace mirvak::app::workflow_run
