// One interactive session: opened or resumed in its private folder under the session lock, the
// runtime driven here while the input side and the REPL task feed it, closed with a farewell.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/detail/posix_file.hpp"
#include "app/config/headless_opts.hpp"
#include "app/compose/reopened_session.hpp"
#include "kernel/async/blocking_pool.hpp"
#include "kernel/engine/turn/loop_support.hpp"

namespace mirvak::frontends::repl {

/// How a session ended: its cumulative outcome, and whether "/new" asked for a fresh one.
struct ReplSessionEnd {
  kernel::engine::TurnOutcome outcome;
  bool new_session = false;
  /// A workflow request of the session failed or did not complete.
  bool workflow_failed = false;
};

/// The model name as the startup line shows it: the text after the last "/", trimmed.
[[nodiscard]] std::string model_display_name(std::string_view model);

/// Runs one session with `opts.session_id` in `home`/"sessions". With `resume` the stored journal
/// is replayed first and "[mirvak] resumed latest session, {} messages loaded" written to standard
/// error; `reopened`, the session as the resume check read it, is taken instead when the journal and
/// the task list are unchanged once the lock is held. `held_lock` is the session's lock when the
/// caller already holds it (the resume check took it); otherwise it is taken here. Every failure
/// before the input side starts is returned as its text.
[[nodiscard]] boost::asio::awaitable<std::expected<ReplSessionEnd, std::string>> run_session(
    app::HeadlessOpts opts, std::filesystem::path home, bool resume, std::optional<app::ReopenedSession> reopened,
    std::optional<adapters::detail::Fd> held_lock, boost::asio::any_io_executor executor,
    kernel::async::BlockingHandle blocking);

}  // namespace mirvak::frontends::repl
