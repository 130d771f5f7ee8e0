// Line assembly of a streamed answer.
#include "frontends/repl/answer_lines.hpp"

#include "kernel/text/whitespace.hpp"

namespace mirvak::frontends::repl {
namespace {

// Cuts streamed text at line feeds: append only buffers, take_complete moves finished lines out,
// and finish runs it one last time before resetting the state for the next answer. A carriage
// return is dropped only when a line is read out, so "\r\n" split between two appends still counts
// as one line end.
std::string_view without_carriage_return(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

void AnswerLines::append(std::string_view text) { buffer_.append(text); }

std::vector<std::string> AnswerLines::take_complete() {
  std::vector<std::string> lines;
  const auto flush_blanks = [&] {
    for (; pending_blanks_ > 0; --pending_blanks_) lines.emplace_back();
  };
  std::size_t start = 0;
  for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n', start)) {
    const std::string_view line = without_carriage_return(std::string_view(buffer_).substr(start, end - start));
    start = end + 1;
    if (kernel::text::is_blank(line)) {
      if (started_) ++pending_blanks_;
      continue;
    }
    flush_blanks();
    lines.emplace_back(line);
    started_ = true;
  }
  buffer_.erase(0, start);
  // After "a\n\nb" this releases the held blank line, though "b" stays buffered; after "a\n\n" the
  // blank line keeps waiting.
  if (!kernel::text::is_blank(partial())) flush_blanks();
  return lines;
}

// The view points into buffer_, so a later append or take can invalidate it.
std::string_view AnswerLines::partial() const { return without_carriage_return(buffer_); }

std::vector<std::string> AnswerLines::finish() {
  std::vector<std::string> lines = take_complete();
  if (!kernel::text::is_blank(partial())) lines.emplace_back(partial());
  buffer_.clear();
  pending_blanks_ = 0;
  started_ = false;
  return lines;
}

}  // namespace mirvak::frontends::repl
