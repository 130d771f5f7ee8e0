// The escape-sequence parser.
#include "frontends/repl/terminal/csi_parser.hpp"

namespace mirvak::frontends::repl {
namespace {

bool is_final(unsigned char byte) { return byte >= 0x40 && byte <= 0x7E; }
bool is_continuation(unsigned char byte) { return byte >= 0x80 && byte <= 0xBF; }

}  // namespace

// Run at each end of a sequence, so the next byte is read from Idle with no parameters left over.
void CsiParser::reset() {
  state_ = State::Idle;
  parameters_.clear();
  continuation_bytes_ = 0;
}

// An empty result means the byte was taken and more are due. Delete arrives as ESC [ 3 ~: the
// first three bytes return nothing and the tilde returns the key.
std::optional<EditKey> CsiParser::feed(unsigned char byte) {
  switch (state_) {
    case State::Idle:
      if (byte == 0x1B) {
        state_ = State::Escape;
        return std::nullopt;
      }
      return EditKey::Passed;
    case State::Escape:
      if (byte == '[') {
        state_ = State::Collecting;
        parameters_.clear();
        return std::nullopt;
      }
      if (byte == 'O') {
        state_ = State::SingleShift;
        return std::nullopt;
      }
      // A control key after an Esc is that key.
      if (byte < 0x20) {
        reset();
        return EditKey::Passed;
      }
      // Alt with a character: nothing binds it, the character included.
      if (byte >= 0xC2 && byte <= 0xF4) {
        state_ = State::AltCharacter;
        // The lead byte tells how many bytes follow: 0xC3 has one, 0xE2 two, 0xF0 three.
        continuation_bytes_ = byte >= 0xF0 ? 3 : byte >= 0xE0 ? 2 : 1;
        return std::nullopt;
      }
      reset();
      return EditKey::Unrecognised;
    case State::AltCharacter:
      // The character broke off, so this byte is handed back as a key instead of being swallowed
      // with it.
      if (!is_continuation(byte)) {
        reset();
        return EditKey::Passed;
      }
      if (--continuation_bytes_ > 0) return std::nullopt;
      reset();
      return EditKey::Unrecognised;
    case State::SingleShift:
      // One byte ends this state whatever it is; a control byte such as Enter comes back as
      // Passed.
      reset();
      return is_final(byte) ? EditKey::Unrecognised : EditKey::Passed;
    case State::Collecting:
      // This range holds the digits, the semicolon and the question mark, among others.
      if (byte >= 0x30 && byte <= 0x3F) {
        if (parameters_.size() >= kMaxParameters) {
          reset();
          return EditKey::Unrecognised;
        }
        parameters_ += static_cast<char>(byte);
        return std::nullopt;
      }
      if (is_final(byte)) {
        // finish reads parameters_, so it has to run before reset clears them.
        const EditKey key = finish(byte);
        reset();
        return key;
      }
      reset();
      // A control character or a byte above 0x7E cannot be part of a sequence: it is a key.
      if (byte < 0x20 || byte > 0x7E) return EditKey::Passed;
      // What is left here is 0x20 to 0x2F, which ends the sequence without a key.
      return EditKey::Unrecognised;
  }
  return EditKey::Unrecognised;
}

EditKey CsiParser::finish(unsigned char final_byte) {
  // The letter keys count only without parameters: ESC [ C is Right, while ESC [ 1 ; 5 C is
  // Unrecognised.
  if (parameters_.empty()) {
    switch (final_byte) {
      case 'A':
        return EditKey::Up;
      case 'B':
        return EditKey::Down;
      case 'C':
        return EditKey::Right;
      case 'D':
        return EditKey::Left;
      case 'H':
        return EditKey::Home;
      case 'F':
        return EditKey::End;
      default:
        return EditKey::Unrecognised;
    }
  }
  // The parameters are compared as a whole, so "3" is Delete but "3;5" matches nothing.
  if (final_byte == '~') {
    if (parameters_ == "1") return EditKey::Home;
    if (parameters_ == "3") return EditKey::Delete;
    if (parameters_ == "4") return EditKey::End;
    if (parameters_ == "200") return EditKey::PasteStart;
    if (parameters_ == "201") return EditKey::PasteEnd;
  }
  return EditKey::Unrecognised;
}

}  // namespace mirvak::frontends::repl
