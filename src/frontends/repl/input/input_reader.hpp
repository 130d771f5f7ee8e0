// The REPL's input side: raw mode with the line editor in the chrome, or the plain line reader
// when output is not a terminal, the terminal is too small or raw mode cannot be entered.
#pragma once

#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frontends/repl/input/raw_input.hpp"
#include "frontends/repl/terminal/raw_mode_guard.hpp"
#include "frontends/repl/repl_status_event.hpp"
#include "frontends/repl/repl_terminal_sink.hpp"
#include "frontends/repl/terminal/shared_terminal.hpp"
#include "kernel/async/blocking_pool.hpp"

namespace mirvak::frontends::repl {

/// The smallest terminal that gets raw mode and the chrome.
inline constexpr std::uint16_t kMinRawRows = 10;
inline constexpr std::uint16_t kMinRawColumns = 20;

/// Whether `term`, TERM's value (null when unset), names a "dumb" terminal: one that cannot address the
/// cursor or keep a scroll region.
[[nodiscard]] bool dumb_terminal(const char* term);

/// Whether output is a terminal that is not dumb and whose size can be read and is at least 20 × 10.
[[nodiscard]] bool wants_raw_chrome(bool is_tty, bool dumb, std::optional<TerminalSize> size);

/// What the input side is built from; each reader takes what it uses and drops the rest.
struct InputReaderParts {
  std::shared_ptr<SharedTerminal> terminal;
  std::shared_ptr<ReplTerminalSink> sink;
  PromptSender prompt;
  StatusReceiver status;
  std::string first_info_bar;
  /// What Ctrl-C does: stops the session's running turn and workflow run, also while the session
  /// closes.
  std::function<void()> interrupt;
  /// The raw reader's side of `RawReaderEnd`; the line reader drops it.
  std::optional<RawReaderLink> link;
  /// What the readers say on the sink's rows; `reader_notices(sink)` when its `say` is empty.
  ReaderNotices notices;
};

/// The readers' notices on the sink's rows: the help, and while the session closes what it waits
/// for as the sink knows it (a workflow run, else a running turn). Empty without a sink.
[[nodiscard]] ReaderNotices reader_notices(const std::shared_ptr<ReplTerminalSink>& sink);

/// Starts the readers. Both run on the blocking-work pool and are not waited for.
class RawInputSpawner {
 public:
  virtual ~RawInputSpawner() = default;
  /// The raw loop: chrome drawn, then `run_raw_input_reader`.
  virtual void spawn_raw(InputReaderParts parts) = 0;
  /// The line reader.
  virtual void spawn_canonical(InputReaderParts parts) = 0;
};

/// Reads standard input (or `input_fd`) on the blocking-work pool.
class RuntimeRawInputSpawner final : public RawInputSpawner {
 public:
  explicit RuntimeRawInputSpawner(kernel::async::BlockingHandle pool, int input_fd = STDIN_FILENO)
      : pool_(std::move(pool)), input_fd_(input_fd) {}
  void spawn_raw(InputReaderParts parts) override;
  void spawn_canonical(InputReaderParts parts) override;

 private:
  kernel::async::BlockingHandle pool_;
  int input_fd_;
};

/// Chooses and starts the reader: a pipe or a dumb terminal gets the line reader silently; a
/// terminal below 20 × 10 (24 × 80 when its size cannot be read) gets "(terminal too small, raw
/// mode disabled)" and the line reader; otherwise raw mode is entered and the raw loop started, its
/// guard returned. When raw mode fails, the placeholder is written as a line and the line reader
/// starts.
[[nodiscard]] std::optional<RawModeGuard> start_input_reader(bool is_tty, bool dumb, std::optional<TerminalSize> size,
                                                             InputReaderParts parts, RawInputSpawner& spawner,
                                                             TerminalFds fds = {});

/// Draws the chrome (the first info-bar text, the placeholder) and starts `run_raw_input_reader`
/// on `pool`.
void start_raw_input_loop(const kernel::async::BlockingHandle& pool, int input_fd, InputReaderParts parts);

/// Reads lines from `input_fd` until end of input, a read error, "/exit" or "/new"; "/help" is
/// said through `notices` (without it written with `SharedTerminal::write_lines`); every other
/// non-empty line is sent, waiting for room (a closed channel ends the reader). "/exit" and "/new"
/// are acknowledged through `notices` while the session runs something. What it had read past a "/new" is kept, in order, for the
/// next reader of `input_fd`, which starts with it.
/// With `wake_fd` (readable once the session asked it to end) it returns then too, leaving what is
/// unread where it is.
void run_canonical_reader(int input_fd, PromptSender prompt, SharedTerminal& terminal,
                          const ReaderNotices& notices = {}, int wake_fd = -1);

/// Starts `run_canonical_reader` on `pool`; the link, when given, wakes it and is dropped once it
/// returns.
void spawn_canonical_reader(const kernel::async::BlockingHandle& pool, int input_fd, PromptSender prompt,
                            std::shared_ptr<SharedTerminal> terminal, ReaderNotices notices = {},
                            std::optional<RawReaderLink> link = std::nullopt);

/// What was typed at the terminal `input_fd` and not read, once the REPL reads no more: its lines,
/// the one still being typed included, without key sequences and control characters, blank ones left
/// out. Taken, so that the shell the terminal goes back to does not run them. None when `input_fd` is
/// not a terminal: piped input left unread is its writer's.
[[nodiscard]] std::vector<std::string> take_unread_typed_lines(int input_fd);

}  // namespace mirvak::frontends::repl
