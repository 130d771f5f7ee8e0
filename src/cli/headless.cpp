// The headless run: configure, compose, prompt, finish, wait (an interrupt, a termination request or a
// hang-up cancels and the wait goes on; a second termination request or hang-up ends the process at once).
#include "cli/headless.hpp"

#include "adapters/openai_compat/http_client.hpp"
#include "adapters/owned_processes.hpp"
#include "adapters/session_lock.hpp"
#include "app/compose/compose_session.hpp"
#include "app/compose/kernel_builder.hpp"
#include "app/compose/session_files.hpp"
#include "app/config/headless_opts.hpp"
#include "app/config/store_modes.hpp"
#include "app/sub_agent/sub_agent_spawner.hpp"
#include "kernel/async/background_job.hpp"
#include "kernel/async/join_handle.hpp"
#include "kernel/async/race.hpp"
#include "kernel/async/signals.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/engine/session/session.hpp"
#include "kernel/engine/session/unknown_outcome_call.hpp"
#include "kernel/runtime/runtime_session.hpp"

#include <boost/asio/strand.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>

namespace mirvak::cli {
namespace {

using kernel::runtime::RuntimeResult;

void notice(const std::string& text) {
  std::fputs(("[mirvak] " + kernel::ports::sanitize_terminal_text(text, /*keep_line_feeds=*/true) + "\n").c_str(),
             stderr);
  std::fflush(stderr);
}

std::string join_error_text(const kernel::async::JoinError& e) {
  if (e.kind == kernel::async::JoinError::Kind::aborted) return "runtime task aborted";
  try {
    if (e.error) std::rethrow_exception(e.error);
  } catch (const std::exception& ex) {
    return std::string("runtime task failed: ") + ex.what();
  } catch (...) {
  }
  return "runtime task failed";
}

std::expected<kernel::engine::TurnOutcome, std::string> outcome_of(
    const std::expected<RuntimeResult, kernel::async::JoinError>& joined) {
  if (!joined) return std::unexpected(join_error_text(joined.error()));
  if (!*joined) return std::unexpected(joined->error().to_string());
  return **joined;
}

constexpr std::string_view kNextRunAdvice = "the next mirvak run starts a new session";

// Ctrl-C, a termination request (service managers, `kill`) and the hang-up of a closed terminal.
constexpr std::initializer_list<int> kEndingSignals = {SIGINT, SIGTERM, SIGHUP};

// The listener outlives every wait: it lives in the headless run's frame, as `number` does, and the race the
// wait is in cancels and awaits it before that frame goes on.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<void> next_signal(kernel::async::SignalListener& listener, int& number) {
  number = co_await listener.next();
}

// Every way out of a headless run passes here, the immediate one after a second signal included. On the
// ordinary way out the runtime has already ended its session's commands; this ends whatever is left of the
// process groups the runner owns and of the orphans adopted as subreaper.
void release_owned_processes() { adapters::kill_owned_processes(); }

struct ReleaseOnExit {
  ~ReleaseOnExit() { release_owned_processes(); }
};

// Run with sudo in a user's home, whichever way the run ends: the session it made stays theirs to read,
// and their next start resumes it instead of stopping at a folder they cannot open.
struct HandBackOnExit {
  std::filesystem::path home;
  ~HandBackOnExit() { app::config::hand_back_home(home); }
};

}  // namespace

boost::asio::awaitable<std::expected<ExitCode, std::string>> run_headless(std::string prompt, RunEnv env) {
  // Installed before anything is composed, so a signal that arrives early waits here instead of ending
  // the process with the session's records left open.
  auto listener = kernel::async::SignalListener::create(env.executor, kEndingSignals);
  if (!listener) co_return std::unexpected(listener.error());
  ReleaseOnExit release_on_exit;
  // The model client's set-up runs beside the configuration and the session folder's syncs.
  const kernel::async::BackgroundJob transport(env.blocking, adapters::openai_compat::set_up_http_transport);

  auto opts = app::HeadlessOpts::try_from_config(std::nullopt);
  if (!opts) co_return std::unexpected(opts.error().message());

  const auto home = app::default_home();
  const HandBackOnExit hand_back{home};
  const auto folder = app::session_dir(home, opts->session_id);
  notice("session_id=" + opts->session_id + "  log_dir=" + folder.string());
  if (opts->api_key_withheld) {
    notice(app::api_key_withheld_notice(*opts));
  }

  // The session's lock is held before its first record is written and until its last: a REPL or the
  // phone's host started meanwhile in this workspace leaves the session to this run.
  if (auto made = app::create_private_session_dir(folder); !made) co_return std::unexpected(made.error().message());
  adapters::FsLock lock(folder / "session.lock", env.blocking);
  auto acquiring = lock.acquire(kernel::ports::LockMode::Exclusive);
  auto guard = co_await std::move(acquiring);
  if (!guard) {
    co_return std::unexpected("session " + opts->session_id + " is unavailable: " + guard.error().to_string());
  }

  // Named when the model server does not answer, as the REPL does.
  const std::string no_server = app::no_model_server_text(*opts);
  app::ComposeOptions how;
  how.spawners = app::sub_agent::spawner_factory();
  how.warm_up = true;
  auto composing = app::compose_session(std::move(*opts), home, std::move(how), env.executor, env.blocking);
  auto composed = co_await std::move(composing);
  if (!composed) co_return finish_run_command(std::unexpected(composed.error().message()));
  auto token = composed->cancel;
  auto& runtime = composed->runtime;

  auto strand = boost::asio::make_strand(env.executor);
  auto join = kernel::async::spawn(strand, std::move(runtime.task));

  for (auto intent : {kernel::runtime::RuntimeIntent{kernel::runtime::intent::Prompt{prompt}},
                      kernel::runtime::RuntimeIntent{kernel::runtime::intent::Finish{}}}) {
    if (auto sent = runtime.handle.send(std::move(intent)); !sent) {
      // The runtime ended before it took the prompt (a store it could not write, say): its own error
      // says why, where the closed channel would not.
      auto joined = co_await join.wait();
      auto ended = outcome_of(joined);
      if (ended) ended = std::unexpected(std::string(kernel::runtime::to_string(sent.error())));
      co_await (*guard)->release();
      co_return finish_run_command(ended);
    }
  }

  // Once installed the listener stays: a second interrupt does not end the process, but a second
  // termination request or hang-up does.
  bool cancelled = false;
  while (!join.is_finished()) {
    int number = 0;
    auto finished = join.finished();
    auto signalled = next_signal(**listener, number);
    auto winner = co_await kernel::async::race_of(std::move(finished), std::move(signalled));
    if (winner.index != 1 || join.is_finished()) continue;
    // A second termination request or hang-up while the runtime closes its records: the user wants out now.
    if (cancelled && number != SIGINT) adapters::end_with_signal(number);
    token.cancel();
    cancelled = true;
  }
  auto joined = co_await join.wait();
  auto outcome = outcome_of(joined);
  if (!outcome) {
    // A session that can no longer ask the model says why and what to do, as the REPL does.
    if (const auto reason = runtime.session->validate_context_projection()) {
      outcome =
          std::unexpected(kernel::runtime::ended_unable_to_continue_text(outcome.error(), *reason, kNextRunAdvice));
      // The closing error names the call by its id; this row names what it ran.
      if (auto call = kernel::engine::unknown_outcome_call(*runtime.session)) {
        notice(kernel::engine::unknown_outcome_call_text(*call) + "; look at what it may have left in the workspace");
      }
    }
  }
  co_await (*guard)->release();
  auto finished = finish_run_command(outcome);
  if (!finished && outcome && outcome->model_error && app::model_server_unreached(*outcome->model_error)) {
    finished = std::unexpected(finished.error() + "\n" + no_server);
  }
  if (!finished && outcome && outcome->durable_content_unreadable) {
    // The way out on a row of its own, after what the model call said.
    finished = std::unexpected(finished.error() + "\n" + std::string(kNextRunAdvice));
  }
  co_return finished;
}

}  // namespace mirvak::cli
