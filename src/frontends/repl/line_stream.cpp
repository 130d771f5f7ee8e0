// Lines of an output stream handed to a function.
#include "frontends/repl/line_stream.hpp"

namespace mirvak::frontends::repl {

// Collects written characters until a newline completes a line, then hands it to the writer
// without the newline. The base starts with a null buffer because buffer_ is constructed after it.
LineStream::LineStream(LineWriter write) : std::ostream(nullptr), buffer_(std::move(write)) { rdbuf(&buffer_); }

LineStream::Buffer::int_type LineStream::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  pending_.push_back(traits_type::to_char_type(c));
  if (traits_type::to_char_type(c) == '\n') take_lines();
  return c;
}

std::streamsize LineStream::Buffer::xsputn(const char* s, std::streamsize n) {
  pending_.append(s, static_cast<std::size_t>(n));
  take_lines();
  return n;
}

int LineStream::Buffer::sync() {
  take_lines();
  // A flush hands over an unfinished line too, so text written afterwards starts a new one.
  if (!pending_.empty()) {
    if (write_) write_(pending_);
    pending_.clear();
  }
  return 0;
}

void LineStream::Buffer::take_lines() {
  std::size_t start = 0;
  for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n', start)) {
    if (write_) write_(std::string_view(pending_).substr(start, end - start));
    start = end + 1;
  }
  // Erased only after the loop, as the views point into pending_: "ab\ncd" writes "ab" and keeps
  // "cd".
  pending_.erase(0, start);
}

}  // namespace mirvak::frontends::repl
