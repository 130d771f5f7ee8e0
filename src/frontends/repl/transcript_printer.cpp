// The transcript writer of the terminal sink.
#include "frontends/repl/transcript_printer.hpp"

#include <algorithm>
#include <utility>

#include "frontends/repl/terminal/line_pieces.hpp"
#include "frontends/repl/terminal/word_wrap.hpp"
#include "kernel/ports/terminal_text.hpp"
#include "kernel/text/whitespace.hpp"

namespace mirvak::frontends::repl {
namespace {

std::string safe(std::string_view text) {
  return kernel::ports::sanitize_terminal_text(text, /*keep_line_feeds=*/false);
}

// A line as it takes columns on screen: safe, and tabs as the blanks they stand for.
std::string drawable(std::string_view line) { return expand_tabs(safe(line)); }

std::string_view from(std::string_view text, std::size_t offset) { return text.substr(std::min(offset, text.size())); }

}  // namespace

TranscriptPrinter::TranscriptPrinter(std::shared_ptr<SharedTerminal> terminal, std::uint16_t fallback_width)
    : terminal_(terminal), renderer_(std::move(terminal)), fallback_width_(fallback_width) {}

std::size_t TranscriptPrinter::width() const { return width(terminal_->size()); }

std::size_t TranscriptPrinter::width(std::optional<TerminalSize> size) const {
  return size ? size->columns : fallback_width_;
}

std::vector<std::string> TranscriptPrinter::rows_of(std::string_view line) const { return wrap_line(line, width()); }

SinkResult TranscriptPrinter::settle(const Lock&) {
  if (live_shown_) {
    // The rows drawn so far stay; the line's rest starts below them.
    terminal_->with_lock([&](SharedTerminal::Locked& terminal) {
      settled_ += terminal.live().settled + terminal.live().text.size();
      terminal.live() = LiveRows{};
    });
    live_shown_ = false;
  }
  if (plain_open_) {
    plain_open_ = false;
    return terminal_->write_all("\n");
  }
  return {};
}

bool TranscriptPrinter::line_open(const Lock&) const { return live_shown_ || settled_ > 0 || plain_open_; }

SinkResult TranscriptPrinter::release_waiting(const Lock& lock) {
  SinkResult result;
  std::vector<std::string> waiting = std::move(waiting_);
  waiting_.clear();
  for (const auto& text : waiting) {
    if (auto written = write_text(lock, text); !written && result) result = written;
  }
  return result;
}

SinkResult TranscriptPrinter::print_text(std::string_view text) {
  Lock lock(mutex_);
  return write_text(lock, text);
}

SinkResult TranscriptPrinter::print_text_between_lines(std::string_view text) {
  Lock lock(mutex_);
  if (line_open(lock)) {
    waiting_.emplace_back(text);
    return {};
  }
  return write_text(lock, text);
}

SinkResult TranscriptPrinter::write_text(const Lock& lock, std::string_view text) {
  SinkResult result = settle(lock);
  if (raw_.load()) {
    std::vector<std::string> rows;
    for (const auto line : line_pieces(text)) {
      for (auto& row : rows_of(drawable(line))) rows.push_back(std::move(row));
    }
    (void)renderer_.print_rows_above_chrome(rows, 0);
    return result;
  }
  for (const auto line : line_pieces(text)) {
    if (auto written = terminal_->write_line(safe(line)); !written) return written;
  }
  return result;
}

SinkResult TranscriptPrinter::show_answer(const std::vector<std::string>& complete, std::string_view partial) {
  Lock lock(mutex_);
  if (!raw_.load()) {
    std::string out;
    for (std::size_t i = 0; i < complete.size(); ++i) {
      const std::string line = safe(complete[i]);
      out += i == 0 ? from(line, settled_) : std::string_view(line);
      out += '\n';
    }
    if (!complete.empty()) {
      settled_ = 0;
      plain_open_ = false;
      // The line ended: what waited for it comes now, before the answer's next line.
      for (const auto& text : std::exchange(waiting_, {})) {
        for (const auto piece : line_pieces(text)) {
          out += safe(piece);
          out += '\n';
        }
      }
    }
    const std::string shown = safe(partial);
    const std::string_view tail = from(shown, settled_);
    if (!tail.empty()) {
      out += tail;
      settled_ += tail.size();
      plain_open_ = true;
    }
    SinkResult written = out.empty() ? SinkResult{} : terminal_->write_all(out);
    if (!line_open(lock)) {
      const SinkResult released = release_waiting(lock);
      if (written) written = released;
    }
    return written;
  }

  const bool drew =
      terminal_->with_lock([&](SharedTerminal::Locked& terminal) { return draw_answer(terminal, complete, partial); });
  if (drew && line_open(lock)) return {};
  return release_waiting(lock);
}

bool TranscriptPrinter::draw_answer(SharedTerminal::Locked& terminal, const std::vector<std::string>& complete,
                                    std::string_view partial) {
  LiveRows& live = terminal.live();
  settled_ += std::exchange(live.settled, 0);
  const auto size = terminal.size();
  const std::size_t columns = width(size);
  std::vector<std::string> rows;
  for (std::size_t i = 0; i < complete.size(); ++i) {
    const std::string line = drawable(complete[i]);
    for (auto& row : wrap_line(i == 0 ? from(line, settled_) : std::string_view(line), columns)) {
      rows.push_back(std::move(row));
    }
  }
  if (!complete.empty()) {
    settled_ = 0;
    for (const auto& text : std::exchange(waiting_, {})) {
      for (const auto piece : line_pieces(text)) {
        for (auto& row : wrap_line(drawable(piece), columns)) rows.push_back(std::move(row));
      }
    }
  }
  const std::string line = drawable(partial);
  std::string_view tail = from(line, settled_);
  std::vector<std::string> shown;
  if (!kernel::text::is_blank(tail)) {
    auto wrapped = wrap_rows(tail, columns);
    // A line taller than the region cannot be redrawn in place: all but its last row become final.
    const std::size_t region = scroll_region_rows(size);
    const std::size_t most = region > 2 ? region - 1 : 1;
    if (wrapped.size() > most) {
      for (std::size_t k = 0; k + 1 < wrapped.size(); ++k) {
        rows.emplace_back(tail.substr(wrapped[k].begin, wrapped[k].end - wrapped[k].begin));
      }
      settled_ += wrapped.back().begin;
      tail = tail.substr(wrapped.back().begin);
      wrapped = wrap_rows(tail, columns);
    }
    for (const auto& row : wrapped) shown.emplace_back(tail.substr(row.begin, row.end - row.begin));
  }
  if (complete.empty() && rows.empty() && tail == live.text && shown.size() == live.rows) {
    live_shown_ = live.rows > 0;
    return true;
  }
  if (rows.empty() && shown.empty() && live.rows == 0) {
    live_shown_ = false;
    return false;
  }
  const std::size_t replace = live.rows;
  for (auto& row : shown) rows.push_back(row);
  const std::string chrome = current_chrome_text(terminal);
  (void)terminal.write(scrollback_rows_bytes(rows, replace, chrome, chrome));
  live.rows = shown.size();
  live.text = shown.empty() ? std::string() : std::string(tail);
  live_shown_ = !shown.empty();
  return true;
}

SinkResult TranscriptPrinter::end_answer() {
  Lock lock(mutex_);
  if (live_shown_) terminal_->with_lock([](SharedTerminal::Locked& terminal) { terminal.live() = LiveRows{}; });
  live_shown_ = false;
  settled_ = 0;
  SinkResult result;
  if (plain_open_) {
    plain_open_ = false;
    result = terminal_->write_all("\n");
  }
  const SinkResult released = release_waiting(lock);
  return result ? released : result;
}

SinkResult TranscriptPrinter::print_farewell(std::string_view text) {
  Lock lock(mutex_);
  SinkResult result = settle(lock);
  if (const SinkResult released = release_waiting(lock); result) result = released;
  if (raw_.load()) {
    (void)renderer_.print_rows_and_close(rows_of(drawable(text)), 0);
    return result;
  }
  std::string out = safe(text);
  out += "\r\n\n";
  if (auto written = terminal_->write_all(out); !written) return written;
  return result;
}

}  // namespace mirvak::frontends::repl
