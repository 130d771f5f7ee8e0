// The three commands the input side handles itself (/help, /new, /exit), the line decoder of the
// line reader, and the help text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirvak::frontends::repl {

/// Sent on the prompt channel for "/new": one NUL byte and "mirvakcore:new-session".
inline constexpr std::string_view kNewSessionControl{"\0mirvakcore:new-session", 23};

extern const std::string_view kHelpText;

namespace command {

struct Command {
  enum class Kind : std::uint8_t { Help, New, Exit, Input };
  Kind kind = Kind::Input;
  std::string text;  ///< the trimmed line, for `Input`
  friend bool operator==(const Command&, const Command&) = default;
};

/// Trims the line; after "/" or the full-width solidus U+FF0F, the word up to the first white
/// space is compared exactly with "help", "new" and "exit". Everything else is input.
[[nodiscard]] Command parse(std::string_view line);

}  // namespace command

/// One trailing "\r\n", "\n" or "\r" dropped; none for an empty result; invalid UTF-8 replaced.
[[nodiscard]] std::optional<std::string> decode_line(std::string_view bytes);

}  // namespace mirvak::frontends::repl
