// Recognises the editing keys among the escape sequences a terminal sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirvak::frontends::repl {

/// `Passed`: the escape sequence ended before the byte just fed, which is a key of its own (a control
/// key after an Esc). `PasteStart` and `PasteEnd` are the brackets a terminal puts around pasted text
/// once bracketed paste is on.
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
  /// terminals send); ESC with any other character is that character with Alt, a sequence nothing
  /// binds (`Unrecognised` once the character is whole). A control character ends a sequence as
  /// `Passed`, and so does a byte that cannot go on the one being read.
  [[nodiscard]] std::optional<EditKey> feed(unsigned char byte);
  void reset();
  /// True right after an ESC, before the byte that says what it starts.
  [[nodiscard]] bool after_lone_escape() const { return state_ == State::Escape; }

 private:
  enum class State : std::uint8_t { Idle, Escape, Collecting, SingleShift, AltCharacter };
  [[nodiscard]] EditKey finish(unsigned char final_byte);

  State state_ = State::Idle;
  std::string parameters_;
  std::uint8_t continuation_bytes_ = 0;  // still due of an Alt character's UTF-8 form
};

}  // namespace mirvak::frontends::repl
