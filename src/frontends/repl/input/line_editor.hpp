// The one-line editor of the raw-mode prompt: UTF-8 text with a cursor on character boundaries,
// and the texts the chrome shows around it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "frontends/repl/input/zeroing_buffer.hpp"

namespace mirvak::frontends::repl {

/// What the input side knows of the chrome besides the line itself.
struct EditorStatus {
  std::string status_text;  ///< the info-bar text last received
  std::string hint;         ///< shown on the prompt row while the line is empty
  bool turn_running = false;
};

/// Thread safety: owned by the raw reader's thread. Removed bytes are zeroed, and the whole line
/// when the editor is destroyed, so typed text does not linger in freed memory.
class ReplLineEditor {
 public:
  static constexpr std::size_t kInitialCapacity = 64;

  /// The hint starts as the placeholder.
  explicit ReplLineEditor(std::string status_text = {});

  [[nodiscard]] std::string_view text() const { return buffer_.view(); }
  /// Byte offset, always on a character boundary.
  [[nodiscard]] std::size_t cursor() const { return cursor_; }
  [[nodiscard]] bool empty() const { return buffer_.empty(); }
  [[nodiscard]] bool cursor_at_end() const { return cursor_ == buffer_.size(); }

  /// Inserts the character's UTF-8 bytes at the cursor and moves the cursor behind them.
  void insert_char(char32_t c);
  /// Removes the character (as the terminal draws it, marks and joined scalars included) that ends
  /// at the cursor; false at the start.
  bool delete_back();
  /// Removes the character that starts at the cursor; false at the end.
  bool delete_forward();
  bool move_cursor_left();
  bool move_cursor_right();
  void move_home() { cursor_ = 0; }
  void move_end() { cursor_ = buffer_.size(); }
  /// Keeps the first `length` bytes (fewer when that would cut a character) and clamps the cursor.
  void shrink(std::size_t length);
  void clear() { shrink(0); }

  [[nodiscard]] const ZeroingBuffer& buffer() const { return buffer_; }

  EditorStatus status;

 private:
  [[nodiscard]] std::size_t previous_boundary(std::size_t pos) const;
  [[nodiscard]] std::size_t next_boundary(std::size_t pos) const;

  ZeroingBuffer buffer_{kInitialCapacity};
  std::size_t cursor_ = 0;
};

}  // namespace mirvak::frontends::repl
