// The transcript writer of the terminal sink.
#include "frontends/repl/transcript_printer.hpp"

#include <algorithm>
#include <utility>

#include "frontends/repl/terminal/line_pieces.hpp"
#include "frontends/repl/terminal/text_columns.hpp"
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

// What plain output may write of an incomplete line: up to its last blank. The word after it waits
// for its end, unless it is already wider than a row, where it would be cut on screen anyway.
std::string_view whole_words(std::string_view tail, std::size_t columns) {
  const auto blank = tail.find_last_of(" \t");
  const std::size_t cut = blank == std::string_view::npos ? 0 : blank + 1;
  if (columns == 0 || text_columns(tail.substr(cut)) > columns) return tail;
  return tail.substr(0, cut);
}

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

SinkResult TranscriptPrinter::print_text(std::string_view text) {
  Lock lock(mutex_);
  return write_text(lock, text, /*aside=*/false);
}

SinkResult TranscriptPrinter::print_aside(std::string_view text) {
  Lock lock(mutex_);
  return write_text(lock, text, /*aside=*/true);
}

SinkResult TranscriptPrinter::write_text(const Lock& lock, std::string_view text, bool aside) {
  // Text beside the answer goes above the rows of its incomplete line, which are drawn again below
  // it. Anything else settles the line first, and so does plain output, which has written the line
  // up to a blank only: ending it there cuts no word.
  const bool above_live = aside && raw_.load() && live_shown_;
  SinkResult result = above_live ? SinkResult{} : settle(lock);
  if (!raw_.load()) {
    for (const auto line : line_pieces(text)) {
      if (auto written = terminal_->write_line(safe(line)); !written) return written;
    }
    return result;
  }
  std::vector<std::string> rows;
  for (const auto line : line_pieces(text)) {
    for (auto& row : rows_of(drawable(line))) rows.push_back(std::move(row));
  }
  if (!above_live) {
    (void)renderer_.print_rows_above_chrome(rows, 0);
    return result;
  }
  terminal_->with_lock([&](SharedTerminal::Locked& terminal) {
    // The rows that show the answer's incomplete line are drawn again below the text, whole.
    LiveRows& live = terminal.live();
    const std::size_t replace = live.rows;
    const auto wrapped = wrap_rows(live.text, width(terminal.size()));
    for (const auto& row : wrapped) rows.emplace_back(live.text.substr(row.begin, row.end - row.begin));
    live.rows = wrapped.size();
    const std::string chrome = current_chrome_text(terminal);
    (void)terminal.write(scrollback_rows_bytes(rows, replace, chrome, chrome));
  });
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
    }
    const std::string shown = safe(partial);
    const std::string_view tail = whole_words(from(shown, settled_), width());
    if (!tail.empty()) {
      out += tail;
      settled_ += tail.size();
      plain_open_ = true;
    }
    return out.empty() ? SinkResult{} : terminal_->write_all(out);
  }

  terminal_->with_lock([&](SharedTerminal::Locked& terminal) { draw_answer(terminal, complete, partial); });
  return {};
}

void TranscriptPrinter::draw_answer(SharedTerminal::Locked& terminal, const std::vector<std::string>& complete,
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
  if (!complete.empty()) settled_ = 0;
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
    return;
  }
  if (rows.empty() && shown.empty() && live.rows == 0) {
    live_shown_ = false;
    return;
  }
  const std::size_t replace = live.rows;
  for (auto& row : shown) rows.push_back(row);
  const std::string chrome = current_chrome_text(terminal);
  (void)terminal.write(scrollback_rows_bytes(rows, replace, chrome, chrome));
  live.rows = shown.size();
  live.text = shown.empty() ? std::string() : std::string(tail);
  live_shown_ = !shown.empty();
}

SinkResult TranscriptPrinter::end_answer() {
  Lock lock(mutex_);
  if (live_shown_) terminal_->with_lock([](SharedTerminal::Locked& terminal) { terminal.live() = LiveRows{}; });
  live_shown_ = false;
  settled_ = 0;
  if (!plain_open_) return {};
  plain_open_ = false;
  return terminal_->write_all("\n");
}

SinkResult TranscriptPrinter::print_farewell(std::string_view text) {
  Lock lock(mutex_);
  SinkResult result = settle(lock);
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
