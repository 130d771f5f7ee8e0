/*
 * Turns one session folder into a running kernel runtime attached to the phone, and takes it down
 * again. Both entry points go through assemble_host, which locks the folder, composes the session
 * and returns the parts; the caller attaches the companion first and spawns the runtime task after
 * that. host_session hands the parts to an owner who decides when to stop, while
 * serve_single_session keeps them in its own frame, waits for the runtime's end or a signal and
 * stops in order. The session lock is taken before the journal is read and given back last.
 */
#include "app/companion/host/companion_host.hpp"

#include <csignal>
#include <cstdio>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/session_lock.hpp"
#include "app/compose/compose_session.hpp"
#include "app/compose/reopened_session.hpp"
#include "app/compose/session_files.hpp"
#include "app/sub_agent/sub_agent_spawner.hpp"
#include "kernel/async/race.hpp"
#include "kernel/model/tool_registry.hpp"
#include "kernel/ports/event_store.hpp"
#include "kernel/tools/mcp_tools.hpp"
#include "kernel/tools/user_input_tool.hpp"
#include "kernel/ports/terminal_text.hpp"

namespace mirvak::app::companion::host {

namespace asio = boost::asio;

namespace {

// The ranges are spelled out, so the locale has no say and bytes above 127 are refused. '.' and
// '/' are refused too, which keeps an id to one folder name.
bool host_id_char_ok(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Steps shared by the supervisor's hosting and the serve command.
struct HostAssembly {
  // Declared first and so destroyed last: when an assembly is dropped on an error, the runtime
  // goes before the lock does.
  std::unique_ptr<kernel::ports::LockGuard> lock;
  std::shared_ptr<session::CompanionApprovalCoordinator> approvals;
  std::vector<kernel::model::Envelope> stored;
  // Empty until the composition succeeds. Callers dereference it unchecked, because assemble_host
  // returns an assembly only after filling it.
  std::optional<kernel::runtime::RuntimeSession> runtime;
  std::filesystem::path workspace;
  kernel::async::CancellationToken cancel;
};

// What the two callers set differently: host_session asks for 16 intents and the hosted tools,
// serve_single_session for 8 and its own approval settings.
struct HostAssemblyOptions {
  std::size_t intent_capacity = 8;
  std::shared_ptr<kernel::ports::HumanInteractionPort> interaction;
  std::shared_ptr<kernel::ports::McpClientPort> mcp;
  // While this is false, `interaction` and `mcp` are ignored even if set.
  bool hosted_tools = false;
  session::CompanionApprovalOptions approvals;
};

// Before the tools: the approval coordinator on the session folder, the stored events, and the kernel's
// approvals going through the coordinator. The context is the composition's and `out` assemble_host's,
// which awaits the composition.
// NOLINTBEGIN(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<std::expected<void, std::string>> prepare_host(kernel::engine::EngineContext& context,
                                                               std::filesystem::path folder,
                                                               session::CompanionApprovalOptions options,
                                                               HostAssembly& out) {
  // NOLINTEND(cppcoreguidelines-avoid-reference-coroutine-parameters)
  auto approvals = session::CompanionApprovalCoordinator::create(folder, std::move(options));
  if (!approvals) co_return std::unexpected(approvals.error().message());
  out.approvals = std::move(*approvals);

  // These events become the first part of the attachment's replay. The callers pair them with a
  // live subscription taken before the runtime task is spawned.
  auto scanning = context.event_store->scan();
  auto stored = co_await std::move(scanning);
  if (!stored) co_return std::unexpected("companion event replay: " + stored.error().to_string());
  out.stored = std::move(*stored);

  // The kernel asks the same coordinator that the attachment is given later, so a decision from
  // the phone reaches the waiting tool call.
  context.approval = out.approvals;
  co_return std::expected<void, std::string>{};
}

// The order is fixed: the id is checked before it becomes a path, the folder exists before the
// lock file inside it, and the lock is held before the composition opens the conversation. A
// failure at any step returns the error and drops `out`, and the lock with it.
asio::awaitable<std::expected<HostAssembly, Error>> assemble_host(HeadlessOpts options, std::filesystem::path home,
                                                                  std::string id, HostAssemblyOptions how,
                                                                  asio::any_io_executor executor,
                                                                  kernel::async::BlockingHandle blocking) {
  HostAssembly out;
  // An id such as "../x" stops here, before any folder is created.
  if (auto valid = validate_session_id(id); !valid) co_return std::unexpected(std::move(valid.error()));
  const auto folder = companion_session_folder(home, id);
  if (auto made = create_private_session_dir(folder); !made) co_return std::unexpected(std::move(made.error()));
  adapters::FsLock lock(folder / "session.lock", blocking);
  auto acquiring = lock.acquire(kernel::ports::LockMode::Exclusive);
  auto guard = co_await std::move(acquiring);
  if (!guard) co_return fail_with(ErrorCode::Failed, "session " + id + " is unavailable: " + guard.error().to_string());
  out.lock = std::move(*guard);

  // Overrides whatever id the options carried, so the composed kernel and the folder belong to the
  // same session.
  options.session_id = id;
  ComposeOptions compose;
  compose.spawners = sub_agent::spawner_factory();
  compose.intent_capacity = how.intent_capacity;
  // The phone's sessions get the tools the configuration leaves on, as every other session does;
  // hosted ones add what the supervisor serves.
  if (how.hosted_tools) {
    // Both shared pointers are copied into the callback, so it does not depend on `how`. Without
    // an MCP client the registry gains just the user input tool.
    compose.more_tools = [interaction = how.interaction,
                          mcp = how.mcp](kernel::model::ToolRegistry& registry) -> std::expected<void, std::string> {
      kernel::tools::register_user_input_tool(registry, interaction);
      if (mcp) {
        if (auto added = kernel::tools::register_mcp_tools(registry, mcp); !added) {
          return std::unexpected(added.error().to_string());
        }
      }
      return {};
    };
  }
  // safe because `out` and `folder` outlive the composition, which is awaited here.
  compose.prepare = [&out, &folder,
                     approvals = std::move(how.approvals)](kernel::engine::EngineContext& context) mutable {
    // The approval options are moved out, so this callback is good for one call.
    return prepare_host(context, folder, std::move(approvals), out);
  };
  compose.conversation =
      [&folder](const kernel::engine::EngineContext& context) -> std::expected<kernel::engine::Session, std::string> {
    // The hook's error is plain text, so the error code from load_or_create_session ends here and
    // its message goes on.
    auto session = load_or_create_session(context, folder);
    if (!session) return std::unexpected(session.error().message());
    return std::move(*session);
  };
  auto composing = compose_session(std::move(options), home, std::move(compose), executor, blocking);
  auto composed = co_await std::move(composing);
  if (!composed) co_return std::unexpected(std::move(composed.error()));
  out.workspace = composed->workspace;
  // Kept beside the runtime so that serve_single_session can cancel the composed session when a
  // signal arrives.
  out.cancel = composed->cancel;
  out.runtime.emplace(std::move(composed->runtime));
  co_return out;
}

// The text is passed on unchanged, so the caller brings the line end.
void host_notice(const std::function<void(std::string_view)>& notice, std::string_view text) {
  if (notice) {
    notice(text);
    return;
  }
  kernel::ports::write_stderr_notice(text);
}

}  // namespace

// Length counts bytes: 64 pass, 65 fail, and so does an empty id. Each refusal carries the same
// message.
std::expected<void, Error> validate_session_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return fail_with(ErrorCode::Failed, kSessionIdMessage);
  for (const char c : id) {
    if (!host_id_char_ok(c)) return fail_with(ErrorCode::Failed, kSessionIdMessage);
  }
  return {};
}

// Joins the path and checks nothing, so the id must have passed validate_session_id.
std::filesystem::path companion_session_folder(const std::filesystem::path& home, std::string_view id) {
  return home / "sessions" / std::string(id);
}

// The caller must hold the session lock, since reopening can write to the journal. All checks come
// before the commit, so a refused session stays as it was on disk.
std::expected<kernel::engine::Session, Error> load_or_create_session(const kernel::engine::EngineContext& kernel,
                                                                     const std::filesystem::path& session_folder) {
  using kernel::engine::Session;
  const auto& id = kernel.session_id;
  std::error_code ec;
  // A missing journal sets `ec` instead of throwing and counts like one of 0 bytes: the session is
  // new.
  const auto size = std::filesystem::file_size(session_folder / "journal.jsonl", ec);
  if (ec || size == 0) {
    return Session::new_session(id, kernel.workspace, kernel::engine::TaskStore::empty(id), /*resumed=*/false);
  }
  auto reopened = read_stored_session(session_folder, id, kernel.workspace);
  if (!reopened) {
    const auto& error = reopened.error();
    // A line that does not read is named with its file.
    const std::string why = error.kind == kernel::ports::WalError::Kind::Malformed
                                ? (session_folder / "journal.jsonl").string() + ": " + error.message
                                : error.to_string();
    return fail_with(ErrorCode::Failed, "resume session " + id + ": " + why);
  }
  // Every request of a session whose journal broke its rules would fail: it is left as it is, as one
  // whose journal does not read.
  if (reopened->integrity_failure) {
    return fail_with(ErrorCode::Failed, "resume session " + id + ": " + *reopened->integrity_failure);
  }
  // Checked only on this path: a new session returns above without needing the journal, while a
  // reopened one has to be committed through it.
  if (!kernel.wal) return fail_with(ErrorCode::Failed, "resume session " + id + ": no write-ahead journal");
  if (auto committed = commit_reopened_session(*reopened, *kernel.wal, session_folder); !committed) {
    return fail_with(committed.error().code(), "resume session " + id + ": " + committed.error().message());
  }
  return std::move(reopened->session);
}

// A stored exception is rethrown because that is the way to reach its what(). One not derived from
// std::exception falls through to the plain text at the end.
std::string join_error_text(const kernel::async::JoinError& error) {
  if (error.kind == kernel::async::JoinError::Kind::aborted) return "runtime task aborted";
  try {
    // Rethrowing a null exception pointer is undefined, hence the test; without one the plain text
    // is used.
    if (error.error) std::rethrow_exception(error.error);
  } catch (const std::exception& e) {
    return std::string("runtime task failed: ") + e.what();
  } catch (...) {
  }
  return "runtime task failed";
}

// Two results are nested: the outer tells whether the task could be joined, the inner what the
// runtime returned. An aborted task fails the outer check and gives "runtime task aborted".
std::expected<kernel::engine::TurnOutcome, Error> map_runtime_result(
    const std::expected<kernel::runtime::RuntimeResult, kernel::async::JoinError>& joined) {
  if (!joined) return fail_with(ErrorCode::Failed, join_error_text(joined.error()));
  if (!*joined) return fail_with(ErrorCode::Failed, joined->error().to_string());
  return **joined;
}

// The caller owns the listener and must keep it alive while wait_for_terminate runs on it.
std::expected<std::unique_ptr<kernel::async::SignalListener>, Error> install_terminate_listener(
    const asio::any_io_executor& executor) {
  auto listener = kernel::async::SignalListener::create(executor, {SIGTERM, SIGINT});
  if (!listener) return fail_with(ErrorCode::Failed, std::move(listener.error()));
  return std::move(*listener);
}

// Raced: the race cancels and awaits it before the listener's owner goes on.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
asio::awaitable<void> wait_for_terminate(kernel::async::SignalListener& listener) { (void)co_await listener.next(); }

// The attachment goes before the runtime it is attached to, and the lock last. Nothing can be
// awaited here, so an owner who wants the task's result waits for it beforehand.
HostedCompanionSession::~HostedCompanionSession() {
  attachment.reset();
  if (task) task->abort();
  // Dropping the guard closes its file, which gives the lock back.
  lock.reset();
}

// A repeated call after the first has completed does nothing. The guard object itself stays until
// the destructor.
asio::awaitable<void> HostedCompanionSession::release_lock() {
  if (lock && !lock_released) {
    co_await lock->release();
    lock_released = true;
  }
}

asio::awaitable<std::expected<std::unique_ptr<HostedCompanionSession>, Error>> host_session(
    HeadlessOpts options, std::filesystem::path home, std::string session_id,
    std::shared_ptr<kernel::ports::HumanInteractionPort> interaction, std::shared_ptr<kernel::ports::McpClientPort> mcp,
    asio::any_io_executor executor, kernel::async::BlockingHandle blocking) {
  HostAssemblyOptions how;
  how.intent_capacity = 16;
  how.interaction = std::move(interaction);
  how.mcp = std::move(mcp);
  how.hosted_tools = true;
  auto assembling = assemble_host(std::move(options), home, session_id, std::move(how), executor, blocking);
  auto assembled = co_await std::move(assembling);
  if (!assembled) co_return std::unexpected(std::move(assembled.error()));
  auto& runtime = *assembled->runtime;
  auto hosted = std::make_unique<HostedCompanionSession>();
  hosted->session_id = session_id;
  hosted->session_folder = companion_session_folder(home, session_id);
  // Moved before attaching, so if that fails, dropping `hosted` gives the lock back.
  hosted->lock = std::move(assembled->lock);
  hosted->approvals = assembled->approvals;
  hosted->cancel = assembled->cancel;
  hosted->session = runtime.session;
  hosted->runtime.emplace(runtime.handle);
  // A subscription of its own, apart from the attachment's below. Both are taken before the task
  // is spawned, so neither misses the run's first events.
  hosted->events.emplace(runtime.handle.subscribe_events());
  auto attached = session::CompanionRuntimeAttachment::attach_hosted(
      runtime.handle, runtime.hub, hosted->session_folder, assembled->workspace, assembled->approvals,
      session::AttachReplay{std::move(assembled->stored), runtime.handle.subscribe_events()}, executor);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  hosted->attachment = std::move(*attached);
  // Spawned last: a failed attachment returns with no runtime running.
  hosted->task.emplace(kernel::async::spawn(executor, std::move(runtime.task)));
  co_return hosted;
}

asio::awaitable<std::expected<std::string, Error>> serve_single_session(
    HeadlessOpts options, std::filesystem::path home, std::string session_id, SingleServeSettings settings,
    asio::any_io_executor executor, kernel::async::BlockingHandle blocking) {
  // Installed first: a signal during assembly waits for the wait below.
  auto listener = install_terminate_listener(executor);
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  // assemble_host checks the id again; checking here refuses a bad one before the home's bridge
  // lock is taken.
  if (auto valid = validate_session_id(session_id); !valid) co_return std::unexpected(std::move(valid.error()));
  if (!options.companion) {
    co_return fail_with(ErrorCode::Failed, "companion serve requires a complete companion configuration");
  }
  // Copied because `options` is moved into assemble_host below.
  const auto companion = *options.companion;
  // One bridge loop per home: a second serve stops here, before the session is touched.
  auto runtime_lock = session::lock_companion_runtime(home);
  if (!runtime_lock) co_return std::unexpected(std::move(runtime_lock.error()));

  HostAssemblyOptions how;
  how.intent_capacity = 8;
  how.approvals = std::move(settings.approvals);
  auto assembling = assemble_host(std::move(options), home, session_id, std::move(how), executor, blocking);
  auto assembled = co_await std::move(assembling);
  if (!assembled) co_return std::unexpected(std::move(assembled.error()));
  auto& runtime = *assembled->runtime;
  const auto folder = companion_session_folder(home, session_id);

  // Nobody types at the desktop here, and a phone cannot ask for control: hand the lease to the
  // configured phone so its approvals and input count.
  auto& lease = assembled->approvals->lease();
  // Kind and client must both match: a lease held by another phone is handed over too. If the
  // configured phone already holds it, neither the lease nor the user is bothered.
  if (lease.snapshot().holder_kind != "mobile" || lease.snapshot().holder_client_id != companion.mobile_endpoint_id) {
    // Passes the version the lease has at this moment. A refusal ends the command before the
    // runtime starts.
    auto handed = lease.request_mobile(companion.mobile_endpoint_id, lease.snapshot().controller_version);
    if (!handed) co_return fail_with(handed.error().code(), "companion controller lease: " + handed.error().message());
    host_notice(settings.notice, "[mirvak] the phone " + companion.mobile_endpoint_id + " now controls session " +
                                     session_id + "; a desktop REPL takes control back with /take-control\n");
  }

  // The home's bridge lock moves into the bridge settings, so it no longer belongs to this frame.
  auto bridge = session::single_session_settings(home, companion, settings.notice, std::move(*runtime_lock));
  // Someone runs serve to watch it work: the link's state changes are said as they happen.
  bridge.status = [notice = settings.notice](std::string_view text) { host_notice(notice, text); };
  auto handle = runtime.handle;
  auto attached = session::CompanionRuntimeAttachment::attach_configured_passthrough(
      session::AttachInputs{runtime.handle, runtime.hub, folder, assembled->workspace, assembled->approvals, nullptr,
                            session::AttachReplay{std::move(assembled->stored), runtime.handle.subscribe_events()}},
      std::move(bridge), executor);
  if (!attached) co_return std::unexpected(std::move(attached.error()));
  auto attachment = std::move(*attached);

  auto task = kernel::async::spawn(executor, std::move(runtime.task));
  {
    // finished() only signals the end and leaves the result in place, so it can be awaited again
    // below and wait() still yields the outcome.
    auto finished = task.finished();
    auto signalled = wait_for_terminate(**listener);
    (void)co_await kernel::async::race_of(std::move(finished), std::move(signalled));
  }
  std::optional<std::string> stop_error;
  // Skipped when the runtime ended by itself. Otherwise it is cancelled and sent Finish; the
  // send's result is ignored because the time limit also covers a runtime that never takes the
  // intent.
  if (!task.is_finished()) {
    assembled->cancel.cancel();
    (void)handle.send(kernel::runtime::intent::Finish{});
    attachment.reset();
    // A runtime that ends after 3 seconds wins the race and its own result counts; one still
    // running after 10 is aborted. The error text below spells out the 10, so it has to change
    // together with kStopWait.
    asio::steady_timer limit(executor, kStopWait);
    auto finished = task.finished();
    auto expired = limit.async_wait(asio::use_awaitable);
    (void)co_await kernel::async::race_of(std::move(finished), std::move(expired));
    // Asks the task and not the race, so a runtime that ends just as the timer fires is not
    // aborted.
    if (!task.is_finished()) {
      task.abort();
      stop_error = "companion runtime did not stop within 10 seconds";
    }
  }
  // Needed when the runtime ended by itself; after a requested stop it is already empty.
  attachment.reset();
  // Joined before the lock is released, so the runtime has ended by the time another process can
  // take the session.
  auto joined = co_await task.wait();
  co_await assembled->lock->release();
  // Comes before the joined result, which after an abort would say only "runtime task aborted" and
  // hide the timeout.
  if (stop_error) co_return fail_with(ErrorCode::Failed, std::move(*stop_error));
  if (auto mapped = map_runtime_result(joined); !mapped) co_return std::unexpected(std::move(mapped.error()));
  co_return "companion session " + session_id + " stopped";
}

}  // namespace mirvak::app::companion::host
