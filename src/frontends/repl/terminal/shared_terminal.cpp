// The shared terminal writer.
#include "frontends/repl/terminal/shared_terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frontends/repl/input/hint.hpp"
#include "frontends/repl/terminal/chrome.hpp"
#include "frontends/repl/terminal/repl_renderer.hpp"
#include "frontends/repl/terminal/text_columns.hpp"
#include "frontends/repl/terminal/word_wrap.hpp"
#include "frontends/repl/terminal/line_pieces.hpp"
#include "kernel/util/fd.hpp"

namespace mirvak::frontends::repl {

using kernel::ports::SinkError;

std::optional<TerminalSize> query_terminal_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return std::nullopt;
  if (size.ws_row == 0 || size.ws_col == 0) return std::nullopt;
  return TerminalSize{size.ws_row, size.ws_col};
}

SharedTerminal::SharedTerminal() : SharedTerminal(STDOUT_FILENO, [] { return query_terminal_size(STDOUT_FILENO); }) {}

SharedTerminal::SharedTerminal(int fd, SizeSource size) : fd_(fd), size_(std::move(size)) {
  prompt_.text = std::string(hint::kPlaceholder);
}

std::string SharedTerminal::chrome_lead() {
  if (!chrome_active_ || chrome_drawn_) return {};
  chrome_drawn_ = true;
  drawn_size_ = size();
  return "\r\n\r\n\r\n";
}

std::string SharedTerminal::resize_bytes(std::optional<TerminalSize> now) {
  // The rows a row drawn at the old width takes now: a terminal that rewraps its lines when it
  // narrows spreads it over more rows, the cursor on the row of its character. One that cuts them
  // instead loses at most a row above what is cleared.
  const std::size_t old_width = drawn_size_ ? drawn_size_->columns : kDefaultColumns;
  const std::size_t new_width = now ? now->columns : kDefaultColumns;
  const bool narrower = new_width > 0 && new_width < old_width;
  const auto taken = [&](std::size_t columns) {
    return narrower ? std::max<std::size_t>(1, (columns + new_width - 1) / new_width) : std::size_t{1};
  };
  const std::size_t bar = taken(text_columns(drawn_info_bar(info_bar_, old_width)));
  const std::size_t cursor =
      narrower ? prompt_view(prompt_.text, prompt_.cursor_columns, old_width).cursor_column / new_width : 0;
  Locked locked(*this);
  if (live_.text.empty()) {
    // Only the chrome: two line ends from its old first row make room for it below the rows above.
    return "\r\x1b[" + std::to_string(bar + cursor) + "A\x1b[J\r\n\r\n" + current_chrome_text(locked);
  }
  std::size_t live_now = 0;
  for (const auto& row : wrap_rows(live_.text, old_width)) {
    live_now += taken(text_columns(std::string_view(live_.text).substr(row.begin, row.end - row.begin)));
  }
  // The live text at the new width; taller than the region, all but its last row become final.
  const auto wrapped = wrap_rows(live_.text, new_width);
  std::vector<std::string> rows;
  for (const auto& row : wrapped) rows.push_back(live_.text.substr(row.begin, row.end - row.begin));
  const std::size_t region = scroll_region_rows(now);
  if (wrapped.size() > (region > 2 ? region - 1 : 1)) {
    const std::size_t cut = wrapped.back().begin;
    live_.settled += cut;
    live_.text.erase(0, cut);
    live_.rows = 1;
  } else {
    live_.rows = wrapped.size();
  }
  // Cleared from the old first live row (the empty row above the bar included). The rows above then
  // move down by the rows the chrome and the live text no longer take, and line ends below them
  // scroll the screen up by the rows they take more: where the terminal kept the prompt on its
  // last rows, the new rows follow the rows above at once. They are drawn at the foot of the scroll
  // region wherever it kept it, so the next answer text draws over them.
  const std::size_t up = cursor + bar + 1 + live_now;
  const std::size_t down = cursor + bar - 1 + (live_now > rows.size() ? live_now - rows.size() : 0);
  std::string out = "\r\x1b[" + std::to_string(up) + "A\x1b[J";
  if (down > 0) out += "\x1b[" + std::to_string(down) + "T\x1b[" + std::to_string(down) + "B";
  for (std::size_t i = 0; i < rows.size() + 3; ++i) out += "\r\n";
  const std::string chrome = current_chrome_text(locked);
  out += scrollback_rows_bytes(rows, std::min(rows.size(), region > 1 ? region - 1 : 0), chrome, chrome);
  return out;
}

void SharedTerminal::follow_resize() {
  if (!chrome_active_ || !chrome_drawn_ || ended_.load()) return;
  const auto now = size();
  if (now == drawn_size_) return;
  const std::string out = resize_bytes(now);
  drawn_size_ = now;
  // A failed draw is left for the next one, as every chrome draw.
  (void)kernel::util::write_all(fd_, out);
}

SinkResult SharedTerminal::write_unlocked(std::string_view bytes) {
  if (ended_.load()) {
    // A closing dropped here leaves the chrome on screen for `end_now` to clear.
    return {};
  }
  const std::string lead = chrome_lead();
  const bool written =
      lead.empty() ? kernel::util::write_all(fd_, bytes) : kernel::util::write_all(fd_, lead + std::string(bytes));
  if (chrome_active_) chrome_on_screen_.store(true);
  if (written) return {};
  return std::unexpected(SinkError::io(std::strerror(errno)));
}

void SharedTerminal::Locked::set_chrome_active(bool active) {
  // Closed by the write before this one unless that write was dropped once the end began.
  if (!active && terminal_.chrome_active_ && !terminal_.ended_.load()) terminal_.chrome_on_screen_.store(false);
  terminal_.chrome_active_ = active;
}

SinkResult SharedTerminal::Locked::write(std::string_view bytes) { return terminal_.write_unlocked(bytes); }

SinkResult SharedTerminal::write_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  std::lock_guard lock(mutex_);
  follow_resize();
  return write_unlocked(line);
}

SinkResult SharedTerminal::write_lines(std::string_view text) {
  for (const auto line : line_pieces(text)) {
    if (auto written = write_line(line); !written) return written;
  }
  return {};
}

SinkResult SharedTerminal::write_all(std::string_view bytes) {
  std::lock_guard lock(mutex_);
  follow_resize();
  return write_unlocked(bytes);
}

void SharedTerminal::end_now(std::chrono::milliseconds wait) {
  // From here no write starts; the one under way, if any, ends before the chrome is cleared.
  ended_.store(true);
  std::unique_lock lock(mutex_, std::defer_lock);
  const bool locked = lock.try_lock_for(wait);
  if (!chrome_on_screen_.load()) return;
  // A draw still under way after `wait` writes to a terminal that takes its bytes slowly; the chrome
  // is cleared all the same, after a CAN that ends any escape sequence that draw left half written.
  std::string out = locked ? std::string() : std::string("\x18");
  out += closing_chrome_bytes(size());
  if (locked) chrome_active_ = false;
  chrome_on_screen_.store(false);
  (void)kernel::util::write_all(fd_, out);
}

std::optional<TerminalSize> SharedTerminal::size() const { return size_ ? size_() : std::nullopt; }

std::uint16_t SharedTerminal::detect_width() const {
  const auto current = size();
  return current ? current->columns : std::uint16_t{80};
}

bool SharedTerminal::is_tty() const { return ::isatty(fd_) == 1; }

}  // namespace mirvak::frontends::repl
