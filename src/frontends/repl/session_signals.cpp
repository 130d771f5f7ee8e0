#include "frontends/repl/session_signals.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "adapters/owned_processes.hpp"
#include "frontends/repl/terminal/raw_mode_guard.hpp"
#include "frontends/repl/terminal/repl_renderer.hpp"
#include "kernel/async/race.hpp"
#include "kernel/async/signals.hpp"

namespace mirvak::frontends::repl {
namespace {

// The listener outlives the wait: the watching task holds it, as it holds `number`, and the race the wait is in
// cancels and awaits it before that task goes on.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters)
boost::asio::awaitable<void> next_session_signal(kernel::async::SignalListener& listener, int& number) {
  number = co_await listener.next();
}

// How long the end waits for a draw under way before it clears the chrome.
constexpr std::chrono::milliseconds kDrawWait{500};

// A second termination request or hang-up while the session closes: the user wants out now. The
// terminal is given back first: the chrome cleared as its last write, so nothing the closing still
// draws (the rows of the command this end kills) puts it back; then every process the program owns
// is ended, and the process dies of the signal itself, so its parent sees why.
[[noreturn]] void end_session_at_once(int number, SharedTerminal* terminal) {
  if (terminal != nullptr) terminal->end_now(kDrawWait);
  (void)restore_terminal_now();
  adapters::end_with_signal(number);
}

boost::asio::awaitable<void> answer_signals(std::shared_ptr<kernel::async::SignalListener> listener,
                                            std::function<void()> stop, kernel::async::CancellationToken over,
                                            std::shared_ptr<SharedTerminal> terminal) {
  bool stopped = false;
  for (;;) {
    int number = 0;
    auto signalled = next_session_signal(*listener, number);
    auto winner = co_await kernel::async::race_of(std::move(signalled), over.cancelled());
    if (winner.index != 0 || winner.error) co_return;
    if (!stopped) {
      stopped = true;
      if (stop) stop();
      continue;
    }
    if (number != SIGINT) end_session_at_once(number, terminal.get());
  }
}

boost::asio::awaitable<void> redraw_on_resize(std::unique_ptr<kernel::async::SignalListener> listener,
                                              std::shared_ptr<SharedTerminal> terminal,
                                              kernel::async::CancellationToken over) {
  for (;;) {
    int number = 0;
    auto signalled = next_session_signal(*listener, number);
    auto winner = co_await kernel::async::race_of(std::move(signalled), over.cancelled());
    if (winner.index != 0 || winner.error) co_return;
    // Only while the chrome is on: once the farewell has cleared it, nothing is drawn again. A failed
    // draw is left for the next one.
    terminal->with_lock([](SharedTerminal::Locked& locked) {
      if (locked.chrome_active()) (void)locked.write(current_chrome_text(locked));
    });
  }
}

}  // namespace

SessionSignals::SessionSignals(boost::asio::any_io_executor executor,
                               std::unique_ptr<kernel::async::SignalListener> listener)
    : executor_(std::move(executor)), listener_(std::move(listener)) {}

SessionSignals::~SessionSignals() = default;

std::shared_ptr<SessionSignals> SessionSignals::create(const boost::asio::any_io_executor& executor) {
  auto listener = kernel::async::SignalListener::create(executor, {SIGINT, SIGTERM, SIGHUP});
  if (!listener) return nullptr;
  return std::shared_ptr<SessionSignals>(new SessionSignals(executor, std::move(*listener)));
}

void SessionSignals::watch(std::function<void()> stop, kernel::async::CancellationToken over,
                           std::shared_ptr<SharedTerminal> terminal) {
  boost::asio::co_spawn(executor_, answer_signals(listener_, std::move(stop), std::move(over), std::move(terminal)),
                        boost::asio::detached);
}

void watch_window_size(const boost::asio::any_io_executor& executor, std::shared_ptr<SharedTerminal> terminal,
                       kernel::async::CancellationToken over) {
  auto listener = kernel::async::SignalListener::create(executor, {SIGWINCH});
  if (!listener) return;
  boost::asio::co_spawn(executor, redraw_on_resize(std::move(*listener), std::move(terminal), std::move(over)),
                        boost::asio::detached);
}

}  // namespace mirvak::frontends::repl
