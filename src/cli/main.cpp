// Program entry: builds the runtime, parses the command line, dispatches, prints a failed command's error.
#include "adapters/owned_processes.hpp"
#include "cli/allocator.hpp"
#include "cli/cli.hpp"
#include "cli/dispatch.hpp"
#include "cli/warning_notices.hpp"
#include "kernel/async/scheduler.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/tools/acceptance/evidence_capture.hpp"
#include "kernel/tools/acceptance/sealed_room.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

boost::asio::awaitable<int> async_main(mirvak::cli::Cli cli, mirvak::cli::RunEnv env) {
  auto outcome = co_await mirvak::cli::run(std::move(cli), env);
  if (!outcome) {
    // An error quotes what it failed on: configuration keys, names, a model's reply; none of it may
    // drive the terminal.
    const std::string shown = mirvak::kernel::ports::sanitize_terminal_text(outcome.error(), /*keep_line_feeds=*/true);
    std::fprintf(stderr, "error: %s\n", shown.c_str());
    std::fflush(stderr);
    co_return 1;
  }
  co_return mirvak::cli::to_process_status(*outcome);
}

}  // namespace

int main(int argc, char** argv) {
  mirvak::cli::tune_allocator();
  // A file-size limit fails the write (EFBIG), which every store reports as it does a full disk,
  // instead of killing the process between two writes. Children start with the default again.
  std::signal(SIGXFSZ, SIG_IGN);
  // Rows must reach a pipe as soon as they are written.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  mirvak::cli::show_warning_notices();

  auto parsed = mirvak::cli::parse_command_line(argc, argv);
  if (auto* exit = std::get_if<mirvak::cli::ParseExit>(&parsed)) {
    std::fputs(exit->out_text.c_str(), stdout);
    std::fputs(mirvak::kernel::ports::sanitize_terminal_text(exit->err_text, /*keep_line_feeds=*/true).c_str(), stderr);
    return exit->status;
  }

  // Before any thread starts and any child is spawned: no child may inherit the capture key.
  mirvak::kernel::tools::acceptance::adopt_capture_key_from_environment();

  // Whatever a tool's command leaves behind, by setsid or a double fork included, is reparented to
  // this process, where clean-up finds it; each that ends is reaped then, not when a command ends.
  if (mirvak::adapters::become_child_subreaper()) mirvak::adapters::start_orphan_reaper();

  std::unique_ptr<mirvak::kernel::async::Scheduler> scheduler;
  try {
    scheduler = std::make_unique<mirvak::kernel::async::Scheduler>();
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    std::abort();
  }
  mirvak::cli::RunEnv env{scheduler->executor(), scheduler->blocking()};
  int status = scheduler->block_on(async_main(std::get<mirvak::cli::Cli>(std::move(parsed)), env));
  std::fflush(stdout);
  mirvak::adapters::kill_owned_processes();
  mirvak::kernel::tools::acceptance::remove_session_scratches();
  // Tasks still pending (a feed that never closes) are dropped with the process.
  scheduler->shutdown();
  return status;
}
