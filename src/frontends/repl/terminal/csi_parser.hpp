// Recognises the editing keys among the escape sequences a terminal sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mirvak::frontends::repl {

enum class EditKey : std::uint8_t { Up, Down, Right, Left, Home, End, Delete, Unrecognised };

/// Thread safety: a plain value.
class CsiParser {
 public:
  /// At most this many parameter bytes; one more abandons the sequence.
  static constexpr std::size_t kMaxParameters = 16;

  /// Feeds one byte; the key once a sequence is complete or abandoned, nothing while it goes on.
  [[nodiscard]] std::optional<EditKey> feed(unsigned char byte);
  void reset();

 private:
  enum class State : std::uint8_t { Idle, Escape, Collecting };
  [[nodiscard]] EditKey finish(unsigned char final_byte);

  State state_ = State::Idle;
  std::string parameters_;
};

}  // namespace mirvak::frontends::repl
