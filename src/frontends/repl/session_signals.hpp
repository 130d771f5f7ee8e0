// What the REPL does on the signals that end a program: an interrupt, a termination request (a
// service manager, `kill`, tmux kill-session) and the hang-up of a closed terminal stop the session
// as Ctrl-C does, so its records are closed and the terminal given back; a second termination request
// or hang-up ends the process at once. And a window that changes size gets its chrome drawn again.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "frontends/repl/terminal/shared_terminal.hpp"
#include "kernel/async/cancellation_token.hpp"

namespace mirvak::kernel::async {
class SignalListener;
}  // namespace mirvak::kernel::async

namespace mirvak::frontends::repl {

/// Thread safety: created and watched on the session's executor.
class SessionSignals {
 public:
  /// Installs SIGINT, SIGTERM and SIGHUP on `executor`, so that from now on they are delivered here
  /// instead of ending the process; none when they cannot be installed.
  [[nodiscard]] static std::shared_ptr<SessionSignals> create(const boost::asio::any_io_executor& executor);

  /// Answers the signals until `over` is cancelled (signals that arrived earlier are answered first):
  /// the first one calls `stop`, which cancels the running turn and workflow run so the session
  /// closes; after it another interrupt changes nothing, while a termination request or a hang-up
  /// gives the terminal back at once (the chrome rows cleared as `terminal`'s last write, when it is
  /// given, then `restore_terminal_now`), ends every process the program owns and ends the program
  /// by that signal.
  void watch(std::function<void()> stop, kernel::async::CancellationToken over,
             std::shared_ptr<SharedTerminal> terminal = nullptr);

  ~SessionSignals();

 private:
  SessionSignals(boost::asio::any_io_executor executor, std::unique_ptr<kernel::async::SignalListener> listener);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<kernel::async::SignalListener> listener_;
};

/// Redraws the chrome on `terminal` each time the window changes size (SIGWINCH), until `over` is
/// cancelled. The draw clears what is left of the chrome at its old place first.
void watch_window_size(const boost::asio::any_io_executor& executor, std::shared_ptr<SharedTerminal> terminal,
                       kernel::async::CancellationToken over);

}  // namespace mirvak::frontends::repl
