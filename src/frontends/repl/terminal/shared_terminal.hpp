// Standard output behind one lock, with the two chrome rows both writers draw (the terminal sink
// and the raw input side), so a transcript line and its chrome redraw are never split.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/ports/output_sink.hpp"

namespace mirvak::frontends::repl {

using kernel::ports::SinkResult;

struct TerminalSize {
  std::uint16_t rows = 0;
  std::uint16_t columns = 0;
  friend bool operator==(const TerminalSize&, const TerminalSize&) = default;
};

/// The window size of the terminal on `fd`, or none when it cannot be read or is 0 in either
/// direction (a pseudo-terminal nobody sized).
[[nodiscard]] std::optional<TerminalSize> query_terminal_size(int fd);

/// What the prompt row shows: the line being edited, or the hint while the line is empty.
struct PromptRow {
  std::string text;                ///< already safe to draw
  std::size_t cursor_columns = 0;  ///< display columns in front of the editor's cursor
  bool editing = false;            ///< `text` is the user's line, not the hint
};

/// The rows right above the chrome's empty row that show the answer's incomplete line, drawn over
/// by the next transcript write.
struct LiveRows {
  std::string text;         ///< the line's rest they show, already safe to draw
  std::size_t rows = 0;     ///< the rows they take
  std::size_t settled = 0;  ///< bytes at the start of the rest that a redraw after a resize made final
};

/// Thread safety: every write and every read or change of the chrome state takes the one lock;
/// `with_lock` runs a whole draw under it.
class SharedTerminal {
 public:
  using SizeSource = std::function<std::optional<TerminalSize>()>;

  /// Standard output, sized through its own descriptor.
  SharedTerminal();
  /// Writes to `fd` (not owned); `size` reports the window size at each call.
  SharedTerminal(int fd, SizeSource size);
  SharedTerminal(const SharedTerminal&) = delete;
  SharedTerminal& operator=(const SharedTerminal&) = delete;

  /// The text, then "\n", as one write.
  [[nodiscard]] SinkResult write_line(std::string_view text);
  /// Each "\n"-separated piece with `write_line`, taking the lock per line; stops at the first
  /// failure.
  [[nodiscard]] SinkResult write_lines(std::string_view text);
  /// The bytes as one write.
  [[nodiscard]] SinkResult write_all(std::string_view bytes);

  /// Read afresh at each call: a resized window is seen by the next draw.
  [[nodiscard]] std::optional<TerminalSize> size() const;
  /// The column count; 80 when it cannot be read.
  [[nodiscard]] std::uint16_t detect_width() const;
  [[nodiscard]] bool is_tty() const;

  /// The terminal as seen while its lock is held.
  class Locked {
   public:
    [[nodiscard]] SinkResult write(std::string_view bytes);
    [[nodiscard]] std::optional<TerminalSize> size() const { return terminal_.size(); }
    /// The whole bar; each draw fits it to the window.
    [[nodiscard]] std::string& info_bar() { return terminal_.info_bar_; }
    [[nodiscard]] PromptRow& prompt() { return terminal_.prompt_; }
    [[nodiscard]] LiveRows& live() { return terminal_.live_; }
    /// While the chrome is on, the first write makes room for it (see `chrome_lead`), and once the
    /// window has changed size the lock itself draws the chrome and the live rows anew (see
    /// `follow_resize`).
    void set_chrome_active(bool active);
    [[nodiscard]] bool chrome_active() const { return terminal_.chrome_active_; }

   private:
    friend class SharedTerminal;
    explicit Locked(SharedTerminal& terminal) : terminal_(terminal) {}
    SharedTerminal& terminal_;
  };

  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    follow_resize();
    Locked locked(*this);
    return std::forward<F>(f)(locked);
  }

  /// For a process that ends at once: the chrome rows are cleared (when on screen, a closing
  /// dropped by this end included) as this terminal's last write, and every write after it is
  /// dropped, so no draw under way elsewhere brings them back before the process is gone. A write
  /// under way is waited for at most `wait`; the rows are cleared after that all the same.
  void end_now(std::chrono::milliseconds wait);

 private:
  [[nodiscard]] SinkResult write_unlocked(std::string_view bytes);

  // What goes before the first write while the chrome is on: three line ends, so the shell's last
  // rows and the start notices move up instead of being drawn over. Empty otherwise.
  [[nodiscard]] std::string chrome_lead();
  // Once the window has changed size since the chrome was last drawn, and before anything else is
  // drawn or computed: the old chrome and live rows are cleared from the cursor, which every draw
  // leaves on the prompt row wherever the terminal has moved it, and the live rows and the chrome
  // drawn again for the new size. Called with the lock held.
  void follow_resize();
  // What `follow_resize` writes; the live rows take the new width.
  [[nodiscard]] std::string resize_bytes(std::optional<TerminalSize> now);

  int fd_;
  SizeSource size_;
  std::timed_mutex mutex_;
  std::atomic<bool> ended_{false};
  std::string info_bar_;  // guarded by mutex_
  PromptRow prompt_;      // guarded by mutex_
  LiveRows live_;         // guarded by mutex_
  // guarded by mutex_
  bool chrome_active_ = false;
  bool chrome_drawn_ = false;
  // Whether the chrome's rows show: drawn while it was on and not closed since by a write that
  // reached the terminal. Read by `end_now` whether or not it had the lock.
  std::atomic<bool> chrome_on_screen_{false};
  std::optional<TerminalSize> drawn_size_;
};

}  // namespace mirvak::frontends::repl
