// The raw-mode line editor.
#include "frontends/repl/input/line_editor.hpp"

#include <algorithm>

#include "frontends/repl/input/hint.hpp"
#include "frontends/repl/terminal/text_columns.hpp"
#include "kernel/text/utf8.hpp"

namespace mirvak::frontends::repl {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

ReplLineEditor::ReplLineEditor(std::string status_text) {
  status.status_text = std::move(status_text);
  status.hint = std::string(hint::kPlaceholder);
}

void ReplLineEditor::insert_char(char32_t c) {
  std::string bytes;  // at most 4 bytes: kept in the string object itself, zeroed below
  kernel::text::append_utf8(bytes, c);
  buffer_.insert(cursor_, bytes);
  cursor_ += bytes.size();
  secure_zero(bytes.data(), bytes.size());
}

// Whole characters as the terminal draws them: a letter with its combining marks, an emoji
// sequence, a flag.
std::size_t ReplLineEditor::previous_boundary(std::size_t pos) const { return previous_character(buffer_.view(), pos); }

std::size_t ReplLineEditor::next_boundary(std::size_t pos) const { return next_character(buffer_.view(), pos); }

bool ReplLineEditor::delete_back() {
  if (cursor_ == 0) return false;
  const std::size_t start = previous_boundary(cursor_);
  buffer_.erase(start, cursor_ - start);
  cursor_ = start;
  return true;
}

bool ReplLineEditor::delete_forward() {
  if (cursor_ >= buffer_.size()) return false;
  buffer_.erase(cursor_, next_boundary(cursor_) - cursor_);
  return true;
}

bool ReplLineEditor::move_cursor_left() {
  if (cursor_ == 0) return false;
  cursor_ = previous_boundary(cursor_);
  return true;
}

bool ReplLineEditor::move_cursor_right() {
  if (cursor_ >= buffer_.size()) return false;
  cursor_ = next_boundary(cursor_);
  return true;
}

void ReplLineEditor::shrink(std::size_t length) {
  // Never half a character: the line stays valid UTF-8.
  const auto text = buffer_.view();
  while (length > 0 && length < text.size() && is_continuation(text[length])) --length;
  buffer_.truncate(length);
  cursor_ = std::min(cursor_, buffer_.size());
}

}  // namespace mirvak::frontends::repl
