#include "cli/interactive.hpp"

#include "app/config/headless_opts.hpp"
#include "app/config/store_modes.hpp"
#include "app/compose/kernel_builder.hpp"
#include "frontends/repl/repl_session.hpp"
#include "frontends/repl/session_discovery.hpp"
#include "kernel/engine/session/unknown_outcome_call.hpp"
#include "kernel/ports/port_errors.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/util/uuid.hpp"

#include <cstdio>

namespace mirvak::cli {

boost::asio::awaitable<std::expected<ExitCode, std::string>> run_interactive(RunEnv env) {
  auto opts = app::HeadlessOpts::try_from_config(std::nullopt);
  if (!opts) co_return std::unexpected(opts.error().message());
  const auto home = app::default_home();
  if (opts->api_key_withheld) {
    const std::string notice = "[mirvak] " + app::api_key_withheld_notice(*opts) + "\n";
    std::fputs(kernel::ports::sanitize_terminal_text(notice, /*keep_line_feeds=*/true).c_str(), stderr);
    std::fflush(stderr);
  }

  auto latest = frontends::repl::latest_session_for_workspace(home, opts->workspace);
  if (!latest) co_return std::unexpected(latest.error());
  std::string id = opts->session_id;
  bool resume = false;
  // The check reads the session as reopening makes it; the session goes on from that reading.
  std::optional<app::ReopenedSession> reopened;
  std::optional<adapters::detail::Fd> lock;
  if (*latest) {
    auto checked = frontends::repl::check_resume(app::session_dir(home, **latest), **latest, opts->workspace,
                                                 /*companion=*/opts->companion.has_value());
    for (const auto& closed : checked.closed) {
      const std::string notice = "[mirvak] " + closed + "\n";
      std::fputs(kernel::ports::sanitize_terminal_text(notice, /*keep_line_feeds=*/true).c_str(), stderr);
      std::fflush(stderr);
    }
    if (checked.closing) {
      // Left as it is: the command named closes it, and the next start resumes the session.
      co_return std::unexpected("latest session " + **latest + " cannot go on now: " + checked.closing->text +
                                "; it is left as it is, and once " + checked.closing->step +
                                " has run, the next start resumes it");
    }
    if (checked.passing) {
      // Nothing is made that would be the latest in its place: the next start tries the session again.
      // The way out is the command that gives the read back, when a mode refused it.
      co_return std::unexpected(
          "latest session " + **latest + " cannot be read now: " + *checked.passing + "; it is left as it is, and " +
          (checked.passing_step ? "once " + *checked.passing_step + " lets this user read it, " : std::string()) +
          "the next start resumes it");
    }
    if (checked.unavailable) {
      // Another process writes it (a run, another REPL, the phone's host): it is left to its writer.
      std::string notice = "[mirvak] latest session " + **latest + " is unavailable: " + *checked.unavailable;
      if (*checked.unavailable == kernel::ports::LockError::contended().to_string()) {
        notice += " (another mirvak holds it)";
      }
      notice += "; starting a new session\n";
      std::fputs(kernel::ports::sanitize_terminal_text(notice, /*keep_line_feeds=*/true).c_str(), stderr);
      std::fflush(stderr);
    } else if (checked.blocker) {
      std::string notice = "[mirvak] latest session " + **latest + " cannot continue: " + *checked.blocker +
                           "; starting a new session\n";
      if (checked.unknown_call) {
        // The text above names the call by its id; this row names what it ran.
        notice += "[mirvak] " + kernel::engine::unknown_outcome_call_text(*checked.unknown_call) +
                  "; look at what it may have left in the workspace\n";
      }
      std::fputs(kernel::ports::sanitize_terminal_text(notice, /*keep_line_feeds=*/true).c_str(), stderr);
      std::fflush(stderr);
    } else {
      if (checked.moved_from) {
        const std::string notice = "[mirvak] this workspace moved from " + *checked.moved_from + " to " +
                                   frontends::repl::canonical_workspace_text(opts->workspace) +
                                   " since latest session " + **latest + " last ran; the session goes on here\n";
        std::fputs(kernel::ports::sanitize_terminal_text(notice, /*keep_line_feeds=*/true).c_str(), stderr);
        std::fflush(stderr);
      }
      if (checked.made_again) {
        const std::string notice = "[mirvak] this workspace at " +
                                   frontends::repl::canonical_workspace_text(opts->workspace) +
                                   " is not the folder latest session " + **latest +
                                   " last ran in (it was made again there since); the session goes on here\n";
        std::fputs(kernel::ports::sanitize_terminal_text(notice, /*keep_line_feeds=*/true).c_str(), stderr);
        std::fflush(stderr);
      }
      for (const auto& aside : checked.set_aside) {
        const std::string notice = "[mirvak] " + aside + "\n";
        std::fputs(kernel::ports::sanitize_terminal_text(notice, /*keep_line_feeds=*/true).c_str(), stderr);
        std::fflush(stderr);
      }
      id = **latest;
      resume = true;
      reopened = std::move(checked.reopened);
      lock = std::move(checked.lock);
    }
  }

  for (;;) {
    auto session_opts = *opts;
    session_opts.session_id = id;
    auto ended = co_await frontends::repl::run_session(std::move(session_opts), home, resume, std::move(reopened),
                                                       std::move(lock), env.executor, env.blocking);
    reopened.reset();
    lock.reset();
    // Run with sudo in a user's home: the sessions and stores it wrote stay theirs to read.
    app::config::hand_back_home(home);
    if (!ended) co_return std::unexpected(ended.error());
    if (!ended->new_session) {
      // A REPL the user left ends well whatever an earlier turn met, each failure said on its own
      // row as it came; a workflow that did not complete is the exception the README names.
      co_return ended->workflow_failed ? ExitCode{1} : ExitCode{0};
    }
    id = kernel::util::uuid_v4();
    resume = false;
  }
}

}  // namespace mirvak::cli
