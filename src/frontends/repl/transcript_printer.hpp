// Writing the transcript: whole lines, and the answer as it streams, whose incomplete last line is
// on screen as it grows: redrawn in place above the chrome, or carried on in plain output.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "frontends/repl/terminal/repl_renderer.hpp"
#include "frontends/repl/terminal/shared_terminal.hpp"

namespace mirvak::frontends::repl {

/// With raw chrome every line is wrapped at word boundaries to the window's width and written into
/// the scroll region; otherwise lines are plain writes. All text is outside text and is made safe
/// to draw here.
///
/// Thread safety: every operation takes the printer's lock, then the terminal's for its write; the
/// terminal's lock is never held while the printer's is taken, so the chrome redraws of the input
/// side interleave between writes but never inside one.
class TranscriptPrinter {
 public:
  /// `fallback_width` is used while the window size cannot be read.
  TranscriptPrinter(std::shared_ptr<SharedTerminal> terminal, std::uint16_t fallback_width);

  void set_raw_chrome(bool raw) { raw_.store(raw); }

  /// `text` split at its line feeds, each piece a line of its own (blank ones too): what follows the
  /// answer shown so far. An answer line still incomplete stays as it is shown; its rest starts on a
  /// row of its own.
  [[nodiscard]] SinkResult print_text(std::string_view text);
  /// As `print_text`, for text that comes beside the answer rather than after it (a reply, a
  /// notice): shown at once, and an incomplete answer line is never cut inside a word. With raw
  /// chrome the line's rows move below the text and go on growing there; plain output, where a line
  /// cannot move once written, ends it after its last whole word and writes its rest after the text.
  [[nodiscard]] SinkResult print_aside(std::string_view text);
  /// The answer's lines completed since the last call and its incomplete last line as it now
  /// stands (the line the previous call showed, grown). Plain output writes an incomplete line up to
  /// its last blank, the word being written held back until it ends (or is wider than a row). Plain
  /// writes fail as the terminal does; chrome writes never fail.
  [[nodiscard]] SinkResult show_answer(const std::vector<std::string>& complete, std::string_view partial);
  /// The answer is over; what it showed stays.
  [[nodiscard]] SinkResult end_answer();
  /// The session's last line: with raw chrome the chrome rows are then cleared and the cursor left
  /// on the row below it; otherwise the line and an empty line.
  [[nodiscard]] SinkResult print_farewell(std::string_view text);

 private:
  using Lock = std::unique_lock<std::mutex>;
  [[nodiscard]] std::size_t width() const;
  [[nodiscard]] std::size_t width(std::optional<TerminalSize> size) const;
  [[nodiscard]] std::vector<std::string> rows_of(std::string_view line) const;
  [[nodiscard]] SinkResult settle(const Lock& held);
  [[nodiscard]] SinkResult write_text(const Lock& held, std::string_view text, bool aside);
  // The raw half of `show_answer`, under the terminal's lock.
  void draw_answer(SharedTerminal::Locked& terminal, const std::vector<std::string>& complete,
                   std::string_view partial);

  std::shared_ptr<SharedTerminal> terminal_;
  ReplRenderer renderer_;
  std::uint16_t fallback_width_;
  std::atomic<bool> raw_{false};

  std::mutex mutex_;
  // The answer's incomplete line: its first `settled_` bytes (made safe to draw) are final on screen;
  // with raw chrome the rest is on the terminal's live rows while `live_shown_` (a redraw after a
  // resize may make more of it final: the terminal counts those bytes until the next draw here); in
  // plain output it has been written up to `settled_` with no line end yet when `plain_open_`.
  std::size_t settled_ = 0;
  bool live_shown_ = false;
  bool plain_open_ = false;
};

}  // namespace mirvak::frontends::repl
