// Recognises the editing keys among the escape sequences a terminal sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirvak::frontends::repl {

/// `Passed`: the escape sequence ended before the byte just fed, which is a key of its own (an Esc
/// press followed by a letter). `PasteStart` and `PasteEnd` are the brackets a terminal puts around
/// pasted text once bracketed paste is on.
enum class EditKey : std::uint8_t {
  Up,
  Down,
  Right,
  Left,
  Home,
  End,
  Delete,
  PasteStart,
  PasteEnd,
  Unrecognised,
  Passed
};

/// Thread safety: a plain value.
class CsiParser {
 public:
  /// At most this many parameter bytes; one more abandons the sequence.
  static constexpr std::size_t kMaxParameters = 16;

  /// Feeds one byte; the key once a sequence is complete or abandoned, nothing while it goes on.
  /// ESC "[" starts a control sequence, ESC "O" a three-byte one (the keypad and function keys some
  /// terminals send); after an ESC any other byte ends the sequence as `Passed`, and so does a byte
  /// that no sequence may hold (a control character, a byte above 0x7E).
  [[nodiscard]] std::optional<EditKey> feed(unsigned char byte);
  void reset();

 private:
  enum class State : std::uint8_t { Idle, Escape, Collecting, SingleShift };
  [[nodiscard]] EditKey finish(unsigned char final_byte);

  State state_ = State::Idle;
  std::string parameters_;
};

}  // namespace mirvak::frontends::repl
