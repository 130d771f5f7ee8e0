// The shared terminal writer.
#include "frontends/repl/terminal/shared_terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "frontends/repl/input/hint.hpp"
#include "frontends/repl/terminal/chrome.hpp"
#include "frontends/repl/terminal/text_columns.hpp"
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
  if (!chrome_active_) return {};
  const auto now = size();
  if (!chrome_drawn_) {
    chrome_drawn_ = true;
    drawn_size_ = now;
    return "\r\n\r\n\r\n";
  }
  if (now == drawn_size_) return {};
  // The rows the old chrome takes above the cursor: a terminal that rewraps its lines when it
  // narrows spreads the info bar and the prompt over more rows, the cursor on the row of its
  // character. One that cuts them instead loses at most the empty row above the chrome.
  const std::size_t old_width = drawn_size_ ? drawn_size_->columns : kDefaultColumns;
  const std::size_t new_width = now ? now->columns : kDefaultColumns;
  std::size_t up = 1;
  if (new_width > 0 && new_width < old_width) {
    const std::size_t bar = text_columns(drawn_info_bar(info_bar_, old_width));
    const std::size_t cursor = prompt_view(prompt_.text, prompt_.cursor_columns, old_width).cursor_column;
    up = std::max<std::size_t>(1, (bar + new_width - 1) / new_width) + cursor / new_width;
  }
  drawn_size_ = now;
  return "\r\x1b[" + std::to_string(up) + "A\x1b[J\r\n\r\n";
}

SinkResult SharedTerminal::write_unlocked(std::string_view bytes) {
  const std::string lead = chrome_lead();
  if (!lead.empty()) {
    std::string out = lead;
    out += bytes;
    if (kernel::util::write_all(fd_, out)) return {};
    return std::unexpected(SinkError::io(std::strerror(errno)));
  }
  if (kernel::util::write_all(fd_, bytes)) return {};
  return std::unexpected(SinkError::io(std::strerror(errno)));
}

SinkResult SharedTerminal::Locked::write(std::string_view bytes) { return terminal_.write_unlocked(bytes); }

SinkResult SharedTerminal::write_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  std::lock_guard lock(mutex_);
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
  return write_unlocked(bytes);
}

std::optional<TerminalSize> SharedTerminal::size() const { return size_ ? size_() : std::nullopt; }

std::uint16_t SharedTerminal::detect_width() const {
  const auto current = size();
  return current ? current->columns : std::uint16_t{80};
}

bool SharedTerminal::is_tty() const { return ::isatty(fd_) == 1; }

}  // namespace mirvak::frontends::repl
