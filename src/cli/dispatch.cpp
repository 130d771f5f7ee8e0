// Dispatcher for the parsed command.
#include "cli/dispatch.hpp"

#include "cli/companion_command.hpp"
#include "cli/companion_serve.hpp"
#include "cli/headless.hpp"
#include "cli/interactive.hpp"
#include "cli/trajectory_command.hpp"
#include "cli/workflow_command.hpp"
#include "kernel/engine/turn/loop_support.hpp"

#include <cstdio>

namespace mirvak::cli {
// Checks from the most to the least severe: a failed run, then a model error, then the exit code.
// A run that finished but counted two model errors on the way still exits with 1.
std::expected<ExitCode, std::string> finish_run_command(
    const std::expected<kernel::engine::TurnOutcome, std::string>& outcome) {
  if (!outcome) return std::unexpected(outcome.error());
  // The events name a failed model call only by its class; the user learns what went wrong here.
  if (outcome->model_error) return std::unexpected("model: " + *outcome->model_error);
  const bool incomplete = outcome->final_status == kernel::model::FinalStatus::Incomplete;
  return (incomplete || outcome->stats.llm_errors != 0) ? ExitCode{1} : ExitCode{0};
}

// Both parameters are taken by value, so they live in the coroutine's frame across the
// suspensions.
boost::asio::awaitable<std::expected<ExitCode, std::string>> run(Cli cli, RunEnv env) {
  if (!cli.command) {
    auto outcome = co_await run_interactive(env);
    co_return outcome;
  }
  if (auto* r = std::get_if<Run>(&*cli.command)) {
    auto outcome = co_await run_headless(std::move(r->prompt), env);
    co_return outcome;
  }
  if (auto* w = std::get_if<WorkflowSub>(&*cli.command)) {
    auto outcome = co_await run_workflow(std::move(*w), env);
    co_return outcome;
  }
  if (auto* t = std::get_if<TrajectorySub>(&*cli.command)) co_return run_trajectory(*t);
  // The remaining alternative: std::get throws for anything else, so a new command needs its own
  // branch above this line.
  auto& companion = std::get<CompanionSub>(*cli.command);
  std::expected<std::string, std::string> text;
  // Has to be tested before the general case, because run_companion handles the other subcommands
  // only.
  if (auto* serve = std::get_if<companion::Serve>(&companion)) {
    if (serve->session_id) {
      auto serving = run_companion_serve_session(std::move(*serve->session_id), env);
      text = co_await std::move(serving);
    } else {
      auto serving = run_companion_serve_host(env);
      text = co_await std::move(serving);
    }
  } else {
    auto running = run_companion(std::move(companion), env);
    text = co_await std::move(running);
  }
  if (!text) co_return std::unexpected(std::move(text.error()));
  // Written by length, so the text need not be free of NUL bytes. The line end is added here,
  // since texts such as the drawn QR code come without one. On an error nothing is printed here;
  // the message goes to the caller.
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  co_return ExitCode{0};
}

}  // namespace mirvak::cli
